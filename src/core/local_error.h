#pragma once
// The error record of every workspace, watch and terminal command: a fixed code, the HTTP-style
// status that always goes with it, a message, and a few optional details for the page.

#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

enum class LocalErrorCode {
    BadRequest,
    Forbidden,
    OutsideRoot,
    NotFound,
    Conflict,
    TooManyTerminals,
    TooManySockets,
    EtagMismatch,
    TooLarge,
    Internal,
};

std::string_view local_error_code_name(LocalErrorCode code);
std::uint16_t local_error_status(LocalErrorCode code);

struct LocalError {
    LocalErrorCode code = LocalErrorCode::Internal;
    std::string message;  // a message about one path begins with that path
    std::optional<std::string> etag;
    std::optional<std::uint64_t> size;
    std::optional<bool> binary;

    std::uint16_t status() const { return local_error_status(code); }
    std::string_view code_name() const { return local_error_code_name(code); }

    // The command's error value: members held sorted by name (binary, code, etag, message,
    // size, status), the optional ones only when set.
    json to_json() const;
};

LocalError make_local_error(LocalErrorCode code, std::string message);
LocalError bad_request_error(std::string message);
// "{path} not found", the path as given.
LocalError not_found_error(std::string_view path);

}  // namespace vantorelle
