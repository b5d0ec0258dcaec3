/*
 * Writes run events and thread changes as "event" lines and closes a stream with an "end" line.
 * Two sources feed the same streams: announcements made in this process (run_event, run_changed,
 * thread_changed) and a follower thread that polls the stores in use. Both work under m_mutex on
 * the state kept per stream (last seq delivered, run statuses seen, last thread meta), so
 * whichever comes first advances it and the other finds nothing new. Stores are kept as plain
 * pointers and compared by address, so a store must outlive its streams and holds.
 */
#include "protocol/hub.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/crash_handler.h"
#include "protocol/records.h"

namespace vantorelle::runtime {

namespace {

// Checking for dead owners queries every subscribed run, so it runs at most once a second, about
// one poll in 200 at kPollMs = 5.
constexpr auto kRecoverEvery = std::chrono::seconds(1);
// watch and diff_watch must read the same number of runs: if the diff looked further back than the
// first reading, old runs missing from `seen` would be announced as new.
constexpr int64_t kWatchedRuns = 20;

// diff_watch compares only these three fields, so the follower does not announce a thread for a
// change to anything else in its record.
json meta_of(const ThreadRow& t) { return {{"title", t.title}, {"pinned", t.pinned}, {"archived", t.archived}}; }

json watch_item(const RunRow& run) { return {{"type", "run"}, {"run", run_info(run)}}; }

}  // namespace

// A missing or empty namespace means the run's own level. With {"namespace": ["a"], "data":
// {"event": "completed"}} the result is false, because a nested part finishing does not finish the
// run. Params of an unexpected shape give false as well, which keeps the stream open.
bool ends_segment(const std::string& method, const json& params) {
    if (method != "lifecycle" || !params.is_object()) return false;
    const json& ns = params.contains("namespace") ? params["namespace"] : json();
    if (ns.is_array() && !ns.empty()) return false;
    const json& data = params.contains("data") ? params["data"] : json();
    if (!data.is_object() || !data.contains("event") || !data["event"].is_string()) return false;
    auto status = parse_run_status(data["event"].get<std::string>());
    return status && (*status == RunStatus::Interrupted || is_terminal(*status));
}

Hub::Hub(Output& out, ProcessIdentity self) : m_out(out), m_self(std::move(self)) {}

// The thread uses the members, and destroying a std::thread that is still joinable terminates the
// process, so it is joined first.
Hub::~Hub() { stop(); }

void Hub::start() {
    std::lock_guard lock(m_mutex);
    // A second start is a no-op while a thread exists. Clearing m_stopping below lets the hub
    // start again after a stop.
    if (m_thread.joinable()) return;
    m_stopping = false;
    m_thread = std::thread([this] {
        platform::prepare_thread_for_crashes();
        follow_loop();
    });
}

void Hub::stop() {
    {
        // The flag is set under the mutex, so the follower cannot test it and then go to sleep
        // past the notification.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
    // The join is made without the mutex, which the follower needs to leave its loop. The id check
    // covers a call from the follower itself, such as from the remote-change callback, where a
    // thread would be joining itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void Hub::set_on_remote_change(std::function<void(Store&)> fn) {
    std::lock_guard lock(m_mutex);
    m_on_remote_change = std::move(fn);
}

// Needs m_mutex. `delivered` moves before the write, so an event the output refused is not tried
// again. The "end" line and the removal of the entry are left to the caller.
bool Hub::deliver(int64_t id, RunSub& sub, int64_t seq, const std::string& method, const json& params) {
    sub.delivered = seq;
    if (!m_out.line({{"t", "event"}, {"id", id}, {"event", envelope(seq, method, params)}})) return true;
    return ends_segment(method, params);
}

bool Hub::pump(int64_t id, RunSub& sub) {
    bool ended = false;
    // The callback's false stops the read. With `delivered` at 7 and a segment ending at 9, events
    // 8 and 9 are written and 10 is not.
    sub.store->for_each_event(sub.run_id, sub.delivered, [&](const StoredEvent& e) {
        ended = deliver(id, sub, e.seq, e.method, e.params);
        return !ended && !m_out.broken();
    });
    return ended;
}

void Hub::end(int64_t id) { m_out.line({{"t", "end"}, {"id", id}}); }

void Hub::subscribe(int64_t id, const std::string& handle, Store& store, const std::string& run_id, int64_t from) {
    // The mutex is held from the replay until the entry is stored. An event announced meanwhile
    // waits in run_event, then is skipped if the replay had it or delivered if not.
    std::unique_lock lock(m_mutex);
    RunSub sub{handle, &store, run_id, from};
    if (pump(id, sub)) return end(id);
    auto row = store.run(run_id);
    // Nothing more will come: the run has ended, or it waits for an approval (its segment ended
    // before `from`); a `respond` starts a new segment, which a new subscription follows. The end
    // and its events were written together, possibly after the replay above: what was written by
    // then is read once more, so the stream never ends short of them.
    if (!row || row->status == RunStatus::Interrupted || is_terminal(row->status)) {
        pump(id, sub);
        return end(id);
    }
    // The id must be free, since emplace leaves an existing entry as it is.
    m_run_subs.emplace(id, std::move(sub));
    // An existing entry keeps its holds and version. A new one starts at version -1, so a first
    // poll returning any other number counts as a change.
    m_followed.try_emplace(&store);
    lock.unlock();
    m_cv.notify_all();
}

void Hub::watch(int64_t id, const std::string& handle, Store& store, const std::string& thread_id,
                bool include_active) {
    auto thread = store.thread(thread_id);
    std::unique_lock lock(m_mutex);
    // For an unknown thread the meta is null, so diff_watch announces the thread once it appears.
    WatchSub w{handle, &store, thread_id, {}, thread ? meta_of(*thread) : json()};
    // Current statuses are recorded without being announced: only what differs from them later is
    // sent.
    for (const RunRow& r : store.runs(thread_id, kWatchedRuns)) w.seen[r.id] = r.status;
    if (include_active)
        if (auto active = store.active_run(thread_id))
            m_out.line({{"t", "event"}, {"id", id}, {"event", watch_item(*active)}});
    m_watches.emplace(id, std::move(w));
    m_followed.try_emplace(&store);
    lock.unlock();
    m_cv.notify_all();
}

bool Hub::streaming(int64_t id) {
    std::lock_guard lock(m_mutex);
    return m_run_subs.contains(id) || m_watches.contains(id);
}

bool Hub::cancel(int64_t id) {
    std::lock_guard lock(m_mutex);
    // Removal and "end" happen under one lock, so no event can follow the "end" of its stream.
    if (m_run_subs.erase(id) == 0 && m_watches.erase(id) == 0) return false;
    end(id);
    return true;
}

void Hub::dispose(const std::string& handle) {
    std::lock_guard lock(m_mutex);
    // Subscriptions and watches alike: those of the handle end and are forgotten.
    auto drop = [&](auto& followers) {
        for (auto it = followers.begin(); it != followers.end();) {
            if (it->second.handle != handle) {
                ++it;
                continue;
            }
            end(it->first);
            it = followers.erase(it);
        }
    };
    drop(m_run_subs);
    drop(m_watches);
}

void Hub::end_all() {
    std::lock_guard lock(m_mutex);
    for (auto& [id, sub] : m_run_subs) end(id);
    for (auto& [id, w] : m_watches) end(id);
    m_run_subs.clear();
    m_watches.clear();
}

void Hub::run_event(Store& store, const std::string& run_id, int64_t seq, const std::string& method,
                    const json& params) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_run_subs.begin(); it != m_run_subs.end();) {
        RunSub& sub = it->second;
        bool ended = false;
        // With `delivered` at 4, seq 4 is skipped, seq 5 is written directly, and seq 7 makes pump
        // read the log from 5 on.
        if (sub.store == &store && sub.run_id == run_id && seq > sub.delivered) {
            // In order or caught up from the log: a subscription never skips an event.
            ended = seq == sub.delivered + 1 ? deliver(it->first, sub, seq, method, params) : pump(it->first, sub);
        }
        if (!ended) {
            ++it;
            continue;
        }
        end(it->first);
        it = m_run_subs.erase(it);
    }
}

void Hub::run_changed(Store& store, const RunRow& run) {
    std::lock_guard lock(m_mutex);
    for (auto& [id, w] : m_watches) {
        if (w.store != &store || w.thread_id != run.thread_id) continue;
        auto seen = w.seen.find(run.id);
        // The status may already have been announced by the follower. Recording it below keeps the
        // follower from repeating it in turn.
        if (seen != w.seen.end() && seen->second == run.status) continue;
        w.seen[run.id] = run.status;
        m_out.line({{"t", "event"}, {"id", id}, {"event", watch_item(run)}});
    }
}

void Hub::thread_changed(Store& store, const ThreadRow& thread) {
    std::lock_guard lock(m_mutex);
    for (auto& [id, w] : m_watches) {
        if (w.store != &store || w.thread_id != thread.id) continue;
        // Storing the meta keeps diff_watch from announcing the same change again.
        w.meta = meta_of(thread);
        m_out.line({{"t", "event"}, {"id", id}, {"event", {{"type", "thread"}, {"thread", thread_info(store, thread)}}}});
    }
}

void Hub::diff_watch(int64_t id, WatchSub& w) {
    // Only the latest status is visible here: a run that went from queued through running to
    // completed between two readings gives one item.
    for (const RunRow& r : w.store->runs(w.thread_id, kWatchedRuns)) {
        auto seen = w.seen.find(r.id);
        if (seen != w.seen.end() && seen->second == r.status) continue;
        w.seen[r.id] = r.status;
        m_out.line({{"t", "event"}, {"id", id}, {"event", watch_item(r)}});
    }
    auto thread = w.store->thread(w.thread_id);
    if (!thread) return;
    json meta = meta_of(*thread);
    if (meta == w.meta) return;
    w.meta = meta;
    m_out.line({{"t", "event"}, {"id", id}, {"event", {{"type", "thread"}, {"thread", thread_info(*w.store, *thread)}}}});
}

void Hub::hold(Store& store) {
    {
        std::lock_guard lock(m_mutex);
        // Holds are counted, so each needs its own release. The notification wakes a follower that
        // sleeps because it had nothing to follow.
        ++m_followed[&store].holds;
    }
    m_cv.notify_all();
}

void Hub::release(Store& store) {
    std::lock_guard lock(m_mutex);
    auto it = m_followed.find(&store);
    // No wake-up is needed: the follower asks interested() again on its next turn.
    if (it != m_followed.end() && it->second.holds > 0) --it->second.holds;
}

// Needs m_mutex. An entry in m_followed is not enough, as entries stay after their last stream or
// hold is gone.
bool Hub::interested(Store* store) const {
    auto f = m_followed.find(store);
    if (f != m_followed.end() && f->second.holds > 0) return true;
    for (auto& [id, sub] : m_run_subs)
        if (sub.store == store) return true;
    for (auto& [id, w] : m_watches)
        if (w.store == store) return true;
    return false;
}

void Hub::recover_stale(Store& store) {
    // A followed run whose owner died would never end: it is failed as the next open would.
    std::vector<std::string> runs;
    {
        // Only the run ids are copied under the lock, so the store queries and the recovery below
        // do not block announcements.
        std::lock_guard lock(m_mutex);
        for (auto& [id, sub] : m_run_subs)
            if (sub.store == &store) runs.push_back(sub.run_id);
    }
    bool stale = false;
    for (const std::string& id : runs) {
        auto row = store.run(id);
        if (!row || (row->status != RunStatus::Queued && row->status != RunStatus::Running)) continue;
        if (row->owner == m_self) continue;
        // The start value goes with the pid because a pid can be reused by a later process.
        if (!ProcessIdentity::alive(row->owner.pid, row->owner.start)) stale = true;
    }
    if (!stale) return;
    ProcessIdentity self = m_self;
    store.recover([&](int64_t pid, const std::string& start) {
        if (pid == self.pid && start == self.start) return true;
        return ProcessIdentity::alive(pid, start);
    });
}

void Hub::follow_loop() {
    auto last_recover = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    for (;;) {
        // The pointers are copied because the lock is released inside the loop below and
        // m_followed may change meanwhile.
        std::vector<Store*> stores;
        for (auto& [store, f] : m_followed)
            if (interested(store)) stores.push_back(store);
        if (m_stopping) return;
        if (stores.empty()) {
            // No predicate is needed: after any wake-up, even a spurious one, the stores and
            // m_stopping are examined afresh.
            m_cv.wait(lock);
            continue;
        }
        m_cv.wait_for(lock, std::chrono::milliseconds(kPollMs));
        if (m_stopping) return;
        bool recover_now = std::chrono::steady_clock::now() - last_recover >= kRecoverEvery;
        if (recover_now) last_recover = std::chrono::steady_clock::now();
        for (Store* store : stores) {
            lock.unlock();
            bool changed = false;
            try {
                // The version is read before the log. A commit landing between the two is perhaps
                // read already, and at worst causes one more reading next turn; the other order
                // could miss it.
                int64_t version = store->data_version();
                if (recover_now) recover_stale(*store);
                lock.lock();
                auto& f = m_followed[store];
                // Our own recovery writes do not change our data version: they are read at once.
                changed = version != f.version || recover_now;
                f.version = version;
                if (changed) {
                    for (auto it = m_run_subs.begin(); it != m_run_subs.end();) {
                        if (it->second.store != store || !pump(it->first, it->second)) {
                            ++it;
                            continue;
                        }
                        end(it->first);
                        it = m_run_subs.erase(it);
                    }
                    for (auto& [id, w] : m_watches)
                        if (w.store == store) diff_watch(id, w);
                }
            } catch (const std::exception& e) {
                // A busy or broken store is tried again at the next turn.
                std::fprintf(stderr, "following the store: %s\n", e.what());
                // The exception may come before or after the lock was taken again, and the next
                // turn expects it held.
                if (!lock.owns_lock()) lock.lock();
                continue;
            }
            // The callback is copied under the lock and run without it, so it may call back into
            // the hub, whose mutex is not recursive. As `changed` is also set on recovery turns,
            // it runs then too, even without a foreign commit.
            auto on_change = m_on_remote_change;
            if (changed && on_change) {
                lock.unlock();
                try {
                    on_change(*store);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "following the store: %s\n", e.what());
                }
                lock.lock();
            }
        }
    }
}

}  // namespace vantorelle::runtime
