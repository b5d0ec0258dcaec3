#include "base/url.h"

#include <memory>

#include <curl/curl.h>

namespace vantorelle {

namespace {

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Reads one part; a part that is absent (no query, no fragment, default port) reads as empty.
bool get_part(CURLU* handle, CURLUPart part, unsigned flags, std::string& out, bool required) {
    char* value = nullptr;
    CURLUcode rc = curl_url_get(handle, part, &value, flags);
    if (rc != CURLUE_OK) {
        out.clear();
        return !required;
    }
    out = value;
    curl_free(value);
    return true;
}

void ascii_lower(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
    // curl reads C strings; an embedded NUL would silently cut the text short.
    if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string input(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;

    ParsedUrl url;
    if (!get_part(handle.get(), CURLUPART_SCHEME, 0, url.scheme, true)) return std::nullopt;
    if (!get_part(handle.get(), CURLUPART_HOST, 0, url.host, true)) return std::nullopt;
    ascii_lower(url.scheme);
    ascii_lower(url.host);
    if (url.scheme.empty() || url.host.empty()) return std::nullopt;

    // Put the lowercased host back so the full text agrees with the parts.
    if (curl_url_set(handle.get(), CURLUPART_HOST, url.host.c_str(), 0) != CURLUE_OK) return std::nullopt;

    get_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT, url.port, false);
    get_part(handle.get(), CURLUPART_PATH, 0, url.path, false);
    if (url.path.empty()) url.path = "/";
    get_part(handle.get(), CURLUPART_QUERY, 0, url.query, false);
    get_part(handle.get(), CURLUPART_FRAGMENT, 0, url.fragment, false);
    if (!get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT, url.normalized, true)) return std::nullopt;
    return url;
}

}  // namespace vantorelle
