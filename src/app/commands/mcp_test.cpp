#include <string>

#include <gtest/gtest.h>

#include "app/commands/command_test_support.h"
#include "base/json.h"

namespace vantorelle::commands {
namespace {

using test_support::call_command;

// The page tells the failures apart by their "kind" and reads them as the records they are:
// the answer keeps their declared member order, "current" included.
TEST(McpConfigCommands, RejectionsKeepTheRecordsMemberOrder) {
    const auto folder = test_support::link_test_folder("mcp-order");
    const std::string file = (folder / ".vantorelle" / "mcp.json").string();
    const json write = {{"folder", folder.string()}, {"text", "{}"}, {"revision", ""}};

    auto created = call_command("local_mcp_config_write", write);
    ASSERT_EQ(created.kind, framework::Answer::Kind::Resolve) << created.body;
    const ordered_json shown = ordered_json::parse(created.body);
    const std::string revision = shown["revision"];
    EXPECT_EQ(created.body, dump_json(ordered_json{{"path", file}, {"exists", true}, {"text", "{}"}, {"revision", revision}}));

    // The empty revision again: the file exists now.
    auto conflict = call_command("local_mcp_config_write", write);
    EXPECT_EQ(conflict.kind, framework::Answer::Kind::Reject);
    EXPECT_EQ(conflict.body, R"({"kind":"conflict","current":{"path":")" + file +
                                 R"(","exists":true,"text":"{}","revision":")" + revision + R"("}})");

    auto invalid = call_command("local_mcp_config_write", {{"folder", folder.string()}, {"text", "[]"}, {"revision", revision}});
    EXPECT_EQ(invalid.kind, framework::Answer::Kind::Reject);
    EXPECT_EQ(invalid.body, R"({"kind":"invalid","message":"The file must be a JSON object, e.g. { \"mcpServers\": {} }."})");

    auto unknown = call_command("local_mcp_config_read", {{"folder", (folder / "..").string() + "/not-linked"}});
    EXPECT_EQ(unknown.kind, framework::Answer::Kind::Reject);
    EXPECT_EQ(unknown.body, R"({"kind":"invalid","message":"Unknown folder"})");
}

}  // namespace
}  // namespace vantorelle::commands
