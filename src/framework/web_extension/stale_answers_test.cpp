#include "framework/web_extension/stale_answers.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorelle::framework::web_extension {
namespace {

constexpr std::int64_t kSecond = 1'000'000;

struct Entry {
    AnswerClock clock;
};
struct Waiter {
    std::int64_t since_us = 0;
};

// The extension's view of one page: its answers, the calls waiting for them, and what was given
// up and told, on a clock the test turns.
struct Page {
    std::map<std::uint64_t, Entry> pending;
    std::map<std::uint64_t, Waiter> waiters;
    std::int64_t now = 1000 * kSecond;
    std::int64_t last_delivery = 0;
    int dropped = 0;
    int rejected = 0;

    void ask(std::uint64_t ref, bool ahead) {
        waiters[ref] = Waiter{now};
        if (ahead) pending[ref] = Entry{AnswerClock{now, 0}};
    }
    void piece(std::uint64_t ref) {
        auto [it, fresh] = pending.try_emplace(ref, Entry{AnswerClock{now, 0}});
        it->second.clock.last_piece_us = now;
        last_delivery = now;
    }
    // The page takes a whole answer: it and its waiter are gone.
    void take(std::uint64_t ref) {
        pending.erase(ref);
        waiters.erase(ref);
    }
    void sweep() {
        drop_stale_answers(pending, waiters, now, last_delivery, kAnswerLifetimeUs, [&](Entry&) { ++dropped; },
                           [&](Waiter&) { ++rejected; });
    }
    void wait(std::int64_t seconds) { now += seconds * kSecond; }
};

// A large answer arriving slowly, a piece every 30 s for ten minutes, is never given up: its
// waiter is handed the whole answer at the end.
TEST(StaleAnswers, AnAnswerStillArrivingIsNeverDropped) {
    Page page;
    page.ask(1, true);
    for (int i = 0; i < 20; ++i) {
        page.piece(1);
        page.wait(30);
        page.sweep();
        ASSERT_EQ(page.pending.count(1), 1u) << "dropped " << i * 30 + 30 << " s after its first piece";
        ASSERT_EQ(page.waiters.count(1), 1u);
    }
    EXPECT_EQ(page.dropped, 0);
    EXPECT_EQ(page.rejected, 0);
    page.piece(1);
    page.take(1);
    page.sweep();
    EXPECT_EQ(page.rejected, 0);
}

// What is given up, and whose call is told, by how the answer and the page's other answers went.
TEST(StaleAnswers, WhatStopsComingIsDroppedAndItsCallIsTold) {
    struct Case {
        const char* name;
        bool ahead;           // the page asked before any bytes came, and its array was allocated
        bool asked;           // the page asked at all
        int pieces;           // pieces that came, one a second
        bool others_flowing;  // another answer's pieces keep coming meanwhile
        int wait_s;           // then this long without this answer's pieces
        bool dropped;         // the answer's entry is given up
        bool told;            // its waiting call is told
    };
    const Case cases[] = {
        {"pieces stopped, page waiting", true, true, 3, false, 60, true, true},
        {"pieces stopped a moment ago", true, true, 3, false, 59, false, false},
        {"whole, never taken", false, false, 1, false, 60, true, false},
        {"whole, not taken for a while", false, false, 1, false, 30, false, false},
        {"asked ahead, nothing came", true, true, 0, false, 60, true, true},
        {"asked without an array, nothing came", false, true, 0, false, 60, false, true},
        {"asked ahead, other answers still arriving", true, true, 0, true, 120, false, false},
        {"asked without an array, other answers still arriving", false, true, 0, true, 120, false, false},
        {"begun, then others arrive but it does not", true, true, 2, true, 60, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page page;
        if (c.asked) page.ask(7, c.ahead);
        for (int i = 0; i < c.pieces; ++i) {
            page.wait(1);
            page.piece(7);
        }
        for (int s = 0; s < c.wait_s; ++s) {
            page.wait(1);
            if (c.others_flowing) page.piece(8);
        }
        page.sweep();
        const bool has_entry = c.ahead || c.pieces > 0;
        EXPECT_EQ(page.pending.count(7) == 0 && has_entry, c.dropped);
        EXPECT_EQ(page.waiters.count(7) == 0 && c.asked, c.told);
        EXPECT_EQ(page.rejected, c.told ? 1 : 0);
        // The answer still arriving beside it is untouched.
        if (c.others_flowing) {
            EXPECT_EQ(page.pending.count(8), 1u);
        }
        // Told once: a second sweep finds nothing more.
        page.sweep();
        EXPECT_EQ(page.rejected, c.told ? 1 : 0);
    }
}

// A callback may use the maps: they are settled before the first one runs.
TEST(StaleAnswers, CallbacksSeeTheMapsSettled) {
    std::map<std::uint64_t, Entry> pending{{1, Entry{AnswerClock{0, 1}}}, {2, Entry{AnswerClock{0, 1}}}};
    std::map<std::uint64_t, Waiter> waiters{{1, Waiter{0}}, {3, Waiter{0}}};
    std::vector<std::string> seen;
    drop_stale_answers(
        pending, waiters, 100 * kSecond, 0, kAnswerLifetimeUs,
        [&](Entry&) { seen.push_back("drop " + std::to_string(pending.size()) + "/" + std::to_string(waiters.size())); },
        [&](Waiter&) {
            seen.push_back("tell " + std::to_string(pending.size()) + "/" + std::to_string(waiters.size()));
            waiters[9] = Waiter{100 * kSecond};  // the page asks again from its callback
        });
    EXPECT_EQ(seen, (std::vector<std::string>{"drop 0/0", "drop 0/0", "tell 0/0", "tell 0/1"}));
    EXPECT_EQ(waiters.count(9), 1u);
}

}  // namespace
}  // namespace vantorelle::framework::web_extension
