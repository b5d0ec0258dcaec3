#pragma once
// The workspace file commands' shared runner and argument readers (the other commands keep
// theirs private).

#include <filesystem>
#include <utility>

#include "app/commands/blocking.h"
#include "app/commands/registry.h"
#include "workspace/files.h"

namespace vantorelle::commands {

// A workspace root named by the page, resolved against the app's linked folders.
Result<std::filesystem::path, LocalError> resolve_workspace_root_of_app(std::string_view root);

// A download answers with its open file, read by the page's web process where it can.
inline void answer(framework::Responder& responder, Result<workspace::DownloadFile, LocalError> result) {
    if (!result) return responder.reject(result.error().to_json());
    auto file = std::move(result).value();
    responder.resolve_file(std::move(file.fd), file.size);
}

// A file command: the root resolved, the body on the blocking pool, its value or its LocalError
// the answer; a body that throws is answered with the LocalError "The operation failed: {}".
template <class Args, class Body>
void file_command(Invocation& call, Args args, Body body) {
    auto root = resolve_workspace_root_of_app(args.root);
    if (!root) return call.responder.reject(root.error().to_json());
    on_blocking_pool(std::move(call.responder),
                     [root = std::move(root).value(), args = std::move(args), body](framework::Responder& responder) {
                         answer(responder, body(root, args));
                     });
}

Result<workspace::ReadArgs, std::string> parse_fs_read(const Invocation& call);
Result<workspace::WriteArgs, std::string> parse_fs_write(const Invocation& call);
Result<workspace::MkdirArgs, std::string> parse_fs_mkdir(const Invocation& call);
Result<workspace::RenameArgs, std::string> parse_fs_rename(const Invocation& call);
Result<workspace::RemoveArgs, std::string> parse_fs_remove(const Invocation& call);
Result<workspace::TreeArgs, std::string> parse_fs_tree(const Invocation& call);
Result<workspace::DownloadArgs, std::string> parse_fs_download(const Invocation& call);
// The root header, then the path header, then that the body is raw bytes (400 each).
Result<workspace::UploadRequest, LocalError> parse_fs_upload(const Invocation& call);

}  // namespace vantorelle::commands
