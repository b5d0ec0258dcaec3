#pragma once
// What the page may send a local runtime. Every line is checked, the session-opening message gets
// what only the host decides (gateway, platform, store; no credentials from the page), and the
// runtime is given the host's own compact re-serialisation (members in name order), never the
// page's text, so that what the runtime reads is exactly what was checked.

#include "core/linked_folders.h"
#include "agent_relay/run_registry.h"
#include "base/json.h"
#include "base/result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

namespace runtime_policy_text {
inline constexpr const char* kTooLarge = "message too large";
inline constexpr const char* kTooDeep = "message nested too deeply";
inline constexpr const char* kNotJson = "not JSON";
inline constexpr const char* kNoType = "no message type";
inline constexpr const char* kHostType = "host messages come from the app only";
inline constexpr const char* kOpenWithoutLocal = "open without local options";
inline constexpr const char* kOpenWithoutFolder = "open without a folder";
inline constexpr const char* kFolderNotAllowed = "choose this folder in Vantorelle before running in it";
inline constexpr const char* kThreadWithoutFolder = "a local thread needs a workspace folder";
inline constexpr const char* kNotRunning = "the local runtime is not running";
inline constexpr const char* kStopped = "the local runtime stopped";
}  // namespace runtime_policy_text

// Arrays and objects nested deeper than this are refused before parsing: the runtime's own
// reader takes lines up to the same depth, and the policy adds members, never levels.
inline constexpr std::size_t kMaxRuntimeMessageDepth = kMaxJsonDepth;

// The origin of the API base URL as the URL standard serialises it: scheme "://" host, with
// ":" port only when it is not the scheme's default; "null" for an opaque origin; "" when the text
// does not parse. The runtime is given it as its model gateway.
std::string gateway_origin(std::string_view api_base_url);

struct RuntimePolicyContext {
    std::string gateway_origin;
    std::filesystem::path library_dir;
    std::filesystem::path agent_db;
};

struct CheckedRuntimeMessage {
    std::string text;                               // what the runtime is given
    std::optional<std::filesystem::path> used_folder;  // to mark used once the text is queued
};

// Checks one line against the policy.
Result<CheckedRuntimeMessage, std::string> check_runtime_message(std::string_view line, const RuntimePolicyContext& context,
                                                                 const LinkedFolders& linked);

class RuntimeRelay;

// One line to one session: the check (each folder check under the folder lock), the push, then
// the "used" mark under the folder lock again; never two locks at once.
Result<void, std::string> deliver_runtime_message(RuntimeRelay& session, LinkedFolders& folders,
                                                  const RuntimePolicyContext& context, std::string_view line);

// The same for the session registered under `id`, on the calling thread. With no session there
// the line is still checked: a refused one gets the policy's answer, any other "the local
// runtime is not running".
Result<void, std::string> send_runtime_message(const RunRegistry& runs, LinkedFolders& folders,
                                               const RuntimePolicyContext& context, const std::string& id,
                                               std::string_view line);

// The page's send: the session is looked up here, the check and the push run off the calling
// thread (a 16 MiB line takes a while to parse and write out again) and after every line sent
// before on that session, so each port's lines reach the runtime in the order they were sent.
// With no session the line is checked on the calling thread, as above. `done` gets the outcome,
// on the thread that did the work.
void send_runtime_message_in_order(const RunRegistry& runs, std::shared_ptr<LinkedFolders> folders,
                                   RuntimePolicyContext context, const std::string& id, std::string line,
                                   std::function<void(Result<void, std::string>)> done);

}  // namespace vantorelle
