#pragma once
// The line protocol server: reads requests from the input, answers on the output, runs agent runs
// on threads of their own and streams their events to subscribers.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "agent_loop.h"
#include "store.h"

namespace vantorelle::runtime {

// Writes one JSON object per line; lines from different threads never interleave.
class Output {
public:
    explicit Output(int fd) : m_fd(fd) {}
    void line(const json& value);
    bool broken() const { return m_broken.load(); }

private:
    std::mutex m_mutex;
    int m_fd;
    std::atomic<bool> m_broken{false};
};

struct ServerOptions {
    std::string gateway_url;  // VANTORELLE_GATEWAY_URL
    bool test_models = false; // VANTORELLE_RUNTIME_TEST_MODELS=1
    int64_t token_timeout_ms = 60000;
};

class Server final : public RunEvents {
public:
    Server(Output& out, ServerOptions options);
    ~Server() override;

    void handle_line(const std::string& line);
    // Cancels every run, waits for their threads, closes the streams.
    void shutdown();
    // Marks this process's active runs failed at once (the parent is gone; no waiting).
    void abandon_runs();

    // RunEvents
    void emit(const RunRow& run, const std::string& method, json data) override;
    void set_status(const RunRow& run, const std::string& status) override;
    void finish(const RunRow& run, const std::string& status, const std::optional<RtError>& error) override;

private:
    struct Handle {
        std::string id;
        std::string cwd;
        std::string gateway_url;
        Store* store = nullptr;
    };
    struct Subscription {
        std::string handle;
        bool watch = false;
        std::string key;  // run id, or thread id for watches
    };
    struct ActiveRun {
        std::shared_ptr<RunControl> control;
        std::thread thread;
        Store* store = nullptr;
    };

    void answer_result(const json& id, json value);
    void answer_end(const json& id);
    void answer_error(const json& id, const RtError& error);

    void on_open(const json& msg);
    void on_call(const json& msg);
    void on_subscribe(const json& msg);
    void on_watch(const json& msg);
    void on_dispose(const json& msg);
    void on_cancel(const json& msg);
    void on_token(const json& msg);

    RtResult<json> call(Handle& handle, const std::string& method, const json& args);
    RtResult<json> start_run(Handle& handle, const ThreadRow& thread, const json& options, const std::string& text);
    RtResult<ThreadRow> find_thread(Store& store, const json& args, size_t index = 0);
    RtResult<RunRow> find_run(Store& store, const ThreadRow& thread, const json& args, size_t index);
    json thread_info(Store& store, const ThreadRow& t);
    json watch_run_item(const RunRow& run);
    void notify_watchers(Store& store, const std::string& thread_id, const json& item);
    std::unique_ptr<Model> model_for(const Handle& handle, const std::string& model_id, std::string& error);
    RtResult<std::optional<std::string>> request_token(const RunControl& control);
    void reap_finished_runs();

    Output& m_out;
    ServerOptions m_options;
    ProcessIdentity m_self;

    std::map<std::string, std::unique_ptr<Store>> m_stores;  // by path
    std::map<std::string, Handle> m_handles;
    int64_t m_next_handle = 1;

    // Subscriptions and event delivery. Events are appended and delivered under this lock, and a
    // subscribe replays and registers under it, so no event is missed or seen twice.
    std::mutex m_hub;
    std::map<int64_t, Subscription> m_subs;  // by request id

    std::mutex m_runs_mutex;
    std::map<std::string, ActiveRun> m_runs;
    std::set<std::string> m_finished;  // runs whose threads may be joined

    std::mutex m_token_mutex;
    std::condition_variable m_token_cv;
    std::map<int64_t, std::optional<std::string>> m_token_replies;
    int64_t m_next_token_id = 1;
};

}  // namespace vantorelle::runtime
