/*
 * Sets up libcurl once per process and applies one group of settings to each easy handle given to
 * `configure`. Two functions supply ready-made settings: one follows redirects over https only,
 * the other does not follow them.
 */
#include "http_client.h"

#include <curl/curl.h>
#include <mutex>

namespace vantorelle {

Result<HttpClient, std::string> HttpClient::build(HttpClientSettings settings) {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    // The result is kept in a static, so after a failed first attempt every later `build` returns
    // the same error without retrying.
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return Err{std::string("cannot initialise the HTTP client: ") + curl_easy_strerror(init)};
    return HttpClient(std::move(settings));
}

void HttpClient::configure(CURL* handle) const {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connect_timeout.count()));
    // For libcurl 0 means no overall limit, so only the connect timeout above then applies.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, m_settings.total_timeout ? static_cast<long>(m_settings.total_timeout->count()) : 0L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, m_settings.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, m_settings.max_redirects);
    // Narrows redirect targets only; the first request may still use http under the protocol list
    // set below.
    if (m_settings.redirects_https_only) curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (m_settings.user_agent) curl_easy_setopt(handle, CURLOPT_USERAGENT, m_settings.user_agent->c_str());
    if (m_settings.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, m_settings.ca_file->c_str());
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for timeouts, which is needed when transfers run on several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
}

HttpClientSettings auth_client_settings() {
    HttpClientSettings s;
    s.connect_timeout = std::chrono::seconds(30);
    s.total_timeout = std::chrono::seconds(60);
    s.follow_redirects = true;
    s.max_redirects = 10;
    s.redirects_https_only = true;
    return s;
}

HttpClientSettings api_client_settings() {
    HttpClientSettings s;
    s.connect_timeout = std::chrono::seconds(30);
    s.follow_redirects = false;
    s.user_agent = "VantorelleDesktop/0.1.0";
    return s;
}

}  // namespace vantorelle
