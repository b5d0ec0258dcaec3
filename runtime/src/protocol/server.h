#pragma once
// The line protocol server: reads the page's messages (through the host) one line at a time,
// answers calls through the method table, and hands streams to the hub and runs to `Runs`.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>

#include "agent/runs.h"
#include "base/unique_fd.h"
#include "protocol/hub.h"
#include "protocol/line_reader.h"
#include "protocol/output.h"
#include "protocol/tokens.h"
#include "store/store.h"

namespace vantorelle::runtime {

// The message types of the protocol (`t`).
// "host.token" answers a token request; "host.page-closed" says the page this runtime served is
// gone, so the runtime ends as soon as it runs nothing.
enum class MessageType { Open, Call, Subscribe, Watch, Dispose, Cancel, HostToken, HostPageClosed, Unknown };
MessageType parse_message_type(std::string_view t);

// An opened agent: the folder it works in, its store and gateway.
struct Handle {
    std::string id;
    std::string cwd;
    std::string gateway_url;
    Store* store = nullptr;
    std::string data_dir;  // the runtime's data folder: where its store lives
};

class Server {
public:
    Server(Output& out, RuntimeOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void handle_line(const std::string& line);
    // Answers a line refused before it was read (too long or too deep) under the id its top level
    // names, when it names one that can be echoed; otherwise only logs it.
    void refuse_line(LineFault fault, std::optional<int64_t> id);
    // Cancels every run, waits for their threads, closes the streams.
    void shutdown();
    // Marks this process's active runs failed at once (the parent is gone; no waiting). Safe on
    // another thread while the server reads lines, until the server is destroyed.
    void abandon_runs();
    // Readable once the server wants to end: its page is gone and it runs nothing.
    int wake_fd() const { return m_wake.get(); }

private:
    void answer_result(const json& id, json value);
    void answer_error(const json& id, const RtError& error);

    void on_open(const json& msg);
    void on_call(const json& msg);
    void on_subscribe(const json& msg);
    void on_watch(const json& msg);
    void on_dispose(const json& msg);
    void on_cancel(const json& msg);
    // The open handle a message names, or the error to answer: InvalidInputError for a `handle`
    // that is not a text, "This local agent was closed" when none of that name is open.
    RtResult<const Handle*> handle_of(const json& msg) const;
    // The handle a new stream (subscribe, watch) is for, or the error to answer: first why its id
    // cannot name a stream (not a number, or taken by an open one), then what `handle_of` finds.
    RtResult<const Handle*> stream_handle(std::string_view type, const json& msg);
    void on_page_closed();
    // Ends the server when its page is gone and nothing runs: tells the host, wakes the reader.
    void end_if_idle();

    Output& m_out;
    RuntimeOptions m_options;
    ProcessIdentity m_self;
    TokenBroker m_tokens;
    Hub m_hub;
    BackgroundTasks m_tasks;
    Runs m_runs;

    std::map<std::string, std::unique_ptr<Store>> m_stores;  // by path
    std::mutex m_stores_mutex;  // additions to m_stores against abandon_runs on the watchdog
    std::map<std::string, Handle> m_handles;
    int64_t m_next_handle = 1;

    // Calls that run on threads of their own (Execution::Worker).
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> m_workers;
    void reap_workers(bool all);

    std::atomic<bool> m_page_closed{false};
    UniqueFd m_wake;
};

}  // namespace vantorelle::runtime
