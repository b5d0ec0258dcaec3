// The address checks of configuration files: an address that passes reads, under the URL parser
// the requests use, as what the check let through; a client metadata address's normal form is
// itself an address that passes, and normalising it again changes nothing.

#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"
#include "mcp/url_checks.h"

using namespace vantorelle;
using namespace vantorelle::runtime::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (is_http_url(text)) {
        FUZZ_CHECK(text.size() <= kMaxUrlText);
        auto url = parse_url(text);
        FUZZ_CHECK(url.has_value());
        FUZZ_CHECK(url->scheme == "http" || url->scheme == "https");
        FUZZ_CHECK(!url->host.empty());
    }

    auto client_id = check_client_metadata_url(text);
    if (!client_id) {
        FUZZ_CHECK(!client_id.error().empty());
        return 0;
    }
    const std::string& id = client_id.value();
    auto url = parse_url(id);
    FUZZ_CHECK(url.has_value());
    FUZZ_CHECK(url->scheme == "https");
    FUZZ_CHECK(!url->host.empty());
    FUZZ_CHECK(url->fragment.empty());
    FUZZ_CHECK(url->path != "/");
    // No user or password: nothing between the scheme and the host.
    FUZZ_CHECK(id.compare(0, 8 + url->host.size(), "https://" + url->host) == 0);
    auto again = check_client_metadata_url(id);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == id);
    FUZZ_CHECK(is_http_url(id));
    return 0;
}
