#pragma once
// Percent-encoding and application/x-www-form-urlencoded as browsers write and read them (the
// WHATWG URL Standard): the authorization request's query, token request bodies, callback
// queries, crash-report addresses and the bridge's command paths.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorelle {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Decodes "%XX" escapes (either case of hex digit) into their bytes; a "%" not followed by two
// hex digits stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// Percent-encodes every byte except ASCII letters, digits and "*-._"; a space becomes "+".
// Hex digits are upper case.
std::string form_encode_component(std::string_view text);

// "name=value" pairs joined by "&", in the given order.
std::string form_encode(const FormPairs& pairs);

// Splits on "&", skipping empty pieces; a piece without "=" is a name with an empty value.
// "+" becomes a space, then percent escapes are decoded, then byte sequences that are not UTF-8
// become U+FFFD. Order and duplicates are kept.
FormPairs form_decode(std::string_view text);

}  // namespace vantorelle
