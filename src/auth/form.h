#pragma once
// application/x-www-form-urlencoded as browsers write and read it (the WHATWG URL Standard):
// used for the authorization request's query, token request bodies and the callback's query.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorelle::auth {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except ASCII letters, digits and "*-._"; a space becomes "+".
// Hex digits are upper case.
std::string form_encode_component(std::string_view text);

// "name=value" pairs joined by "&", in the given order.
std::string form_encode(const FormPairs& pairs);

// Splits on "&", skipping empty pieces; a piece without "=" is a name with an empty value.
// "+" becomes a space, then percent escapes are decoded ("%" not followed by two hex digits stays
// as it is), then byte sequences that are not UTF-8 become U+FFFD. Order and duplicates are kept.
FormPairs form_decode(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vantorelle::auth
