/*
 * Decides whether a bridge call comes from the current load of an embedded page; requests must
 * also carry the right origin, then share the messages' check.
 */
#include "framework/ipc_checks.h"

#include "framework/web_extension_protocol.h"

#include <string>

namespace vantorelle::framework {

bool is_embedded_page_url(std::string_view url) { return web_extension::is_page_of(url, kEmbeddedOrigin); }

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered without stopping, so the time does not tell where the first one is.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool message_is_trusted(std::string_view view_uri, std::string_view key, std::string_view current_key) {
    // With no current key, an empty key would otherwise compare equal.
    if (!is_embedded_page_url(view_uri) || current_key.empty()) return false;
    return constant_time_equal(key, current_key);
}

bool request_is_trusted(std::string_view view_uri, std::optional<std::string_view> origin_header,
                        std::optional<std::string_view> key_header, std::string_view current_key) {
    if (!origin_header || *origin_header != kEmbeddedOrigin || !key_header) return false;
    return message_is_trusted(view_uri, *key_header, current_key);
}

}  // namespace vantorelle::framework
