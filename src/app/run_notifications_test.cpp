/*
 * Checks the parts of the notice path that need no window or notification service: parsing, id
 * validation, text trimming, wording and the unread count. Nearly all of it is table driven, with
 * the input or case name printed on most failures. notify_run itself is not called here; the focus
 * test drives count_unread_notice and take_unread_on_focus in the order the application would, on
 * a Notifier of its own.
 */
#include "app/run_notifications.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

// Repeats a whole unit, so the number of characters is known even when each takes several bytes:
// 121 times U+00E9 is 121 scalars in 242 bytes.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(RunNotices, ParsesTheNotice) {
    // One input covers three rules: a null detail reads as absent, a present title is kept, and
    // the unknown key `extra` does not fail the parse.
    auto ok = parse_raw_notice(json::parse(R"({"kind":"approval-needed","threadId":"t-1","title":"Fix","detail":null,"extra":1})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->kind, NoticeKind::ApprovalNeeded);
    EXPECT_EQ(ok->thread_id, "t-1");
    EXPECT_EQ(ok->title, "Fix");
    EXPECT_FALSE(ok->detail);

    // Each input has a single fault. The differently capitalised kind shows that names are matched
    // exactly, and the last input is valid JSON that is not an object.
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"threadId":"t"})", "missing field `kind`"},
        {R"({"kind":"run-finished"})", "missing field `threadId`"},
        {R"({"kind":"run-done","threadId":"t"})",
         "unknown variant `run-done`, expected one of `approval-needed`, `run-finished`, `run-failed`"},
        {R"({"kind":"Run-Finished","threadId":"t"})", "unknown variant"},
        {R"({"kind":3,"threadId":"t"})", "invalid type: integer `3`, expected a string"},
        {R"({"kind":"run-failed","threadId":7})", "invalid type: integer `7`, expected a string"},
        {R"({"kind":"run-failed","threadId":"t","title":["x"]})", "invalid type: sequence, expected a string"},
        {R"("run-failed")", "expected struct RawNotice"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_raw_notice(json::parse(c.json));
        ASSERT_FALSE(parsed) << c.json;
        // Looks for the expected text inside the error, so a case may give only the part that
        // matters, such as "unknown variant".
        EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
}

// The ids of 128 and 129 letters pin the upper bound from both sides; the others each hold one
// character outside the allowed set, or none at all.
TEST(RunNotices, ThreadIds) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"local-3f2a_B9", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},
        {"a/b", false},          {"a b", false},                {"a.b", false},                 {"é", false},
        {"a\nb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_thread_id(c.id), c.valid) << c.id;
}

TEST(RunNotices, CleansTexts) {
    const std::string ellipsis = "\u2026";
    // The limit cases come in pairs around the edge: 120 characters stay whole, while 121 become
    // 119 plus the ellipsis. The last case adds outer spaces to 121 letters, which shows that
    // trimming happens before counting.
    struct Case {
        std::optional<std::string> text;
        std::size_t limit;
        std::optional<std::string> cleaned;
    } cases[] = {
        {std::nullopt, 120, std::nullopt},
        {"", 120, std::nullopt},
        {"     ", 120, std::nullopt},                             // only spaces: absent
        {" \t\n\u00A0\u3000\u2028 ", 120, std::nullopt},
        {"\u00A0 Fix the build \u3000", 120, "Fix the build"},    // U+00A0 and U+3000 trimmed
        {"a\u00A0b", 120, "a\u00A0b"},                            // inner white space stays
        {std::string(120, 'x'), 120, std::string(120, 'x')},      // exactly the limit: whole
        {std::string(121, 'x'), 120, std::string(119, 'x') + ellipsis},
        {repeat("\u00E9", 121), 120, repeat("\u00E9", 119) + ellipsis},  // counted in scalar values, not bytes
        {repeat("\U0001F600", 201), 200, repeat("\U0001F600", 199) + ellipsis},
        {repeat("\u00E9", 120), 120, repeat("\u00E9", 120)},
        {"  " + std::string(121, 'y') + "  ", 120, std::string(119, 'y') + ellipsis},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_notice_text(c.text, c.limit), c.cleaned) << c.text.value_or("(none)");
}

TEST(RunNotices, Texts) {
    using K = NoticeKind;
    // The detail plays a different part for each kind: it replaces the body of an approval, is
    // ignored for a finished run, and follows the name for a failed one. A missing title becomes
    // "Your task".
    struct Case {
        K kind;
        std::optional<std::string> title, detail;
        NoticeTexts texts;
    } cases[] = {
        {K::ApprovalNeeded, "Fix", "Run npm install", {"Approval needed", "Run npm install"}},
        {K::ApprovalNeeded, "Fix", std::nullopt, {"Approval needed", "Fix is waiting for your approval."}},
        {K::ApprovalNeeded, std::nullopt, std::nullopt, {"Approval needed", "Your task is waiting for your approval."}},
        {K::RunFinished, "Fix", "ignored", {"Run finished", "Fix is done."}},
        {K::RunFinished, std::nullopt, std::nullopt, {"Run finished", "Your task is done."}},
        {K::RunFailed, "Fix", "exit 1", {"Run failed", "Fix: exit 1"}},
        {K::RunFailed, "Fix", std::nullopt, {"Run failed", "Fix failed."}},
        {K::RunFailed, std::nullopt, std::nullopt, {"Run failed", "Your task failed."}},
    };
    for (const auto& c : cases) EXPECT_EQ(notice_texts(c.kind, c.title, c.detail), c.texts);
}

// Each case raises its notices, compares the state, focuses once and compares again. The count and
// the remembered threads are checked apart because they differ on repeats: two notices for t1 give
// a count of 2 but one thread, which still opens.
TEST(RunNotices, FocusCases) {
    struct Case {
        const char* name;
        std::vector<std::string> notices;  // thread ids, in order, while the window is in the background
        std::uint32_t unread;
        std::vector<std::string> remembered;
        bool cleared;
        std::optional<std::string> opened;
    } cases[] = {
        {"nothing", {}, 0, {}, false, std::nullopt},
        {"one notice", {"t1"}, 1, {"t1"}, true, "t1"},
        {"two for one thread", {"t1", "t1"}, 2, {"t1"}, true, "t1"},
        {"two threads", {"t1", "t2", "t1"}, 3, {"t1", "t2"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh notifier for each case, so no count or thread carries over from the case before.
        Notifier n;
        for (const auto& id : c.notices) count_unread_notice(n, id);
        EXPECT_EQ(n.unread, c.unread) << c.name;
        EXPECT_EQ(n.pending_thread_ids, c.remembered) << c.name;
        FocusOutcome focus = take_unread_on_focus(n);
        EXPECT_EQ(focus.had_unread, c.cleared) << c.name;
        EXPECT_EQ(focus.open_thread, c.opened) << c.name;
        EXPECT_EQ(n.unread, 0u) << c.name;
        EXPECT_TRUE(n.pending_thread_ids.empty()) << c.name;
        // A second focus changes nothing; a later single notice opens again.
        EXPECT_FALSE(take_unread_on_focus(n).had_unread) << c.name;
        // Opening t9 requires the list to be empty first; had t1 and t2 stayed behind, there would
        // be three threads and none would open.
        count_unread_notice(n, "t9");
        EXPECT_EQ(take_unread_on_focus(n).open_thread, "t9") << c.name;
    }
}

}  // namespace
}  // namespace vantorelle
