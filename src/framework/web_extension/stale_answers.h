#pragma once
// When the web process extension gives up the bytes of an answer the page is owed, and the
// page's call waiting for them. Kept free of dependencies: the extension includes it.
//
// An answer is given up only once it has stopped coming: one whose last piece came within the
// lifetime is kept however long it has been arriving (a large answer on a busy machine takes
// minutes), and one that is whole but not taken is kept for the lifetime after its last piece.
// An answer of which nothing has come yet (the page asked first) is kept while the page's other
// answers are still arriving, since the host sends them one after another. Every call waiting
// for an answer that is given up is told so: it never waits for bytes that will not come.

#include <cstdint>
#include <utility>
#include <vector>

namespace vantorelle::framework::web_extension {

// Bytes the page has not taken, or whose pieces stopped coming, this long are given up.
inline constexpr std::int64_t kAnswerLifetimeUs = 60'000'000;

// One answer's progress, in microseconds of the monotonic clock.
struct AnswerClock {
    std::int64_t since_us = 0;       // when the extension first heard of it (its bytes, or the page's ask)
    std::int64_t last_piece_us = 0;  // when its latest bytes came; 0 before any

    // `last_delivery_us`: when the latest bytes of any of the page's answers came (0: none yet).
    bool stale(std::int64_t now_us, std::int64_t last_delivery_us, std::int64_t lifetime_us) const {
        if (last_piece_us > 0) return now_us - last_piece_us >= lifetime_us;
        return now_us - since_us >= lifetime_us && now_us - last_delivery_us >= lifetime_us;
    }
};

// Gives up the stale answers of `pending` (reference → an entry with a `clock`) and tells the
// calls of `waiters` (reference → a waiter with a `since_us`) waiting for them; a waiter whose
// answer has not begun is measured from its own ask. Both maps are settled before any callback
// runs, so a callback may use them: `drop(entry)` lets an answer's bytes go, `reject(waiter)`
// tells a waiting call that its bytes will not come.
template <class PendingMap, class WaiterMap, class Drop, class Reject>
void drop_stale_answers(PendingMap& pending, WaiterMap& waiters, std::int64_t now_us, std::int64_t last_delivery_us,
                        std::int64_t lifetime_us, Drop&& drop, Reject&& reject) {
    std::vector<typename PendingMap::mapped_type> dropped;
    std::vector<typename WaiterMap::mapped_type> told;
    for (auto it = pending.begin(); it != pending.end();) {
        if (!it->second.clock.stale(now_us, last_delivery_us, lifetime_us)) {
            ++it;
            continue;
        }
        if (auto waiter = waiters.find(it->first); waiter != waiters.end()) {
            told.push_back(std::move(waiter->second));
            waiters.erase(waiter);
        }
        dropped.push_back(std::move(it->second));
        it = pending.erase(it);
    }
    for (auto it = waiters.begin(); it != waiters.end();) {
        const AnswerClock asked{it->second.since_us, 0};
        if (pending.count(it->first) || !asked.stale(now_us, last_delivery_us, lifetime_us)) {
            ++it;
            continue;
        }
        told.push_back(std::move(it->second));
        it = waiters.erase(it);
    }
    for (auto& entry : dropped) drop(entry);
    for (auto& waiter : told) reject(waiter);
}

}  // namespace vantorelle::framework::web_extension
