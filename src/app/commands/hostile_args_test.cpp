// Arguments no page of ours sends, sent as a page script could: every call is answered with a
// clear refusal and the host goes on.

#include "app/commands/command_test_support.h"
#include "base/nested_json.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorelle::commands {
namespace {

using test_support::call_command;
using test_support::call_command_text;

using vantorelle::test_support::nested_text;
using vantorelle::test_support::nested_value;

constexpr std::size_t kMillion = 1000000;

struct DeepCall {
    std::string command;
    std::string args;  // JSON text, DEEP standing for the nested arrays
};

const DeepCall kDeepCalls[] = {
    // Read on the main thread.
    {"notify_run", R"({"notice":DEEP})"},
    // Read on the asynchronous runtime's threads.
    {"api_fetch", R"({"id":"f1","request":DEEP,"onBody":"__CHANNEL__:1"})"},
    {"local_terminal_open",
     R"({"root":"/w","name":null,"cwd":null,"cols":80,"rows":24,"viewId":"v1","onOutput":"__CHANNEL__:2","body":DEEP})"},
};

std::string with_deep(std::string args, const std::string& deep) {
    return args.replace(args.find("DEEP"), 4, deep);
}

TEST(HostileArgs, ArgumentsAMillionLevelsDeepAreRefusedClearly) {
    const std::string deep = nested_text(kMillion);
    for (const auto& c : kDeepCalls) {
        auto answer = call_command_text(c.command, with_deep(c.args, deep));
        EXPECT_EQ(answer.kind, framework::Answer::Kind::Reject) << c.command;
        EXPECT_EQ(answer.body,
                  dump_json(json("invalid args for command `" + c.command + "`: the arguments are nested too deeply")))
            << c.command;
    }
    // The host is still there and answers the next call.
    auto answer = call_command_text("notify_run", R"({"notice":5})");
    EXPECT_EQ(answer.kind, framework::Answer::Kind::Reject);
    EXPECT_NE(answer.body.find("notice"), std::string::npos) << answer.body;
}

TEST(HostileArgs, AValueTooDeepToCopyIsRefusedByItsReader) {
    // However the arguments came to be, the readers that copy a JSON value look at its depth first.
    struct Case {
        std::string command;
        std::string key;
        json args;
    };
    Case cases[] = {
        {"notify_run", "notice", json::object()},
        {"api_fetch", "request", json{{"id", "f2"}, {"onBody", "__CHANNEL__:3"}}},
    };
    for (auto& c : cases) {
        c.args[c.key] = nested_value(kMillion);
        auto answer = call_command(c.command, std::move(c.args));
        EXPECT_EQ(answer.kind, framework::Answer::Kind::Reject) << c.command;
        EXPECT_EQ(answer.body,
                  dump_json(json("invalid args `" + c.key + "` for command `" + c.command + "`: nested too deeply")))
            << c.command;
    }
}

}  // namespace
}  // namespace vantorelle::commands
