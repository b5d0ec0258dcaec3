#pragma once
// The argument readers of the workspace file commands (the other commands keep theirs private).

#include "app/commands/registry.h"
#include "workspace/files.h"

namespace vantorelle::commands {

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
