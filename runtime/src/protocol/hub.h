#pragma once
// Event delivery: the live `subscribe` and `watch` streams of this process's page. Runs of this
// process announce their events directly; runs of other processes sharing the store are followed
// through its log: a follower thread polls the store's data version (it changes only when another
// connection commits) every few milliseconds while anything is followed, and reads what is new.
// Each subscription remembers the last seq it delivered, so the two paths never lose or repeat
// an event.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/output.h"
#include "store/store.h"

namespace vantorelle::runtime {

class Hub {
public:
    Hub(Output& out, ProcessIdentity self);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Replays the run's events after `from`, then follows it live. The stream ends with `end` after
    // a lifecycle event that ends a segment (completed, failed, cancelled, expired, interrupted),
    // or at once when the run has ended or waits for an approval and nothing is left to replay.
    void subscribe(int64_t id, const std::string& handle, Store& store, const std::string& run_id, int64_t from);
    // Thread changes: {type "run", run} when a run starts and at each status change (with
    // `include_active` the active run first), {type "thread", thread} when its record changes.
    void watch(int64_t id, const std::string& handle, Store& store, const std::string& thread_id, bool include_active);
    // Ends one stream with `end`; false when no stream has that id.
    bool cancel(int64_t id);
    // Whether a stream with this id is open.
    bool streaming(int64_t id);
    // Ends every stream of a handle with `end`.
    void dispose(const std::string& handle);
    void end_all();

    // Announcements from this process.
    void run_event(Store& store, const std::string& run_id, int64_t seq, const std::string& method, const json& params);
    void run_changed(Store& store, const RunRow& run);
    void thread_changed(Store& store, const ThreadRow& thread);

    // Keeps following a store while this process owns runs in it, so requests other processes
    // write for them (a cancel) are noticed: `on_remote_change` runs on the follower thread after
    // each commit of another process.
    void hold(Store& store);
    void release(Store& store);
    void set_on_remote_change(std::function<void(Store&)> fn);

    void start();
    void stop();

    static constexpr int kPollMs = 5;

private:
    struct RunSub {
        std::string handle;
        Store* store = nullptr;
        std::string run_id;
        int64_t delivered = 0;
    };
    struct WatchSub {
        std::string handle;
        Store* store = nullptr;
        std::string thread_id;
        std::map<std::string, RunStatus> seen;
        json meta;  // {title, pinned, archived} last announced
    };
    struct Followed {
        int holds = 0;
        int64_t version = -1;
    };

    // Writes one event; true when the stream ends with it (or could not take it).
    bool deliver(int64_t id, RunSub& sub, int64_t seq, const std::string& method, const json& params);
    // Delivers what the log holds after `delivered`; true when the stream ended.
    bool pump(int64_t id, RunSub& sub);
    void diff_watch(int64_t id, WatchSub& w);
    void end(int64_t id);
    bool interested(Store* store) const;
    void follow_loop();
    void recover_stale(Store& store);

    Output& m_out;
    ProcessIdentity m_self;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<int64_t, RunSub> m_run_subs;
    std::map<int64_t, WatchSub> m_watches;
    std::map<Store*, Followed> m_followed;
    std::function<void(Store&)> m_on_remote_change;
    bool m_stopping = false;
    std::thread m_thread;
};

// Whether an event ends a subscription's segment.
bool ends_segment(const std::string& method, const json& params);

}  // namespace vantorelle::runtime
