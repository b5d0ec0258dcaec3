#pragma once
// The page's crash-report envelopes, forwarded by the host: the page's content policy keeps it
// from reaching the crash-report service itself. The DSN in the envelope's header line must name
// the configured crash-report domain; the envelope then goes there in one POST with the sign-in
// client, and the page learns only a status code.

#include "net/http_client.h"
#include "base/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

class HttpEngine;

// The crash-report service's domain this build forwards to (a deployment setting).
std::string_view crash_report_domain();

// True for the domain itself and for subdomains of it made of letters, digits, "-" and "_".
bool crash_report_host_allowed(std::string_view host, std::string_view domain);

// The forwarding URL for an envelope, from the DSN in its header line; nullopt when a DSN rule
// fails (the page then gets 400). A development build's `development_service` (an http origin on
// 127.0.0.1) is accepted as the DSN's origin besides https hosts of the domain.
std::optional<std::string> envelope_forward_url(std::string_view envelope, std::string_view domain,
                                                std::optional<std::string_view> development_service = std::nullopt);

struct CrashReportTarget {
    std::string domain;
    std::vector<std::string> connect_to;  // CURLOPT_CONNECT_TO routes (tests reach a loopback port)
    HttpEngine* engine = nullptr;         // null: the process-wide engine
    std::optional<std::string> development_service;  // development builds only
};

// Forwards a base64 envelope; `done` gets the status to answer (the service's status, 400 for a
// DSN that fails the rules, 202 when sending failed) or "invalid envelope encoding".
void forward_envelope(const HttpClient& client, const CrashReportTarget& target, std::string_view body_base64,
                      std::function<void(Result<long, std::string>)> done);

}  // namespace vantorelle
