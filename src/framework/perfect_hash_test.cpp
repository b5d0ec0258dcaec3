/*
 * Exercises the hash construction and then the asset lookup that rests on it. Layouts are built
 * from generated paths at several sizes and checked for distinct slots, repeatable results and
 * refusal of duplicates. Tables made from path and body pairs are then queried with stored paths,
 * near misses and no files at all.
 */
#include "framework/perfect_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/assets.h"
#include "framework/context.h"

namespace vantorelle::framework {
namespace {

// Gives n distinct paths, added in groups of three and then cut to size: n = 7 grows the list from
// 3 to 9 and drops the last two, while n = 1 keeps just /index.html.
std::vector<std::string> many_paths(std::size_t n) {
    std::vector<std::string> paths{"/index.html", "/favicon.ico", "/_headers"};
    for (std::size_t i = 0; paths.size() < n; ++i) {
        paths.push_back("/assets/chunk-" + std::to_string(i) + ".js");
        paths.push_back("/assets/chunk-" + std::to_string(i) + ".js.map");
        paths.push_back("/fonts/f" + std::to_string(i) + ".woff2");
    }
    paths.resize(n);
    return paths;
}

TEST(PerfectHash, EveryKeyHasItsOwnSlot) {
    for (std::size_t n : {1u, 2u, 3u, 7u, 64u, 500u, 5000u}) {
        const auto paths = many_paths(n);
        // The views point into paths, which has to outlive them.
        const std::vector<std::string_view> keys(paths.begin(), paths.end());
        const auto layout = perfect_hash::build(keys);
        ASSERT_TRUE(layout) << n;
        ASSERT_EQ(layout->displacements.size(), perfect_hash::bucket_count(n));
        std::set<std::uint32_t> slots;
        for (std::size_t i = 0; i < n; ++i) {
            const auto slot = perfect_hash::slot_of(keys[i], layout->seed, layout->displacements, n);
            // The lookup must recompute the slot the build recorded, or a table laid out by
            // slot_of_key would be searched in the wrong place.
            EXPECT_EQ(slot, layout->slot_of_key[i]) << keys[i];
            EXPECT_LT(slot, n);
            slots.insert(static_cast<std::uint32_t>(slot));
        }
        EXPECT_EQ(slots.size(), n) << "slots must be a permutation";
    }
}

TEST(PerfectHash, SameKeysSameLayout) {
    const auto paths = many_paths(300);
    const std::vector<std::string_view> keys(paths.begin(), paths.end());
    // Equal results rest on the fixed seed chain and the stable bucket order.
    const auto a = perfect_hash::build(keys);
    const auto b = perfect_hash::build(keys);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->seed, b->seed);
    EXPECT_EQ(a->displacements, b->displacements);
    EXPECT_EQ(a->slot_of_key, b->slot_of_key);
}

TEST(PerfectHash, SeedChangesTheHash) {
    EXPECT_NE(perfect_hash::hash("/index.html", 1), perfect_hash::hash("/index.html", 2));
    EXPECT_NE(perfect_hash::hash("/index.html", 1), perfect_hash::hash("/index.htm", 1));
    // The explicit length keeps the zero byte in the key; a plain literal would end before it and
    // equal the empty key.
    EXPECT_NE(perfect_hash::hash("", 1), perfect_hash::hash(std::string_view("\0", 1), 1));
}

TEST(PerfectHash, DuplicateKeysAreRefused) {
    const std::vector<std::string_view> keys{"/a", "/b", "/a"};
    EXPECT_THROW(perfect_hash::build(keys), std::invalid_argument);
}

TEST(AssetTableFind, FindsEveryFileAndMissesTheRest) {
    const auto paths = many_paths(1000);
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& p : paths) files.emplace_back(p, "body of " + p);
    const OwnedAssetTable owned(files);
    const AssetTable& table = owned.table();
    ASSERT_EQ(table.files.size(), paths.size());
    for (const auto& p : paths) {
        const EmbeddedFile* f = table.find(p);
        ASSERT_NE(f, nullptr) << p;
        EXPECT_EQ(f->path, p);
        EXPECT_EQ(f->size, ("body of " + p).size());
    }
    // Each near miss still hashes to an occupied slot, so these test the comparison in find, which
    // folds no case and trims nothing.
    for (std::string_view miss : {"/index.htm", "/INDEX.html", "/index.html ", "index.html", "//index.html",
                                  "/index.html/", "/assets/chunk-1.JS", "/assets/chunk-99999.js", "", "/"}) {
        EXPECT_EQ(table.find(miss), nullptr) << miss;
    }
}

TEST(AssetTableFind, ExactBytesOnly) {
    const OwnedAssetTable owned(OwnedAssetTable::Files{{"/index.html", "x"}, {"/a b.txt", "y"}, {"/caf\xc3\xa9.txt", "z"}});
    const AssetTable& table = owned.table();
    EXPECT_NE(table.find("/a b.txt"), nullptr);
    // find does not decode percent escapes, so the escaped spelling is a different key.
    EXPECT_EQ(table.find("/a%20b.txt"), nullptr);
    EXPECT_NE(table.find("/caf\xc3\xa9.txt"), nullptr);
    EXPECT_EQ(table.find("/cafe.txt"), nullptr);
    // Twelve bytes: the 11 of /index.html and a zero byte, which counts as part of the path.
    EXPECT_EQ(table.find(std::string_view("/index.html\0", 12)), nullptr);
}

TEST(AssetTableFind, EmptyTable) {
    // Covers both a default-constructed table and one built from no files.
    const AssetTable empty;
    EXPECT_EQ(empty.find("/index.html"), nullptr);
    EXPECT_EQ(empty.find(""), nullptr);
    const OwnedAssetTable owned(OwnedAssetTable::Files{});
    EXPECT_EQ(owned.table().find("/index.html"), nullptr);
}

}  // namespace
}  // namespace vantorelle::framework
