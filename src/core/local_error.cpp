/*
 * Gives each local error code its two outward forms, a stable text name and an HTTP status, and
 * builds the error records that carry them. The helpers at the end fill in a code and a message;
 * to_json derives status and name from the code when it writes the record, so the two cannot
 * disagree.
 */
#include "core/local_error.h"

#include <fmt/format.h>

namespace vantorelle {

std::string_view local_error_code_name(LocalErrorCode code) {
    switch (code) {
        case LocalErrorCode::BadRequest: return "bad_request";
        case LocalErrorCode::Forbidden: return "forbidden";
        case LocalErrorCode::OutsideRoot: return "outside_root";
        case LocalErrorCode::NotFound: return "not_found";
        case LocalErrorCode::Conflict: return "conflict";
        case LocalErrorCode::TooManyTerminals: return "too_many_terminals";
        case LocalErrorCode::TooManySockets: return "too_many_sockets";
        case LocalErrorCode::EtagMismatch: return "etag_mismatch";
        case LocalErrorCode::TooLarge: return "too_large";
        case LocalErrorCode::Internal: return "internal";
    }
    // A value outside the enumerators reads as internal, matching the 500 below, so reporting an
    // error does not itself fail.
    return "internal";
}

std::uint16_t local_error_status(LocalErrorCode code) {
    switch (code) {
        case LocalErrorCode::BadRequest: return 400;
        // Several codes share a status, so a caller that must tell Forbidden from OutsideRoot has
        // to read the code and not the 403.
        case LocalErrorCode::Forbidden:
        case LocalErrorCode::OutsideRoot: return 403;
        case LocalErrorCode::NotFound: return 404;
        case LocalErrorCode::Conflict:
        case LocalErrorCode::TooManyTerminals:
        case LocalErrorCode::TooManySockets: return 409;
        case LocalErrorCode::EtagMismatch: return 412;
        case LocalErrorCode::TooLarge: return 413;
        case LocalErrorCode::Internal: return 500;
    }
    return 500;
}

json LocalError::to_json() const {
    json out = json::object();
    out["status"] = status();
    out["code"] = std::string(code_name());
    out["message"] = message;
    // Optional details are left out when unset, not written as null. The tests ask for presence,
    // so a size of 0 or a binary of false is still written.
    if (etag) out["etag"] = *etag;
    if (size) out["size"] = *size;
    if (binary) out["binary"] = *binary;
    return out;
}

LocalError make_local_error(LocalErrorCode code, std::string message) {
    LocalError error;
    error.code = code;
    error.message = std::move(message);
    return error;
}

LocalError bad_request_error(std::string message) {
    return make_local_error(LocalErrorCode::BadRequest, std::move(message));
}

// For the path "a/b" the message is "a/b not found" and the status 404.
LocalError not_found_error(std::string_view path) {
    return make_local_error(LocalErrorCode::NotFound, fmt::format("{} not found", path));
}

}  // namespace vantorelle
