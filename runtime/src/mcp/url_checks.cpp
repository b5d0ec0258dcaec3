#include "mcp/url_checks.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "base/url.h"

namespace vantorelle::runtime::mcp {

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower_ascii(text[i]) != prefix[i]) return false;
    return true;
}

// The scheme's "//" is written out and an authority follows it: "https:/host" and
// "https:///host", which the URL library reads leniently as other addresses, do not pass.
bool written_with_authority(std::string_view text, std::string_view scheme_and_slashes) {
    return starts_with_ignoring_case(text, scheme_and_slashes) && text.size() > scheme_and_slashes.size() &&
           text[scheme_and_slashes.size()] != '/' && text[scheme_and_slashes.size()] != '\\';
}

struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

UrlHandle parsed(std::string_view text, unsigned flags) {
    UrlHandle handle(curl_url());
    if (!handle) return nullptr;
    const std::string input(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), flags) != CURLUE_OK) return nullptr;
    return handle;
}

// A part of the URL; nullopt when the URL has none.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out = value ? value : "";
    curl_free(value);
    return out;
}

// "." and ".." as a path segment, also percent-encoded, which a server resolves to another path.
bool dot_segment(std::string_view segment) {
    std::string s;
    for (char c : segment) s += lower_ascii(c);
    return s == "." || s == ".." || s == "%2e" || s == "%2e%2e" || s == ".%2e" || s == "%2e.";
}

bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        if (dot_segment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// The authority as written: after the scheme's "//", up to the path, query or fragment (empty
// when there is no "//").
std::string_view written_authority(std::string_view text) {
    const std::size_t slashes = text.find("//");
    if (slashes == std::string_view::npos) return {};
    text.remove_prefix(slashes + 2);
    return text.substr(0, text.find_first_of("/?#"));
}

// A host as DNS names and IP literals are written: ASCII letters, digits, "-" and "." (and for
// an IPv6 literal in brackets, hex digits, ":" and "."). The URL library keeps other bytes in a
// host, and reads text with "%" or bytes past ASCII as another host when it writes it again.
bool plain_host(std::string_view host) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        for (char c : host.substr(1, host.size() - 2))
            if (!digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.') return false;
        return true;
    }
    for (char c : host)
        if (!digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-' && c != '.') return false;
    return !host.empty();
}

}  // namespace

bool is_http_url(std::string_view text) {
    if (text.size() > kMaxUrlText) return false;
    if (!written_with_authority(text, "http://") && !written_with_authority(text, "https://")) return false;
    auto url = parse_url(text);
    return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

Result<std::string, std::string> check_client_metadata_url(std::string_view text) {
    if (text.size() > kMaxUrlText) return Err{std::string("it is longer than 8 KiB")};
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '\\') return Err{std::string("it holds a space, a control character or a backslash")};
    }
    if (!written_with_authority(text, "https://")) return Err{std::string("it is not an https address")};
    if (text.find('#') != std::string_view::npos) return Err{std::string("it has a fragment")};
    UrlHandle url = parsed(text, 0);
    UrlHandle as_written = parsed(text, CURLU_PATH_AS_IS);
    if (!url || !as_written) return Err{std::string("it is not a URL")};
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    if (!scheme || *scheme != "https") return Err{std::string("it is not an https address")};
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) || part(url.get(), CURLUPART_OPTIONS))
        return Err{std::string("it names a user or a password")};
    auto host = part(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) return Err{std::string("it names no host")};
    // Checked as written too: the library reads "%2e" in a host as "." and gives the host decoded.
    std::string_view authority = written_authority(text);
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos)
        authority = authority.substr(0, colon);
    if (!plain_host(*host) || !plain_host(authority)) return Err{std::string("its host is not a plain host name")};
    auto path = part(as_written.get(), CURLUPART_PATH);
    if (!path || *path == "/" || path->empty()) return Err{std::string("it has no path")};
    if (has_dot_segment(*path)) return Err{std::string("its path has \".\" or \"..\" segments")};
    std::string lower_host;
    for (char c : *host) lower_host += lower_ascii(c);
    if (curl_url_set(url.get(), CURLUPART_HOST, lower_host.c_str(), 0) != CURLUE_OK) return Err{std::string("it is not a URL")};
    auto normalised = part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!normalised) return Err{std::string("it is not a URL")};
    // The client id is read back as the same address; one the library would write otherwise
    // when it reads it again is not in a normal form.
    auto again = parse_url(*normalised);
    if (!again || again->normalized != *normalised) return Err{std::string("it does not read back as itself")};
    return *normalised;
}

}  // namespace vantorelle::runtime::mcp
