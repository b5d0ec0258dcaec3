#include "app/commands/workspace.h"
#include "base/patience.h"

#include <fstream>
#include <future>
#include <stdexcept>

#include "app/commands/command_test_support.h"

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
    call.headers_too_large = true;
    expect_error(parse_fs_upload(call), 400, "The upload's headers are too large");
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

namespace vantorelle::commands {
namespace {

TEST(FileCommands, ABodyThatThrowsIsAnsweredWithTheLocalError) {
    const auto folder = test_support::link_test_folder("throwing");
    workspace::ReadArgs args;
    args.root = folder.string();
    args.path = (folder / "a.txt").string();
    auto answered = std::make_shared<std::promise<framework::Answer>>();
    framework::Invocation call;
    call.responder = framework::make_responder([answered](framework::Answer a) { answered->set_value(std::move(a)); });
    file_command(call, args, [](const std::filesystem::path&, const workspace::ReadArgs&) -> Result<json, LocalError> {
        throw std::runtime_error("the disk caught fire");
    });
    auto future = answered->get_future();
    ASSERT_EQ(future.wait_for(vantorelle::test_support::kPatience), std::future_status::ready);
    const framework::Answer answer = future.get();
    EXPECT_EQ(answer.kind, framework::Answer::Kind::Reject);
    EXPECT_EQ(answer.body, R"({"code":"bad_request","message":"The operation failed: the disk caught fire","status":400})");
}

TEST(FileCommands, ThroughTheDispatcherArgumentsRootAndBodyAnswerInTurn) {
    const auto folder = test_support::link_test_folder("dispatch");
    std::ofstream(folder / "note.txt") << "hello";
    struct Case {
        const char* name;
        json args;
        framework::Answer::Kind kind;
        std::string body_part;
    };
    const Case cases[] = {
        {"missing argument", json{{"root", folder.string()}}, framework::Answer::Kind::Reject,
         "invalid args `path` for command `local_fs_read`: missing required key path"},
        {"unlinked root", json{{"root", "/"}, {"path", "/etc/passwd"}}, framework::Answer::Kind::Reject, "outside_root"},
        {"read", json{{"root", folder.string()}, {"path", (folder / "note.txt").string()}}, framework::Answer::Kind::Resolve,
         R"("text":"hello")"},
    };
    for (const auto& c : cases) {
        const framework::Answer answer = test_support::call_command("local_fs_read", c.args);
        EXPECT_EQ(answer.kind, c.kind) << c.name << ": " << answer.body;
        EXPECT_NE(answer.body.find(c.body_part), std::string::npos) << c.name << ": " << answer.body;
    }
}

}  // namespace
}  // namespace vantorelle::commands
