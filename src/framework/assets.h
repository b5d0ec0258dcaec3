#pragma once
// Serving the embedded web build: content types, the content security policy text and the
// lookup (with its fallbacks) of a request path in the embedded file table.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context.h"

namespace vantorelle::framework {

// Content type by file name: "text/html", "text/javascript", ... "application/octet-stream".
std::string content_type_for(std::string_view path);

// "name src src; name src ...", with `extra_script_hashes` appended to script-src.
std::string build_csp(const std::vector<CspDirective>& directives,
                      std::span<const std::string_view> extra_script_hashes);

struct ServedFile {
    std::string path;  // the embedded path that answered
    std::string body;  // uncompressed
    std::string content_type;
    std::optional<std::string> csp;  // HTML pages only
};

// Looks `request_path` up (query and fragment dropped) as is, then with ".html", then as a
// folder's "index.html", and finally answers "/index.html" (client-side routes). Null when even
// that is missing or an entry does not decompress.
std::optional<ServedFile> serve_embedded(const Context& context, std::string_view request_path);

// The headers an embedded file is answered with: its content type, the policy for an HTML page,
// no content sniffing. Only these: a header file in the web build ("/_headers", for a web
// deployment's static host) is served as a file and never read here.
std::vector<std::pair<std::string, std::string>> asset_response_headers(const ServedFile& file);

// An AssetTable built at run time from (path, contents) pairs, owning everything its spans
// point at. For tests and tools; the application uses the generated table.
class OwnedAssetTable {
public:
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Page {
        std::string path;
        std::vector<std::string> hashes;
    };
    explicit OwnedAssetTable(Files files,
                    std::vector<std::string> script_hashes = {}, std::vector<Page> pages = {});
    ~OwnedAssetTable();
    OwnedAssetTable(const OwnedAssetTable&) = delete;
    OwnedAssetTable& operator=(const OwnedAssetTable&) = delete;

    const AssetTable& table() const { return m_table; }

private:
    struct Storage;
    std::unique_ptr<Storage> m_storage;
    AssetTable m_table;
};

// Compresses `bytes` with brotli at `quality` (0..11). Empty on failure.
std::string brotli_compress(std::string_view bytes, int quality);

}  // namespace vantorelle::framework
