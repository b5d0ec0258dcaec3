#pragma once
// Absolute URL parsing on libcurl's URL API, for the places that decide what a URL is allowed to
// be (the opener, navigation checks). Only "scheme://authority/..." forms parse; relative text
// and authority-less forms such as "mailto:" give nullopt.

#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

struct ParsedUrl {
    std::string scheme;   // lowercase, e.g. "https"
    std::string host;     // ASCII letters lowercased; IPv6 literals keep their brackets
    std::string port;     // empty when absent or the scheme's default
    std::string path;     // at least "/"
    std::string query;    // without the '?'
    std::string fragment; // without the '#'
    std::string normalized; // the whole URL in its canonical text form, e.g. "https://example.com/"
};

// Never throws; nullopt for text that is not an absolute URL.
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace vantorelle
