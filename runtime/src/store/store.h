#pragma once
// The runtime's SQLite store: threads (global to the store), runs and their statuses, an
// append-only event log per run, the messages of each thread, attachments and background tasks.
// One connection per store and process, serialised by a mutex; WAL with a busy time-out, so
// several runtime processes share one file. Runs belong to the process that runs them (its pid
// and start time); a run waiting for an approval belongs to nobody until `respond` claims it.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/statuses.h"
#include "base/json.h"
#include "base/result.h"

namespace vantorelle::runtime {

struct ThreadRow {
    std::string id;
    std::string title;  // empty: none yet
    std::string cwd;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    bool pinned = false;
    bool archived = false;
};

// Identifies a process for run ownership: pid and its start time (platform::process_start_time).
struct ProcessIdentity {
    int64_t pid = 0;
    std::string start;
    static ProcessIdentity self();
    static ProcessIdentity of(int64_t pid);
    static bool alive(int64_t pid, const std::string& start);
    bool operator==(const ProcessIdentity&) const = default;
};

struct RunRow {
    std::string id;
    std::string thread_id;
    RunStatus status = RunStatus::Queued;
    std::string model;
    // The stored run request (see agent/run_request.h). Rows read back from the store leave it
    // empty: it may be large (the message text), so it is read on its own by `run_input`.
    json input = json::object();
    int64_t created_at = 0;
    std::optional<int64_t> completed_at;
    std::optional<std::string> error_message;
    bool error_retryable = false;
    ProcessIdentity owner;
    std::optional<std::string> idempotency_key;
    bool cancel_requested = false;
    json pending;  // while interrupted: {interruptId, toolCallId}; else null
};

struct StoredEvent {
    int64_t seq = 0;
    std::string method;
    json params;
};

// Which messages a page holds: the newest that fit below `before_seq` (all when absent) and at or
// above `from_seq`, at most `limit` of them and at most `max_bytes` of stored JSON (at least one
// message), leaving out those of `skip_run`.
struct PageQuery {
    std::optional<int64_t> before_seq;
    std::optional<int64_t> from_seq;
    int64_t limit = 100;
    size_t max_bytes = SIZE_MAX;
    std::string skip_run;
};

struct MessagePage {
    std::vector<json> messages;  // oldest first, each with its `seq`
    bool has_more = false;       // older messages exist before the page
    std::optional<int64_t> next_before_seq;
};

struct AttachmentRow {
    json record;  // {id, filename, mimeType, kind, sizeBytes}
    std::string data;
};

// A background task: a command a run left running in a process group of its own.
struct TaskRow {
    std::string id;
    std::string thread_id;
    std::string run_id;
    std::string title;
    std::string command;
    TaskStatus status = TaskStatus::Running;
    std::optional<int64_t> exit_code;
    ProcessIdentity process;  // the command's process (its group leader)
    ProcessIdentity owner;    // the runtime that waits for it
    std::string output_file;
    std::optional<std::string> detail;
    int64_t started_at = 0;
    std::optional<int64_t> ended_at;
    bool stop_requested = false;
};

// The outcome of asking for a new run.
struct StartedRun {
    RunRow run;
    bool existing = false;  // an earlier run with the same idempotency key
};

class Store {
public:
    static Result<std::unique_ptr<Store>, std::string> open(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return m_path; }
    // Changes whenever another connection (another process) commits to the file.
    int64_t data_version();

    ThreadRow create_thread(const std::string& cwd, const std::string& title);
    std::optional<ThreadRow> thread(const std::string& id);
    // Newest activity first. `archived`: only archived threads when true, only others when false.
    std::vector<ThreadRow> list_threads(int64_t limit, int64_t offset, bool archived);
    std::optional<ThreadRow> update_thread(const std::string& id, const std::optional<std::string>& title,
                                           std::optional<bool> pinned, std::optional<bool> archived);
    bool delete_thread(const std::string& id);

    // Inserts a queued run unless the thread already has an active one, whose id is then given back
    // as the error. A run of the same thread with the same idempotency key is answered instead.
    // Checked and inserted in one write transaction, so it holds across processes.
    Result<StartedRun, std::string> start_run(const std::string& thread_id, const std::string& model, const json& input,
                                              const ProcessIdentity& owner,
                                              const std::optional<std::string>& idempotency_key = std::nullopt);
    std::optional<RunRow> run(const std::string& id);
    json run_input(const std::string& id);
    std::vector<RunRow> runs(const std::string& thread_id, int64_t limit = -1);  // newest first
    std::optional<RunRow> active_run(const std::string& thread_id);
    std::optional<RunRow> latest_run(const std::string& thread_id);
    void set_run_status(const std::string& id, RunStatus status, const std::optional<std::string>& error_message = {},
                        bool retryable = false);
    // An owned run stops for an approval: interrupted, owned by nobody, with what it waits for;
    // `events` ({method, params} each) are appended in the same transaction. Answers their seqs.
    std::vector<int64_t> park_run(const std::string& id, const json& pending, const std::vector<StoredEvent>& events);
    // Takes a parked run for `owner` when it still waits for `interrupt_id` (any when empty):
    // running again, pending cleared. Answers the run as it was parked, or nothing.
    std::optional<RunRow> claim_parked_run(const std::string& id, const std::string& interrupt_id,
                                           const ProcessIdentity& owner);
    // Ends a parked run as cancelled, appending `event` in the same transaction; answers its seq, or
    // nothing when the run was not parked.
    std::optional<int64_t> cancel_parked_run(const std::string& id, const StoredEvent& event);
    // Asks the process that owns an active run to cancel it.
    void request_cancel(const std::string& id);

    // Appends to the run's log; answers the new sequence number (1, 2, ...).
    int64_t append_event(const std::string& run_id, const std::string& method, const json& params);
    // Appends an event and sets the run's status in one transaction, so every reader sees both or
    // neither (a stream never ends without its last event).
    int64_t append_event_with_status(const std::string& run_id, const std::string& method, const json& params,
                                     RunStatus status, const std::optional<std::string>& error_message = {},
                                     bool retryable = false);
    // Calls `fn` for each event with seq > after, in order; `fn` answering false stops.
    void for_each_event(const std::string& run_id, int64_t after, const std::function<bool(const StoredEvent&)>& fn);
    int64_t last_event_seq(const std::string& run_id);

    // `body` is the stored message record; answers its seq in the thread.
    int64_t append_message(const std::string& thread_id, const std::optional<std::string>& run_id, json body);
    MessagePage messages_page(const std::string& thread_id, const PageQuery& query);
    std::vector<json> all_messages(const std::string& thread_id);
    // The thread's messages with seq > `after`, oldest first.
    std::vector<json> messages_after(const std::string& thread_id, int64_t after);
    std::vector<json> run_messages(const std::string& thread_id, const std::string& run_id);
    // Removes the messages of the thread from `seq` on.
    void delete_messages_from(const std::string& thread_id, int64_t seq);
    std::optional<int64_t> first_message_seq_of_run(const std::string& thread_id, const std::string& run_id);

    json add_attachment(const std::string& thread_id, const std::string& filename, const std::string& mime,
                        const std::string& data);
    std::optional<AttachmentRow> attachment(const std::string& thread_id, const std::string& id);
    // The record and `length` bytes from `offset`, and the whole size.
    std::optional<AttachmentRow> attachment_slice(const std::string& thread_id, const std::string& id, int64_t offset,
                                                  int64_t length);
    bool delete_attachment(const std::string& thread_id, const std::string& id);

    void add_task(const TaskRow& task);
    std::optional<TaskRow> task(const std::string& thread_id, const std::string& id);
    std::optional<TaskRow> task_by_id(const std::string& id);
    std::vector<TaskRow> tasks(const std::string& thread_id);  // newest first
    // Ends a running task; false when it had ended already.
    bool finish_task(const std::string& id, TaskStatus status, std::optional<int64_t> exit_code,
                     const std::optional<std::string>& detail);
    void request_task_stop(const std::string& id);
    // Running tasks whose runtime is gone become failed.
    void recover_tasks(const std::function<bool(int64_t, const std::string&)>& owner_alive);

    // Runs left queued or running by a process that is gone become failed; answers their ids.
    std::vector<std::string> recover(const std::function<bool(int64_t, const std::string&)>& owner_alive);

    // The store's connection, for the few statements that belong to one feature's own file.
    template <class F>
    auto with_db(F&& fn) {
        std::lock_guard lock(m_mutex);
        return fn(m_db);
    }

private:
    Store(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}
    void exec(const char* sql);
    // Creates the tables and adds the columns of later versions, in one write transaction.
    void migrate();
    int64_t insert_event(const std::string& run_id, const std::string& method, const json& params);
    void update_status(const std::string& id, RunStatus status, const std::optional<std::string>& error_message,
                       bool retryable);

    std::mutex m_mutex;
    sqlite3* m_db;
    std::string m_path;
};

}  // namespace vantorelle::runtime
