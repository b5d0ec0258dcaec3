/*
 * Tests content types, policy text and path resolution against a small table that OwnedAssetTable
 * compresses and hashes at run time. The ServeEmbedded fixture joins that table to a realistic
 * policy, so one request runs through lookup, decompression, type and policy together. Policies
 * are compared as complete strings, which pins directive order and spacing. Broken entries cannot
 * come from OwnedAssetTable, so the last test assembles its tables by hand.
 */
#include "framework/assets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/context.h"

namespace vantorelle::framework {
namespace {

const std::string kHash1 = "'sha256-DfnFUDN6zZega8qFzkzh7np+pmdixJNzznqh5esigAE='";
const std::string kHash2 = "'sha256-jo7h/rwU2GFOH4v2OEo2Qd4wF/pDrQYA1kPSkbFKQrE='";
const std::string kInline = "'sha256-gaaMFNHZyRta8zB2VHkWLMP4tMxJ+d8v3dTW7nw2r6M='";

// build_csp keeps the order of this list, so a directive added or moved here needs the same change
// in kReleaseText.
std::vector<CspDirective> release_policy() {
    return {
        {"base-uri", {"'self'"}},
        {"connect-src",
         {"ipc:", "http://ipc.localhost", "https://bridge.staging.vantorelle.example",
          "wss://bridge.staging.vantorelle.example", "https://bridge.preproduction.vantorelle.example",
          "wss://bridge.preproduction.vantorelle.example", "https://bridge.vantorelle.example",
          "wss://bridge.vantorelle.example"}},
        {"default-src", {"'self'"}},
        {"font-src", {"'self'", "data:", "https://fonts.static.vantorelle.example"}},
        {"form-action", {"'self'"}},
        {"frame-ancestors", {"'none'"}},
        {"img-src", {"'self'", "data:", "blob:", "https:"}},
        {"media-src", {"'self'", "data:", "blob:", "https:"}},
        {"object-src", {"'none'"}},
        {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
        {"style-src", {"'self'", "'unsafe-inline'", "https://fonts.vantorelle.example"}},
    };
}

// The %HASHES% marker touches the source before it, with no space between. A replacement brings
// its own leading space, and an empty one leaves no gap before the semicolon.
const std::string kReleaseText =
    "base-uri 'self'; "
    "connect-src ipc: http://ipc.localhost https://bridge.staging.vantorelle.example "
    "wss://bridge.staging.vantorelle.example https://bridge.preproduction.vantorelle.example "
    "wss://bridge.preproduction.vantorelle.example https://bridge.vantorelle.example "
    "wss://bridge.vantorelle.example; "
    "default-src 'self'; "
    "font-src 'self' data: https://fonts.static.vantorelle.example; "
    "form-action 'self'; "
    "frame-ancestors 'none'; "
    "img-src 'self' data: blob: https:; "
    "media-src 'self' data: blob: https:; "
    "object-src 'none'; "
    "script-src 'self' 'wasm-unsafe-eval'"
    "%HASHES%; "
    "style-src 'self' 'unsafe-inline' https://fonts.vantorelle.example";

std::string release_text(const std::string& hashes) {
    std::string text = kReleaseText;
    // 8 is the length of the marker "%HASHES%".
    text.replace(text.find("%HASHES%"), 8, hashes);
    return text;
}

TEST(ContentType, ByExtension) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/assets/a.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/assets/a.mjs"), "text/javascript");
    EXPECT_EQ(content_type_for("/assets/a.css"), "text/css");
    EXPECT_EQ(content_type_for("/manifest.json"), "application/json");
    EXPECT_EQ(content_type_for("/logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/logo.png"), "image/png");
    EXPECT_EQ(content_type_for("/f/a.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/f/a.ttf"), "font/ttf");
    EXPECT_EQ(content_type_for("/favicon.ico"), "image/x-icon");
    EXPECT_EQ(content_type_for("/a.wasm"), "application/wasm");
    // The last extension decides, so a source map is JSON and not JavaScript.
    EXPECT_EQ(content_type_for("/assets/a.js.map"), "application/json");
    EXPECT_EQ(content_type_for("/robots.txt"), "text/plain");
    EXPECT_EQ(content_type_for("/_headers"), "text/plain");
    EXPECT_EQ(content_type_for("/blob"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/a.bin"), "application/octet-stream");
    // A leading dot does not start an extension, so this gets the same default as "/blob", which
    // has no dot at all.
    EXPECT_EQ(content_type_for("/.hidden"), "application/octet-stream");
}

TEST(Csp, ReleasePolicyText) {
    EXPECT_EQ(build_csp(release_policy(), {}), release_text(""));
    const std::vector<std::string_view> hashes{kHash1, kHash2};
    EXPECT_EQ(build_csp(release_policy(), hashes), release_text(" " + kHash1 + " " + kHash2));
    // Guards the sample's shape: 8 characters for the opening quote and "sha256-", 44 for the
    // base64 of a 32-byte digest, and 1 for the closing quote make 53.
    EXPECT_EQ(kHash1.size(), 53u);
}

TEST(Csp, DirectiveWithoutSources) {
    // A directive without sources must be its bare name, with no space before the semicolon. As
    // there are no hashes, no script-src is added either.
    EXPECT_EQ(build_csp({{"upgrade-insecure-requests", {}}, {"object-src", {"'none'"}}}, {}),
              "upgrade-insecure-requests; object-src 'none'");
}

// m_context holds a copy of the table, which refers to memory owned by m_owned. Declaring m_owned
// first means it is destroyed last, so the references stay valid for the whole life of the
// context.
class ServeEmbedded : public ::testing::Test {
protected:
    // The files cover one lookup step each: a direct hit, a ".html" page, a folder index and the
    // root page, plus an empty file. The two script hashes apply to all pages. "/index.html" is
    // listed with no hashes of its own and "/inline.html" with one, so both kinds of page entry
    // are exercised.
    ServeEmbedded()
        : m_owned(
              OwnedAssetTable::Files{
                  {"/index.html", "<html>app</html>"},
                  {"/assets/x.js", "console.log(1)"},
                  {"/assets/app.css", "body{}"},
                  {"/about.html", "<p>about</p>"},
                  {"/docs/index.html", "<p>docs</p>"},
                  {"/inline.html", "<script>var a=1;</script>"},
                  {"/empty.txt", ""},
              },
              {kHash1, kHash2}, {{"/index.html", {}}, {"/inline.html", {kInline}}}) {
        m_context.csp = release_policy();
        m_context.assets = m_owned.table();
    }

    std::string served_path(std::string_view request) {
        const auto served = serve_embedded(m_context, request);
        return served ? served->path : "<none>";
    }

    OwnedAssetTable m_owned;
    Context m_context;
};

TEST_F(ServeEmbedded, Fallbacks) {
    EXPECT_EQ(served_path(""), "/index.html");
    EXPECT_EQ(served_path("/"), "/index.html");
    EXPECT_EQ(served_path("/index.html"), "/index.html");
    // Goes through all four lookups: the path itself, "/agent/chat.html",
    // "/agent/chat/index.html", and finally the root page.
    EXPECT_EQ(served_path("/agent/chat"), "/index.html");
    EXPECT_EQ(served_path("/assets/x.js"), "/assets/x.js");
    EXPECT_EQ(served_path("/assets/x.js?v=3"), "/assets/x.js");
    EXPECT_EQ(served_path("/assets/x.js#top"), "/assets/x.js");
    EXPECT_EQ(served_path("/about"), "/about.html");
    EXPECT_EQ(served_path("/about?tab=1"), "/about.html");
    EXPECT_EQ(served_path("/docs"), "/docs/index.html");
    // The trailing slash is reused and not doubled: the folder step asks for "/docs/index.html",
    // not "/docs//index.html".
    EXPECT_EQ(served_path("/docs/"), "/docs/index.html");
    // Table lookup respects case, unlike the comparison of extensions in content_type_for, so this
    // misses the script and lands on the root page.
    EXPECT_EQ(served_path("/ASSETS/X.JS"), "/index.html");
    EXPECT_EQ(served_path("/assets/missing.js"), "/index.html");
}

TEST_F(ServeEmbedded, BodiesTypesAndPolicy) {
    const auto js = serve_embedded(m_context, "/assets/x.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->body, "console.log(1)");
    EXPECT_EQ(js->content_type, "text/javascript");
    EXPECT_FALSE(js->csp);

    // The requested path has no extension; the HTML type and the policy come from "/index.html",
    // the file that answered.
    const auto page = serve_embedded(m_context, "/agent/chat");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<html>app</html>");
    EXPECT_EQ(page->content_type, "text/html");
    ASSERT_TRUE(page->csp);
    EXPECT_EQ(*page->csp, release_text(" " + kHash1 + " " + kHash2));

    const auto inline_page = serve_embedded(m_context, "/inline.html");
    ASSERT_TRUE(inline_page && inline_page->csp);
    // The page's own hash follows the shared ones. The order matters to this comparison of text,
    // though not to a browser.
    EXPECT_EQ(*inline_page->csp, release_text(" " + kHash1 + " " + kHash2 + " " + kInline));

    // An empty file has to be a successful answer with an empty body, distinct from the null
    // result that means nothing could be served.
    const auto empty = serve_embedded(m_context, "/empty.txt");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->body, "");
    EXPECT_EQ(empty->content_type, "text/plain");
}

TEST(ServeEmbeddedErrors, CorruptEntryAndMissingIndex) {
    const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
    const EmbeddedFile files[] = {{"/index.html", garbage, sizeof garbage, 100}};
    const std::uint32_t displacements[] = {0};
    Context context;
    context.assets.files = files;
    context.assets.displacements = displacements;
    // Makes sure the lookup succeeds, so that the refusal below can be put down to decompression
    // and not to a missing entry.
    ASSERT_NE(context.assets.find("/index.html"), nullptr);  // one file, one slot
    EXPECT_FALSE(serve_embedded(context, "/index.html"));

    // A good stream whose size does not match the table is corrupt too.
    const std::string packed = brotli_compress("hello", 5);
    // "hello" unpacks to 5 bytes but the entry claims 4, so the output buffer is too small and
    // decompression does not succeed.
    const EmbeddedFile wrong[] = {
        {"/index.html", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), 4}};
    // The displacements stay as they were, since the path and the number of files are unchanged.
    // `packed` must outlive this entry, which points at its bytes.
    context.assets.files = wrong;
    EXPECT_FALSE(serve_embedded(context, "/index.html"));

    // With no files even the final fallback to "/index.html" finds nothing, and the lookup has to
    // cope with empty spans.
    Context empty;
    EXPECT_FALSE(serve_embedded(empty, "/index.html"));
    EXPECT_FALSE(serve_embedded(empty, ""));
}

}  // namespace
}  // namespace vantorelle::framework
