/*
 * Answers request paths from a table of brotli-compressed files found by perfect hash, and writes
 * the content security policy for HTML pages. serve_embedded resolves the path, decompresses the
 * whole entry on each call, and takes the content type and policy from the embedded path that
 * matched, not from the one requested. OwnedAssetTable builds such a table at run time. Its
 * constructor must fill Storage in order, because the table refers to strings and vectors there
 * that may not move or grow afterwards.
 */
#include "framework/assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "framework/perfect_hash.h"

namespace vantorelle::framework {
namespace {

std::string_view extension_of(std::string_view path) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // A name whose only dot comes first, such as ".hidden", has no extension. Otherwise the last
    // dot decides: "a.js.map" gives "map".
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string_view file_name_of(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, which a plain char
               // above 127 can be, hence the casts to unsigned char.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_html(std::string_view path) {
    const auto ext = extension_of(path);
    return equals_ignoring_case(ext, "html") || equals_ignoring_case(ext, "htm");
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream
    // longer than file.size fails in the decoder, and a shorter one is caught by the comparison
    // after it, so a result has exactly the size the table states.
    std::size_t decoded = file.size;
    if (BrotliDecoderDecompress(file.compressed_size, file.data, &decoded,
                                reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != file.size)
        return std::nullopt;
    return out;
}

}  // namespace

std::string content_type_for(std::string_view path) {
    // This name has no dot and would otherwise fall through to the binary default. The folder is
    // ignored, so it matches at any depth.
    if (file_name_of(path) == "_headers") return "text/plain";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"ico", "image/x-icon"},
        {"wasm", "application/wasm"},
        {"map", "application/json"},
        {"txt", "text/plain"},
    }};
    const auto ext = extension_of(path);
    for (const auto& [e, type] : kTypes)
        if (equals_ignoring_case(ext, e)) return std::string(type);
    return "application/octet-stream";
}

std::string build_csp(const std::vector<CspDirective>& directives,
                      std::span<const std::string_view> extra_script_hashes) {
    std::string out;
    // Decides whether a script-src directive has to be added at the end to carry the hashes. With
    // no hashes nothing is added, so an empty directive list gives an empty policy.
    bool had_script_src = false;
    auto add = [&](std::string_view name, const std::vector<std::string>& sources, bool hashes) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& source : sources) {
            out += ' ';
            out += source;
        }
        if (hashes) {
            for (auto hash : extra_script_hashes) {
                out += ' ';
                out += hash;
            }
        }
    };
    for (const auto& directive : directives) {
        const bool script = directive.name == "script-src";
        had_script_src = had_script_src || script;
        add(directive.name, directive.sources, script);
    }
    // A policy without script-src still has to let the page's own scripts run.
    if (!had_script_src && !extra_script_hashes.empty()) add("script-src", {"'self'"}, true);
    return out;
}

std::optional<ServedFile> serve_embedded(const Context& context, std::string_view request_path) {
    std::string_view path = request_path;
    if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
        path = path.substr(0, cut);

    // Runs after the query is cut, so "?v=3" alone counts as empty and asks for the index page. A
    // path without a leading slash gets one, since "about" would not match the key "/about.html".
    std::string wanted = path.empty() ? std::string("/index.html") : std::string(path);
    if (wanted.front() != '/') wanted.insert(wanted.begin(), '/');

    const AssetTable& assets = context.assets;
    // The first hit wins, so the order sets the precedence. "/docs" tries "/docs", "/docs.html"
    // and "/docs/index.html" before the root page. A missing script therefore also ends at
    // "/index.html" and is answered as HTML, not as an error.
    const EmbeddedFile* file = assets.find(wanted);
    if (!file) file = assets.find(wanted + ".html");
    if (!file) file = assets.find(wanted.back() == '/' ? wanted + "index.html" : wanted + "/index.html");
    if (!file) file = assets.find("/index.html");
    if (!file) return std::nullopt;

    auto body = decompress(*file);
    // A damaged entry ends the request here; the fallbacks apply to lookup alone, so another page
    // is not sent in its place.
    if (!body) return std::nullopt;

    ServedFile served;
    served.path = std::string(file->path);
    served.body = std::move(*body);
    served.content_type = content_type_for(file->path);
    if (is_html(file->path)) {
        // Hashes shared by all pages come first, then those listed for this page. Several entries
        // with the same path would all contribute. The views point into the table and are used
        // just for the build_csp call.
        std::vector<std::string_view> hashes(assets.script_hashes.begin(), assets.script_hashes.end());
        for (const auto& page : assets.page_hashes) {
            if (page.path == file->path) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
        }
        served.csp = build_csp(context.csp, hashes);
    }
    return served;
}

std::vector<std::pair<std::string, std::string>> asset_response_headers(const ServedFile& file) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", file.content_type}};
    if (file.csp) headers.emplace_back("Content-Security-Policy", *file.csp);
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    return headers;
}

// Even empty input compresses to at least one byte, so an empty result can stand for failure
// without ambiguity.
std::string brotli_compress(std::string_view bytes, int quality) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

// Holds the owners next to the views into them: script_hashes views script_hash_text,
// page_hash_views views the strings in pages, and page_hashes refers to both of the latter.
// Changing an owner after its views are taken would leave them dangling.
struct OwnedAssetTable::Storage {
    std::vector<std::string> paths;
    std::vector<std::string> compressed;
    std::vector<EmbeddedFile> files;
    std::vector<std::uint32_t> displacements;
    std::vector<std::string> script_hash_text;
    std::vector<std::string_view> script_hashes;
    std::vector<Page> pages;
    std::vector<std::vector<std::string_view>> page_hash_views;
    std::vector<PageHashes> page_hashes;
};

// Defined here because destroying the unique_ptr needs the complete Storage type, which the header
// only declares.
OwnedAssetTable::~OwnedAssetTable() = default;

OwnedAssetTable::OwnedAssetTable(Files files,
                                 std::vector<std::string> script_hashes, std::vector<Page> pages)
    : m_storage(std::make_unique<Storage>()) {
    Storage& s = *m_storage;
    std::vector<std::string_view> keys;
    // Moves the path out but leaves the body in `files`, because its uncompressed size is read
    // again when the table entries are made.
    for (auto& [path, body] : files) {
        s.paths.push_back(std::move(path));
        s.compressed.push_back(brotli_compress(body, 2));
        if (s.compressed.back().empty()) throw std::runtime_error("brotli compression failed");
    }
    // Views are taken in a separate pass once `paths` has stopped growing; a reallocation would
    // move short strings and invalidate views of them.
    for (const auto& path : s.paths) keys.push_back(path);
    auto layout = perfect_hash::build(keys);
    if (!layout) throw std::runtime_error("no perfect hash for the asset paths");

    s.files.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& data = s.compressed[i];
        // Paths and compressed data stay in input order, while entries go where the hash will
        // look. If slot_of_key[0] is 3, the first input file is described by files[3].
        s.files[layout->slot_of_key[i]] =
            EmbeddedFile{s.paths[i], reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         files[i].second.size()};
    }
    s.displacements = std::move(layout->displacements);
    s.script_hash_text = std::move(script_hashes);
    for (const auto& h : s.script_hash_text) s.script_hashes.push_back(h);
    s.pages = std::move(pages);
    for (const auto& page : s.pages) s.page_hash_views.emplace_back(page.hashes.begin(), page.hashes.end());
    for (std::size_t i = 0; i < s.pages.size(); ++i) s.page_hashes.push_back(PageHashes{s.pages[i].path, s.page_hash_views[i]});

    // The table receives references into Storage, which sits on the heap. A copy of table() refers
    // to the same memory, so it must not be used after this object is gone.
    m_table.files = s.files;
    m_table.displacements = s.displacements;
    m_table.seed = layout->seed;
    m_table.script_hashes = s.script_hashes;
    m_table.page_hashes = s.page_hashes;
}

}  // namespace vantorelle::framework
