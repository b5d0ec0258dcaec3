/*
 * Turns the JSON of a run request into a checked RunRequest and converts that to and from the form
 * kept with the run. parse_run_request is strict: it gathers values that may sit at the top level,
 * under options or inside input, and gives back the first error it meets. from_stored is lenient
 * about the model and the attachment ids, falling back to defaults when they don't parse. Both go
 * through ModelChoice::parse and parse_attachment_ids, so a change to either also affects how
 * stored runs are read.
 */
#include "agent/run_request.h"

#include <fmt/format.h>

#include <cctype>

#include "protocol/fields.h"
#include "protocol/limits.h"

namespace vantorelle::runtime {

namespace {

constexpr size_t kMaxKey = 200;
constexpr size_t kMaxImages = 20;

// Accepts 1 to 128 letters, digits and the four marks below. The cast matters because isalnum is
// undefined for a negative char, which a byte of UTF-8 text can be.
bool safe_id(const std::string& s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':')) return false;
    return true;
}

RtResult<std::vector<std::string>> parse_images(const json& list) {
    std::vector<std::string> out;
    if (list.is_null()) return out;
    if (!list.is_array()) return Err{invalid_input("images must be a list of data:image/ URLs", "images")};
    for (const json& item : list) {
        // An item may be the URL itself or an object with a url. rfind from position 0 can match
        // only at the start, so it serves as a prefix test.
        const json* url = &item;
        if (item.is_object() && item.contains("url")) url = &item["url"];
        if (!url->is_string() || url->get_ref<const std::string&>().rfind("data:image/", 0) != 0)
            return Err{invalid_input("images must be a list of data:image/ URLs", "images")};
        out.push_back(url->get<std::string>());
    }
    if (out.size() > kMaxImages) return Err{invalid_input(fmt::format("at most {} images", kMaxImages), "images")};
    return out;
}

// Takes ids as strings or as objects with an id, and null as an empty list. Only the type is
// checked: empty and repeated ids pass through, and nothing here looks up whether an attachment
// exists.
RtResult<std::vector<std::string>> parse_attachment_ids(const json& list, const char* field) {
    std::vector<std::string> out;
    if (list.is_null()) return out;
    if (!list.is_array()) return Err{invalid_input(fmt::format("{} must be a list of attachment ids", field), field)};
    for (const json& item : list) {
        const json* id = &item;
        if (item.is_object() && item.contains("id")) id = &item["id"];
        if (!id->is_string()) return Err{invalid_input(fmt::format("{} must be a list of attachment ids", field), field)};
        out.push_back(id->get<std::string>());
    }
    return out;
}

}  // namespace

// Anything but the JSON value false, a missing entry included, counts as able to take images.
bool ModelChoice::vision() const {
    return !(metadata.is_object() && metadata.contains("vision") && metadata["vision"] == false);
}

json ModelChoice::to_json() const {
    json out = {{"id", id}};
    if (effort) out["effort"] = *effort;
    if (metadata.is_object() && !metadata.empty()) out["metadata"] = metadata;
    return out;
}

RtResult<ModelChoice> ModelChoice::parse(const json& value) {
    ModelChoice m;
    if (value.is_null()) return m;
    if (value.is_string()) {
        // An empty id keeps the default "auto", here and in the object form below.
        if (!value.get_ref<const std::string&>().empty()) m.id = value.get<std::string>();
        return m;
    }
    if (!value.is_object()) return Err{invalid_input("model must be a model id or {id, effort?, metadata?}", "model")};
    Fields f(value);
    if (auto id = TRY(f.text("id")); id && !id->empty()) m.id = *id;
    m.effort = TRY(f.text("effort"));
    // The two levels taken off the limit below are the objects around metadata in the stored form:
    // the input and its model.
    const json& metadata = f.get("metadata");
    if (!metadata.is_null() && !metadata.is_object()) return Err{invalid_input("model.metadata must be an object", "model")};
    // The choice is kept with the run ({model: {metadata}}), so it must fit a stored record.
    if (metadata.is_object() && !json_depth_within(metadata, kMaxRecordDepth - 2))
        return Err{invalid_input(fmt::format("model.metadata nests deeper than {} levels", kMaxRecordDepth - 2), "model")};
    if (metadata.is_object()) m.metadata = metadata;
    return m;
}

json RunRequest::to_json() const {
    json out = {{"text", text}, {"model", model.to_json()}};
    if (message_id) out["messageId"] = *message_id;
    if (!hitl.is_null()) out["hitl"] = hitl;
    if (!attachment_ids.empty()) out["attachmentIds"] = attachment_ids;
    if (mode) out["mode"] = *mode;
    return out;
}

RunRequest RunRequest::from_stored(const json& input, const std::string& model_id) {
    RunRequest r;
    r.text = input.value("text", "");
    if (input.contains("messageId") && input["messageId"].is_string()) r.message_id = input["messageId"];
    // A stored model that doesn't parse leaves the default choice instead of failing the read. The
    // model id passed in, when not empty, then wins over the stored one.
    if (auto m = ModelChoice::parse(input.contains("model") ? input["model"] : json()); m) r.model = *m;
    if (!model_id.empty()) r.model.id = model_id;
    if (input.contains("hitl")) r.hitl = input["hitl"];
    if (auto ids = parse_attachment_ids(input.contains("attachmentIds") ? input["attachmentIds"] : json(), "attachmentIds"); ids)
        r.attachment_ids = *ids;
    if (input.contains("mode") && input["mode"].is_string()) r.mode = input["mode"];
    return r;
}

RtResult<RunRequest> parse_run_request(const json& value) {
    // What the run keeps of its options (stored with it) nests no deeper than the options do.
    if (!json_depth_within(value, kMaxRecordDepth))
        return Err{invalid_input(fmt::format("The run's options nest deeper than {} levels", kMaxRecordDepth), "options")};
    Fields top(value);
    Fields options(top.get("options"));
    const json& input = top.get("input");
    RunRequest r;

    if (input.is_string()) {
        r.text = input.get<std::string>();
    } else if (input.is_object()) {
        Fields in(input);
        r.text = TRY(in.text("text")).value_or("");
        auto id = TRY(in.text("id"));
        // An id that safe_id refuses is dropped without an error, and the request goes on with no
        // message_id.
        if (id && safe_id(*id)) r.message_id = id;
    } else if (!input.is_null()) {
        return Err{invalid_input("input must be a text or {text, id?, images?}", "input")};
    } else {
        // The flat form's text is read only when input is null. An input object without a text is
        // refused below even if there is a text at the top level.
        r.text = TRY(top.text("text")).value_or("");
    }
    if (r.text.empty()) return Err{invalid_input("startRun needs a text", "text")};
    if (r.text.size() > kMaxRunText)
        return Err{invalid_input(fmt::format("The message is longer than {} MiB", kMaxRunText >> 20), "text")};

    r.model = TRY(ModelChoice::parse(options.has("model") ? options.get("model") : top.get("model")));
    r.hitl = options.has("hitl") ? options.get("hitl") : top.get("hitl");
    r.mode = TRY(options.text("mode"));

    for (const json* images : {&options.get("images"), input.is_object() ? &Fields(input).get("images") : nullptr,
                               &top.get("images")}) {
        if (!images || images->is_null()) continue;
        auto more = TRY(parse_images(*images));
        r.images.insert(r.images.end(), more.begin(), more.end());
    }
    // parse_images limits each list alone, so the joined list is counted again: 15 images in
    // options and 10 in input pass there and fail here as 25.
    if (r.images.size() > kMaxImages) return Err{invalid_input(fmt::format("at most {} images", kMaxImages), "images")};

    std::optional<Fields> in;
    if (input.is_object()) in.emplace(input);
    // Both names are read from all three places, up to six lists, and joined in that order with
    // duplicates kept.
    for (const char* name : {"attachmentIds", "attachments"}) {
        for (const Fields* f : {&top, &options, in ? &*in : nullptr}) {
            if (!f) continue;
            auto ids = TRY(parse_attachment_ids(f->get(name), name));
            r.attachment_ids.insert(r.attachment_ids.end(), ids.begin(), ids.end());
        }
    }

    auto key = TRY(top.text("idempotencyKey"));
    if (key && key->size() > kMaxKey)
        return Err{invalid_input(fmt::format("idempotencyKey must be at most {} characters", kMaxKey), "idempotencyKey")};
    // An empty key is treated as no key.
    if (key && !key->empty()) r.idempotency_key = key;
    return r;
}

}  // namespace vantorelle::runtime
