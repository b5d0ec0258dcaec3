// The conversation a model is given: trimmed to its budget, oldest tool outputs first.

#include "agent/context.h"

#include <gtest/gtest.h>

using namespace vantorelle::runtime;
using vantorelle::json;

namespace {

json msg(const char* role, std::string content) { return {{"role", role}, {"content", std::move(content)}}; }

json conversation() {
    std::string big(4000, 'o');  // about a thousand tokens
    return json::array({msg("system", "sys"), msg("user", "first"), msg("assistant", "a1"), msg("tool", big),
                        msg("user", "second"), msg("assistant", "a2"), msg("tool", big), msg("user", "third")});
}

TEST(TrimToBudget, OldestToolOutputsGoFirstThenOldestTurns) {
    struct Case {
        int64_t budget;
        int outputs_left;   // tool messages still holding their text
        bool turns_dropped;  // a note stands for left-out turns
    } cases[] = {{100000, 2, false}, {1500, 1, false}, {200, 0, false}, {30, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        json m = conversation();
        trim_to_budget(m, c.budget);
        int left = 0;
        bool note = false;
        for (const json& x : m) {
            if (x["role"] == "tool" && x["content"].get<std::string>().size() == 4000) ++left;
            if (x["role"] == "user" && x["content"].get<std::string>().find("left out to fit") != std::string::npos) note = true;
        }
        EXPECT_EQ(left, c.outputs_left);
        EXPECT_EQ(note, c.turns_dropped);
        EXPECT_EQ(m.front()["role"], "system");
        EXPECT_EQ(m.back()["content"], "third") << "the last user message always stays";
        for (size_t i = 1; i < m.size(); ++i) {
            if (m[i]["role"] == "tool") {
                EXPECT_NE(m[i - 1]["role"], "user") << "a tool result without its call";
            }
        }
    }
}

TEST(TokenBudget, ComesFromTheModelsMetadata) {
    struct Case {
        json metadata;
        int64_t budget;
    } cases[] = {{json::object(), 100000},
                 {{{"maxPromptTokens", 5000}}, 5000},
                 {{{"contextLength", 10000}, {"maxTokens", 1000}}, 8000},
                 {{{"contextLength", 10000}, {"maxTokens", 4000}}, 6000}};
    for (const Case& c : cases) {
        ModelChoice m;
        m.metadata = c.metadata;
        EXPECT_EQ(token_budget(m), c.budget) << c.metadata.dump();
    }
}

}  // namespace
