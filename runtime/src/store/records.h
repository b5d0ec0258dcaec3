#pragma once
// How the store writes and reads its JSON columns. A record is written only when it nests within
// kMaxRecordDepth, so that it still fits inside any line that later carries it; it is read back
// with the same bound, so a record that a file from elsewhere (an older runtime, a damaged store)
// holds deeper, or that is not JSON at all, reads as nothing rather than as a value nobody can
// send.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/limits.h"

namespace vantorelle::runtime {

// The text a record is stored as; a record nested deeper than kMaxRecordDepth throws (the store
// never writes what it would not read back).
std::string record_text(const json& record);
// A stored record, or nothing when its text is too deep or not JSON.
std::optional<json> read_record(std::string_view text);

// What a stored message that cannot be read is shown as.
inline constexpr const char* kUnreadableMessage = "This message could not be shown.";
// The stand-in for such a message: an ai message of kind "unreadable" whose text says so, with
// the message's own id, seq and run; the model's context leaves it out.
json unreadable_message(const std::string& id, int64_t seq, const std::optional<std::string>& run_id);

}  // namespace vantorelle::runtime
