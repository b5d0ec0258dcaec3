// The hosting manifest's record as this build generates it: the bundle record and its icons, the
// default window icon, and the web deployment's header file in the embedded file table.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/temp_folder.h"
#include "framework/assets.h"
#include "framework/context.h"

namespace vantorelle::framework {
namespace {

const std::filesystem::path kBundle = VANTORELLE_BUNDLE_DIR;

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t big_endian(const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}
std::uint32_t little_endian(const std::string& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | std::uint8_t(b[at + static_cast<std::size_t>(i)]);
    return v;
}

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Size& s) { return out << s.width << "x" << s.height; }

// Decodes an image (a file's bytes, any format the system's image library reads) to its size.
Size decoded_size(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    Size size;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
            size = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return size;
}

TEST(BundleRecord, NamesTheFiveIconsAndTheRuntime) {
    const Context context = generated_context();
    EXPECT_EQ(context.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                               "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(context.bundle.external_bins, (std::vector<std::string>{"binaries/vantorelle-runtime"}));
}

TEST(BundleRecord, EachPngIconDecodesAtTheSizeItsNameSays) {
    const std::map<std::string, Size> expected{
        {"icons/32x32.png", {32, 32}}, {"icons/128x128.png", {128, 128}}, {"icons/128x128@2x.png", {256, 256}}};
    for (const auto& [path, size] : expected) {
        const std::string bytes = read(kBundle / path);
        ASSERT_FALSE(bytes.empty()) << path << " is not in " << kBundle;
        EXPECT_EQ(decoded_size(bytes), size) << path;
    }
}

// Every image of the icns file is listed with its size, and each decodes at it: the system's
// reader takes the largest it knows (128 px), the icns tools' own reader every one (the 256 and
// 512 px ones are JPEG 2000).
TEST(BundleRecord, TheIcnsFileHoldsEverySizeAndDecodes) {
    const std::string icns = read(kBundle / "icons/icon.icns");
    ASSERT_GE(icns.size(), 8u);
    ASSERT_EQ(icns.substr(0, 4), "icns");
    ASSERT_EQ(big_endian(icns, 4), icns.size());
    std::vector<std::string> types;
    for (std::size_t at = 8; at + 8 <= icns.size();) {
        const std::uint32_t length = big_endian(icns, at + 4);
        ASSERT_GE(length, 8u);
        ASSERT_LE(at + length, icns.size());
        types.push_back(icns.substr(at, 4));
        at += length;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"is32", "s8mk", "il32", "l8mk", "ih32", "h8mk", "it32", "t8mk", "ic08", "ic09"}));
    EXPECT_EQ(decoded_size(icns), (Size{128, 128}));

    test_support::TempFolder folder;
    std::filesystem::copy_file(kBundle / "icons/icon.icns", folder / "icon.icns");
    ASSERT_TRUE(folder.sh("icns2png -x icon.icns")) << "icns2png (icnsutils) could not read the file";
    std::vector<Size> sizes;
    for (int size : {16, 32, 48, 128, 256, 512}) {
        const auto png = folder / ("icon_" + std::to_string(size) + "x" + std::to_string(size) + "x32.png");
        ASSERT_TRUE(std::filesystem::exists(png)) << png;
        EXPECT_EQ(decoded_size(read(png)), (Size{size, size})) << png;
    }
}

// The ico file's images: bitmaps for the small sizes (whose own headers agree with the
// directory), the 256 px one as a PNG that decodes at that size.
TEST(BundleRecord, TheIcoFileHoldsEverySizeAndDecodes) {
    const std::string ico = read(kBundle / "icons/icon.ico");
    ASSERT_GE(ico.size(), 6u);
    ASSERT_EQ(little_endian(ico, 0, 2), 0u);
    ASSERT_EQ(little_endian(ico, 2, 2), 1u);
    const std::uint32_t count = little_endian(ico, 4, 2);
    std::vector<int> widths;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * i;
        ASSERT_LE(entry + 16, ico.size());
        const int width = std::uint8_t(ico[entry]) == 0 ? 256 : std::uint8_t(ico[entry]);
        const int height = std::uint8_t(ico[entry + 1]) == 0 ? 256 : std::uint8_t(ico[entry + 1]);
        const std::uint32_t length = little_endian(ico, entry + 8, 4), offset = little_endian(ico, entry + 12, 4);
        ASSERT_LE(std::size_t(offset) + length, ico.size()) << width;
        const std::string image = ico.substr(offset, length);
        widths.push_back(width);
        if (image.rfind("\x89PNG", 0) == 0) {
            EXPECT_EQ(decoded_size(image), (Size{width, height}));
        } else {
            ASSERT_GE(image.size(), 12u);
            EXPECT_EQ(static_cast<int>(little_endian(image, 4, 4)), width);
            EXPECT_EQ(static_cast<int>(little_endian(image, 8, 4)), 2 * height);  // the colour rows, then the mask's
        }
    }
    EXPECT_EQ(widths, (std::vector<int>{16, 24, 32, 48, 64, 256}));
    EXPECT_EQ(decoded_size(ico).width, 64);
}

TEST(BundleRecord, TheDefaultWindowIconIsThePngIconsDecoded) {
    const Context context = generated_context();
    std::vector<int> widths;
    for (const auto& image : context.default_window_icon.images) {
        widths.push_back(image.width);
        EXPECT_EQ(image.height, image.width);
        ASSERT_EQ(image.rgba.size(), std::size_t(image.width) * std::size_t(image.height) * 4);
        // The mark's orange square fills the middle of the first row below the corner's curve.
        const std::size_t middle = (std::size_t(image.width) * std::size_t(image.height / 8) + std::size_t(image.width / 2)) * 4;
        EXPECT_EQ(std::vector<unsigned char>(image.rgba.begin() + long(middle), image.rgba.begin() + long(middle) + 4),
                  (std::vector<unsigned char>{0xFF, 0x48, 0x00, 0xFF}))
            << image.width;
    }
    EXPECT_EQ(widths, (std::vector<int>{32, 128, 256}));
}

// The web deployment's header file is a file of the table like any other: served as its bytes,
// and none of its headers reaches an answer (every answer carries the host's own).
TEST(DeploymentHeaders, AreServedAsAFileAndNotApplied) {
    const Context context = generated_context();
    if (context.assets.files.empty()) GTEST_SKIP() << "this build embeds no web build";
    const std::string file = read(std::filesystem::path(VANTORELLE_WEB_DIST) / "_headers");
    ASSERT_FALSE(file.empty());
    const auto served = serve_embedded(context, "/_headers");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, "/_headers");
    EXPECT_EQ(served->body, file);

    // The file's own headers, "  Name: value" under a path pattern.
    std::vector<std::pair<std::string, std::string>> listed;
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  ", 0) != 0) continue;
        const auto colon = line.find(": ");
        ASSERT_NE(colon, std::string::npos) << line;
        listed.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
    }
    ASSERT_FALSE(listed.empty());
    for (const std::string path : {"/index.html", "/_headers", "/agent/chat", "/assets/none.js"}) {
        const auto answer = serve_embedded(context, path);
        ASSERT_TRUE(answer.has_value()) << path;
        const auto headers = asset_response_headers(*answer);
        std::map<std::string, std::string> sent(headers.begin(), headers.end());
        EXPECT_EQ(sent.size(), headers.size()) << path;
        EXPECT_EQ(sent.count("Content-Security-Policy"), answer->path == "/index.html" ? 1u : 0u) << path;
        for (const auto& [name, value] : listed) {
            if (sent.count(name) && name == "X-Content-Type-Options") continue;  // the host's own, of the same value
            EXPECT_FALSE(sent.count(name) && sent[name] == value) << path << " was answered with the file's " << name;
        }
    }
    // A file that is not a page gets no policy: the header file would give every path one.
    EXPECT_EQ(asset_response_headers(*served).size(), 2u);
}

}  // namespace
}  // namespace vantorelle::framework
