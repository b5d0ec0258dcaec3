#pragma once
// What a run is asked to do, parsed once from `startRun`'s options and kept with the run.
//
// The page's library sends {input (a text, or {text, id?, images?, attachments?}), agent?, options? {model?
// {id, effort?, metadata?}, mode?, hitl?, createPr?, images?}, idempotencyKey?, attachmentIds?,
// asks?}; the earlier flat form {text, model (an id), hitl?, attachmentIds?} is read as well.

#include <optional>
#include <string>
#include <vector>

#include "protocol/errors.h"
#include "base/json.h"

namespace vantorelle::runtime {

// The longest message text a run takes: its transcript pages must fit the relay.
inline constexpr size_t kMaxRunText = 8u * 1024u * 1024u;

struct ModelChoice {
    std::string id = "auto";
    std::optional<std::string> effort;
    json metadata = json::object();  // {vision?, maxTokens?, maxPromptTokens?, contextLength?, ...}

    // False only when the metadata says the model takes no images.
    bool vision() const;
    json to_json() const;
    static RtResult<ModelChoice> parse(const json& value);
};

struct RunRequest {
    std::string text;
    std::optional<std::string> message_id;  // the page's id for the human message
    ModelChoice model;
    json hitl;                               // the approval option, null when absent
    std::vector<std::string> attachment_ids;
    std::vector<std::string> images;          // data: URLs, stored as attachments when the run starts
    std::optional<std::string> idempotency_key;
    std::optional<std::string> mode;

    // The stored form (images are not kept: they become attachment ids).
    json to_json() const;
    static RunRequest from_stored(const json& input, const std::string& model_id);
};

RtResult<RunRequest> parse_run_request(const json& options);

}  // namespace vantorelle::runtime
