/*
 * Pins the command table's size, its split by kind and its exact-name lookup, so that adding,
 * removing or re-kinding a command needs a matching change here.
 */
#include "app/commands/registry.h"

#include <gtest/gtest.h>
#include <set>

namespace vantorelle::commands {
namespace {

TEST(CommandTable, HasTheFortyTwoCommandsWithTheirKinds) {
    auto table = command_table();
    ASSERT_EQ(table.size(), 42u);
    std::set<std::string_view> names;
    int inline_count = 0, sync_count = 0, async_count = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        EXPECT_GE(c.name.size(), 8u);
        EXPECT_LE(c.name.size(), 25u);
        (c.kind == CommandKind::Inline ? inline_count : c.kind == CommandKind::Sync ? sync_count : async_count)++;
    }
    // The set drops duplicates, so 42 names from 42 entries means none repeats; the kinds add up
    // to the same total, 9 + 15 + 18 = 42.
    EXPECT_EQ(names.size(), 42u);
    EXPECT_EQ(inline_count, 9);
    EXPECT_EQ(sync_count, 15);
    EXPECT_EQ(async_count, 18);
}

TEST(CommandTable, MatchesWholeCaseSensitiveNames) {
    // Compares addresses: the lookup must return the table's own entry, not an equal copy.
    for (const auto& c : command_table()) EXPECT_EQ(find_command(c.name), &c);
    for (const char* name : {"Auth_state", "auth_state ", " auth_state", "auth_stat", "auth_statex", "AUTH_STATE",
                             "", "x", "local_fs_", "local_terminal_resize_x", "plugin:event|listen"})
        EXPECT_EQ(find_command(name), nullptr) << name;
}

}  // namespace
}  // namespace vantorelle::commands
