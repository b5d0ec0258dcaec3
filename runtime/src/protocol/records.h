#pragma once
// The records the runtime answers with: the client library's RunInfo and ThreadInfo with runtime
// "local", transcript messages, event envelopes and the transport's capabilities.

#include <string>
#include <vector>

#include "store/store.h"
#include "base/json.h"

namespace vantorelle::runtime {

json run_info(const RunRow& run);
ThreadStatus thread_status(Store& store, const ThreadRow& thread);
json thread_info(Store& store, const ThreadRow& thread);
// Stored messages to transcript messages (settled: tool calls without a result are stopped).
json to_ui_messages(const std::vector<json>& stored);
json capabilities();
// Shortens the longest texts of `value` (each to half, marked "…[truncated]") until its JSON fits
// `max` bytes, so a record stored or sent whole stays within a line.
void shrink_to_fit(json& value, size_t max);
// At most `max` bytes of `text`, cut at a character boundary.
std::string utf8_prefix(const std::string& text, size_t max);

// {type "event", seq, method, params}
json envelope(int64_t seq, const std::string& method, const json& params);

}  // namespace vantorelle::runtime
