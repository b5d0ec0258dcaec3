#pragma once
// Errors the runtime answers with. Their names and codes are the client library's error classes,
// so the page rebuilds the same class from a line.

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace vantorelle::runtime {

struct RtError {
    std::string name = "VantorelleError";
    std::string message;
    std::string code = "internal_error";
    bool retryable = false;
    std::optional<int> status;
    json extra = json::object();

    // {name, message, code, retryable, status, requestId, extra?}
    json to_json() const;
};

template <class T>
using RtResult = Result<T, RtError>;

RtError unsupported_operation(const std::string& operation, const std::string& reason);
RtError thread_not_found(const std::string& id);
RtError run_not_found(const std::string& id);
RtError agent_busy(const std::string& active_run_id);
RtError invalid_input(const std::string& message, const std::string& field = "");
RtError configuration_error(const std::string& message);
RtError authentication_error(const std::string& message = "Authentication failed", std::optional<int> status = {});
RtError network_error(const std::string& message, bool retryable = true, std::optional<int> status = {});
RtError internal_error(const std::string& message);
// A request that does not fit the state of what it names (HTTP 409), as the service answers it.
RtError conflict(const std::string& message);
// Something named by the request that does not exist: an InvalidInputError with status 404.
RtError not_found(const std::string& message, const std::string& field);

}  // namespace vantorelle::runtime
