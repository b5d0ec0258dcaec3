#include "app/commands/workspace.h"

#include <gtest/gtest.h>

namespace vantorelle::commands {
namespace {

template <class T>
void expect_error(const Result<T, LocalError>& result, int status, const std::string& message) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status(), status);
    EXPECT_EQ(result.error().message, message);
}

TEST(WorkspaceTransfer, UploadRequestHeadersAndBody) {
    framework::Invocation call;
    call.command = "local_fs_upload";
    auto missing = parse_fs_upload(call);
    expect_error(missing, 400, "x-vantorelle-root is missing");
    call.headers["x-vantorelle-root"] = "%2Fw%2Fa";
    expect_error(parse_fs_upload(call), 400, "x-vantorelle-path is missing");
    call.headers["x-vantorelle-path"] = "%2Fw%2Fa%2Fimg%20one.png";
    expect_error(parse_fs_upload(call), 400, "The upload must be raw bytes");
    call.raw = true;
    auto request = parse_fs_upload(call);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->root, "/w/a");
    EXPECT_EQ(request->path, "/w/a/img one.png");
}

TEST(WorkspaceArgs, ReadersUseTheFrameworkMessages) {
    framework::Invocation call;
    call.command = "local_fs_tree";
    call.args = json{{"root", "/w"}, {"path", "/w/a"}, {"depth", 300}};
    auto refused = parse_fs_tree(call);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("`depth`"), std::string::npos) << refused.error();
    call.args = json{{"root", "/w"}, {"path", "/w/a"}, {"depth", nullptr}, {"cursor", "5000"}};
    auto tree = parse_fs_tree(call);
    ASSERT_TRUE(tree.ok());
    EXPECT_FALSE(tree->depth);
    EXPECT_EQ(tree->cursor, "5000");

    call.command = "local_fs_rename";
    call.args = json{{"root", "/w"}, {"from", "/w/a"}, {"to", "/w/b"}, {"overwrite", nullptr}};
    auto rename = parse_fs_rename(call);
    ASSERT_TRUE(rename.ok());
    EXPECT_FALSE(rename->overwrite);
    call.command = "local_fs_write";
    call.args = json{{"root", "/w"}, {"path", "/w/a"}};
    EXPECT_FALSE(parse_fs_write(call).ok());
}

}  // namespace
}  // namespace vantorelle::commands
