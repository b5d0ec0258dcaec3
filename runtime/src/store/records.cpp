/*
 * Applies one nesting bound, kMaxRecordDepth, in both directions, checking before a dump and
 * during a parse, and builds the message shown in place of an unreadable one.
 */
#include "store/records.h"

#include <fmt/format.h>

#include <stdexcept>

namespace vantorelle::runtime {

std::string record_text(const json& record) {
    if (!json_depth_within(record, kMaxRecordDepth))
        throw std::runtime_error(fmt::format("store: a record nested deeper than {} levels is not stored", kMaxRecordDepth));
    return dump_json(record);
}

std::optional<json> read_record(std::string_view text) {
    auto parsed = parse_json_bounded(text, JsonLimits{kMaxRecordDepth});
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

json unreadable_message(const std::string& id, int64_t seq, const std::optional<std::string>& run_id) {
    json m = {{"id", id}, {"role", "ai"}, {"kind", "unreadable"}, {"content", kUnreadableMessage}, {"seq", seq}};
    // A message without a run gets no run_id key at all, rather than a null one.
    if (run_id) m["run_id"] = *run_id;
    return m;
}

}  // namespace vantorelle::runtime
