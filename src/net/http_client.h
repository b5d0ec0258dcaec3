#pragma once
// The settings of one HTTP client of the host (libcurl). Transfers built from it take its
// time-outs, redirect rules and user agent; proxies come from the environment (libcurl reads
// http_proxy, https_proxy, all_proxy and no_proxy) and TLS peers are always verified.

#include "base/result.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef void CURL;

namespace vantorelle {

struct HttpClientSettings {
    std::chrono::milliseconds connect_timeout{30000};
    std::optional<std::chrono::milliseconds> total_timeout;  // none: bodies may stream without limit
    bool follow_redirects = false;
    long max_redirects = 10;
    bool redirects_https_only = false;  // a followed redirect may lead only to https
    std::optional<std::string> user_agent;
    std::optional<std::string> ca_file;  // extra trust anchor (tests use a test CA)
    // A transfer that moves less than a byte a second for this long fails as timed out; none:
    // a quiet peer may keep a transfer open without limit.
    std::optional<std::chrono::seconds> stall_timeout;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    HttpClient() = default;
    static Result<HttpClient, std::string> build(HttpClientSettings settings);
    const HttpClientSettings& settings() const { return m_settings; }
    // Applies the client's settings to a transfer.
    void configure(CURL* handle) const;

    // One blocking request with the client's settings. A body makes it a POST with that
    // content type; the error text is the HTTP library's. Bodies beyond `max_body` fail.
    Result<HttpResponse, std::string> request(const std::string& url, const std::vector<std::string>& headers,
                                              const std::optional<std::pair<std::string, std::string>>& body = std::nullopt,
                                              std::size_t max_body = 4 * 1024 * 1024) const;

private:
    explicit HttpClient(HttpClientSettings settings) : m_settings(std::move(settings)) {}
    HttpClientSettings m_settings;
};

// The sign-in client: 30 s to connect, 60 s for the whole request, redirects followed (https only).
HttpClientSettings auth_client_settings();
// The API client: 30 s to connect, no overall limit, redirects handed to the caller, its user agent.
HttpClientSettings api_client_settings();

}  // namespace vantorelle
