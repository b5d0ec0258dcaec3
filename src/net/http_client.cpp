/*
 * Turns one set of client settings into libcurl options and runs simple blocking requests with
 * them. build performs the process-wide libcurl set-up before it hands out a client; configure
 * writes the settings onto one easy handle. request drives a single handle from creation to
 * cleanup on the calling thread and gathers the body in memory through a callback that enforces a
 * size limit.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <mutex>

namespace vantorelle {

Result<HttpClient, std::string> HttpClient::build(HttpClientSettings settings) {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    // Global initialisation runs once per process however many threads build clients; its result
    // stays in a static, so a failure is reported by each later build too.
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) return Err{std::string("cannot initialise the HTTP client: ") + curl_easy_strerror(init)};
    return HttpClient(std::move(settings));
}

void HttpClient::configure(CURL* handle) const {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connect_timeout.count()));
    // Zero is libcurl's value for no overall limit, which is what an unset total_timeout means.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, m_settings.total_timeout ? static_cast<long>(m_settings.total_timeout->count()) : 0L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, m_settings.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, m_settings.max_redirects);
    if (m_settings.redirects_https_only) curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (m_settings.user_agent) curl_easy_setopt(handle, CURLOPT_USERAGENT, m_settings.user_agent->c_str());
    if (m_settings.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, m_settings.ca_file->c_str());
    if (m_settings.stall_timeout) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_settings.stall_timeout->count()));
    }
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without this libcurl may use SIGALRM for name lookup time-outs, which does not suit a
    // process with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
}

namespace {
struct Sink {
    std::string body;
    std::size_t max;
    bool overflow = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    // A piece that would pass the limit is refused whole: with max 10 and 8 bytes held, 2 more fit
    // exactly, while 3 more give 11 and return 0, which makes libcurl end the transfer with a
    // write error.
    if (sink->body.size() + n > sink->max) {
        sink->overflow = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}
}  // namespace

Result<HttpResponse, std::string> HttpClient::request(const std::string& url, const std::vector<std::string>& headers,
                                                      const std::optional<std::pair<std::string, std::string>>& body,
                                                      std::size_t max_body) const {
    CURL* handle = curl_easy_init();
    if (!handle) return Err{std::string("cannot create an HTTP request")};
    configure(handle);
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    struct curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::string content_type;
    if (body) {
        content_type = "Content-Type: " + body->first;
        list = curl_slist_append(list, content_type.c_str());
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->second.size()));
        // libcurl does not copy these bytes, so the caller's body must stay unchanged until
        // curl_easy_perform returns.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->second.data());
    }
    if (list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    Sink sink{{}, max_body};
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(handle);
    // Checked before code, because the refusal in collect also surfaces as a libcurl error and
    // would hide the real reason. An HTTP error status such as 404 is no Err; it comes back in the
    // response.
    if (sink.overflow) return Err{std::string("the response is too large")};
    if (code != CURLE_OK) return Err{std::string(error[0] ? error : curl_easy_strerror(code))};
    return HttpResponse{status, std::move(sink.body)};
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
    // A 3xx answer therefore comes back as an ordinary response.
    s.follow_redirects = false;
    s.user_agent = "VantorelleDesktop/0.1.0";
    return s;
}

}  // namespace vantorelle
