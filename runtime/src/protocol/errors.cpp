/*
 * Builds the runtime's errors and writes them as JSON. Each function fixes a name and a code,
 * through `make` or another of these functions, and then sets just the status, retry flag or extra
 * data that differ from the defaults of RtError. Nothing is thrown or sent here; the caller gets a
 * value.
 */
#include "protocol/errors.h"

#include <fmt/format.h>

namespace vantorelle::runtime {

json RtError::to_json() const {
    // `status` and `requestId` are written as null rather than left out, so a reader finds these
    // keys in every error; `extra` appears only when it holds something.
    json out = {{"name", name},
                {"message", message},
                {"code", code},
                {"retryable", retryable},
                {"status", status ? json(*status) : json(nullptr)},
                {"requestId", nullptr}};
    if (!extra.empty()) out["extra"] = extra;
    return out;
}

// Leaves the error not retryable, without a status and with an empty `extra`.
static RtError make(std::string name, std::string code, std::string message) {
    RtError e;
    e.name = std::move(name);
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
}

RtError unsupported_operation(const std::string& operation, const std::string& reason) {
    RtError e = make("UnsupportedOperationError", "unsupported_operation",
                     fmt::format("{} is not supported: {}", operation, reason));
    e.extra = {{"operation", operation}};
    return e;
}

RtError thread_not_found(const std::string& id) {
    RtError e = make("ThreadNotFoundError", "thread_not_found", fmt::format("Thread not found: {}", id));
    e.status = 404;
    return e;
}

RtError run_not_found(const std::string& id) {
    RtError e = make("RunNotFoundError", "run_not_found", fmt::format("Run not found: {}", id));
    e.status = 404;
    return e;
}

RtError agent_busy(const std::string& active_run_id) {
    RtError e = make("AgentBusyError", "agent_busy", "Thread already has an active run");
    e.status = 409;
    // The message does not name the run that is in the way; a client finds its id here.
    e.extra = {{"activeRunId", active_run_id}};
    return e;
}

RtError invalid_input(const std::string& message, const std::string& field) {
    RtError e = make("InvalidInputError", "invalid_input", message);
    e.status = 400;
    // Without a field `extra` stays empty, and to_json then leaves it out.
    if (!field.empty()) e.extra = {{"field", field}};
    return e;
}

RtError configuration_error(const std::string& message) {
    return make("ConfigurationError", "configuration_error", message);
}

RtError authentication_error(const std::string& message, std::optional<int> status) {
    RtError e = make("AuthenticationError", "authentication_failed", message);
    e.status = status;
    return e;
}

// The one error here whose retry flag the caller chooses.
RtError network_error(const std::string& message, bool retryable, std::optional<int> status) {
    RtError e = make("NetworkError", "network_error", message);
    e.retryable = retryable;
    e.status = status;
    return e;
}

RtError internal_error(const std::string& message) {
    return make("VantorelleError", "internal_error", message);
}

// Shares its name with internal_error, so the code and the status tell the two apart.
RtError conflict(const std::string& message) {
    RtError e = make("VantorelleError", "conflict", message);
    e.status = 409;
    return e;
}

RtError not_found(const std::string& message, const std::string& field) {
    // Keeps the name, the code and `field` of invalid input; only the status, 404 instead of 400,
    // sets it apart.
    RtError e = invalid_input(message, field);
    e.status = 404;
    return e;
}

}  // namespace vantorelle::runtime
