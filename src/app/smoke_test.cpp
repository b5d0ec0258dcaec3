/*
 * Checks two pure decisions of smoke-test mode: what a page report turns into, and which command
 * lines select the mode. Both run over tables, without a window or a process exit.
 */
#include "app/smoke.h"

#include "app/app.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

// "object" is what `typeof` gives for a configuration that arrived. The `e2e:` prefix is
// case-sensitive and needs its colon: "e2e:" passes with an empty payload, while "e2e" fails like
// other text.
TEST(SmokeOutcome, ReportsMapToLinesStreamsAndExitCodes) {
    struct Case {
        const char* kind;
        bool to_stderr;
        const char* line;
        int code;
    };
    const Case cases[] = {
        {"object", false, "VANTORELLE_SMOKE_OK 1.0.0 linux-x64", 0},
        {"e2e:", false, "VANTORELLE_E2E ", 0},
        {"e2e:{\"a\":1}", false, "VANTORELLE_E2E {\"a\":1}", 0},
        {"E2E:x", true, "VANTORELLE_SMOKE_FAILED config E2E:x", 1},
        {"e2e", true, "VANTORELLE_SMOKE_FAILED config e2e", 1},
        {"undefined", true, "VANTORELLE_SMOKE_FAILED config undefined", 1},
        {"error: boom", true, "VANTORELLE_SMOKE_FAILED config error: boom", 1},
        {"", true, "VANTORELLE_SMOKE_FAILED config ", 1},
    };
    for (const auto& c : cases) {
        auto out = smoke_outcome(c.kind, "1.0.0", "linux", "x64");
        EXPECT_EQ(out.to_stderr, c.to_stderr) << c.kind;
        EXPECT_EQ(out.line, c.line);
        EXPECT_EQ(out.exit_code, c.code) << c.kind;
    }
}

// The flag counts at any position, even the first, but only as a whole argument.
TEST(SmokeFlag, OnlyTheExactArgumentSelectsTheMode) {
    struct Case {
        std::vector<const char*> argv;
        bool smoke;
    };
    const Case cases[] = {
        {{"vantorelle", "--smoke-test"}, true},
        {{"vantorelle", "--smoke-test", "x"}, true},
        {{"vantorelle", "a", "--smoke-test", "b"}, true},
        {{"--smoke-test"}, true},
        {{"vantorelle"}, false},
        {{"vantorelle", "--Smoke-Test"}, false},
        {{"vantorelle", "--smoke-test=1"}, false},
        {{"vantorelle", "-smoke-test"}, false},
        {{"vantorelle", "--smoke-test "}, false},
        {{"vantorelle", "\xff--smoke-test"}, false},
    };
    // The array has no closing null pointer, so the count must bound the search.
    for (const auto& c : cases)
        EXPECT_EQ(has_smoke_test_flag(static_cast<int>(c.argv.size()), c.argv.data()), c.smoke) << c.argv.back();
}

}  // namespace
}  // namespace vantorelle
