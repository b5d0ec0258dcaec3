#include "fetch/crash_report_tunnel.h"

#include "base/base64.h"
#include "base/form.h"
#include "base/json.h"
#include "base/url.h"
#include "net/http_engine.h"

#include "crash_report_domain.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vantorelle {

namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Answers the first head's status and reads no body.
class StatusSink : public TransferSink {
public:
    explicit StatusSink(std::function<void(Result<long, std::string>)> done) : m_done(std::move(done)) {}
    void on_head(EngineHead head) override { answer(head.status); }
    BodyVerdict on_body(std::string_view) override { return BodyVerdict::Stop; }
    bool ready() override { return true; }
    bool wanted() override { return true; }
    void on_end(std::optional<std::string>) override { answer(202); }

private:
    void answer(long status) {
        std::lock_guard guard(m_lock);
        if (!m_done) return;
        auto done = std::move(m_done);
        m_done = nullptr;
        done(status);
    }
    std::mutex m_lock;
    std::function<void(Result<long, std::string>)> m_done;
};

}  // namespace

std::string_view crash_report_domain() { return kCrashReportDomain; }

bool crash_report_host_allowed(std::string_view host, std::string_view domain) {
    if (domain.empty()) return false;
    std::string h = lower(host);
    std::string d = lower(domain);
    if (h == d) return true;
    if (h.size() <= d.size() + 1 || !h.ends_with(d) || h[h.size() - d.size() - 1] != '.') return false;
    std::string_view prefix(h.data(), h.size() - d.size() - 1);
    // Labels separated by ".", each non-empty.
    std::size_t start = 0;
    while (true) {
        auto dot = prefix.find('.', start);
        std::string_view label = prefix.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty()) return false;
        for (char c : label)
            if (!label_char(c)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

namespace {
// "scheme://host[:port]" of a URL, as parse_url normalises it; empty when it does not parse.
std::string origin_text(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return {};
    return url->scheme + "://" + url->host + (url->port.empty() ? "" : ":" + url->port);
}
}  // namespace

std::optional<std::string> envelope_forward_url(std::string_view envelope, std::string_view domain,
                                                std::optional<std::string_view> development_service) {
    std::string_view header = envelope.substr(0, envelope.find('\n'));
    json parsed = parse_json(header);
    if (!parsed.is_object()) return std::nullopt;
    auto dsn_it = parsed.find("dsn");
    if (dsn_it == parsed.end() || !dsn_it->is_string()) return std::nullopt;
    const std::string& dsn = dsn_it->get_ref<const std::string&>();
    if (dsn.empty() || dsn.find('\0') != std::string::npos) return std::nullopt;

    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, dsn.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto host = url_part(url.get(), CURLUPART_HOST);
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (!host || host->empty() || !scheme) return std::nullopt;
    // A development build may name its development service instead of the crash-report domain.
    std::string base;
    if (development_service) {
        const std::string service = origin_text(*development_service);
        if (!service.empty() && service == origin_text(dsn)) base = service;
    }
    if (base.empty()) {
        if (lower(*scheme) != "https") return std::nullopt;
        if (!crash_report_host_allowed(*host, domain)) return std::nullopt;
        base = "https://" + lower(*host);
    }

    std::string path = url_part(url.get(), CURLUPART_PATH).value_or("");
    std::size_t slashes = path.find_first_not_of('/');
    std::string project = slashes == std::string::npos ? std::string() : path.substr(slashes);
    if (project.empty()) return std::nullopt;
    for (char c : project)
        if (c < '0' || c > '9') return std::nullopt;

    auto user = url_part(url.get(), CURLUPART_USER);
    if (!user) return std::nullopt;
    const std::string key = percent_decode(*user);
    if (key.empty() || key.find('\0') != std::string::npos) return std::nullopt;

    std::string forward = base + "/api/" + project + "/envelope/?" + form_encode({{"sentry_key", key}});
    UrlHandle check(curl_url());
    if (!check || curl_url_set(check.get(), CURLUPART_URL, forward.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return forward;
}

void forward_envelope(const HttpClient& client, const CrashReportTarget& target, std::string_view body_base64,
                      std::function<void(Result<long, std::string>)> done) {
    auto envelope = base64_decode(body_base64);
    if (!envelope) return done(Err{std::string("invalid envelope encoding")});
    auto url = envelope_forward_url(*envelope, target.domain,
                                    target.development_service ? std::optional<std::string_view>(*target.development_service)
                                                               : std::nullopt);
    if (!url) return done(400L);
    EngineRequest request;
    request.method = "POST";
    request.url = std::move(*url);
    request.headers.emplace_back("content-type", "application/x-sentry-envelope");
    request.body = std::move(*envelope);
    request.connect_to = target.connect_to;
    HttpEngine& engine = target.engine ? *target.engine : HttpEngine::instance();
    engine.start(client, std::move(request), std::make_shared<StatusSink>(std::move(done)));
}

}  // namespace vantorelle
