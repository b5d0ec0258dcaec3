#pragma once
// The runtime's SQLite store: threads (global to the store), runs and their statuses, an
// append-only event log per run, the messages of each thread, attachments.
// One connection per store, serialised by a mutex; WAL with a busy time-out so several runtime
// processes may share one file.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt_error.h"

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

struct RunRow {
    std::string id;
    std::string thread_id;
    std::string status;  // queued, running, interrupted, completed, failed, cancelled, expired
    std::string model;
    json input = json::object();  // {text, hitl?, attachmentIds?}
    int64_t created_at = 0;
    std::optional<int64_t> completed_at;
    std::optional<std::string> error_message;
    bool error_retryable = false;
    int64_t owner_pid = 0;
    std::string owner_start;
};

struct StoredEvent {
    int64_t seq = 0;
    std::string method;
    json params;
};

struct MessagePage {
    std::vector<json> messages;  // oldest first, each with its `seq`
    bool has_more = false;
    std::optional<int64_t> next_before_seq;
};

struct AttachmentRow {
    json record;  // {id, filename, mimeType, kind, sizeBytes}
    std::string data;
};

bool is_active_status(const std::string& status);
bool is_terminal_status(const std::string& status);

// Identifies this process for run ownership: pid and its start time (field 22 of /proc/pid/stat).
struct ProcessIdentity {
    int64_t pid = 0;
    std::string start;
    static ProcessIdentity self();
    static bool alive(int64_t pid, const std::string& start);
};

class Store {
public:
    static Result<std::unique_ptr<Store>, std::string> open(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& path() const { return m_path; }

    ThreadRow create_thread(const std::string& cwd, const std::string& title);
    std::optional<ThreadRow> thread(const std::string& id);
    // Newest activity first. `archived`: only archived threads when true, only others when false.
    std::vector<ThreadRow> list_threads(int64_t limit, int64_t offset, bool archived);
    std::optional<ThreadRow> update_thread(const std::string& id, const std::optional<std::string>& title,
                                           std::optional<bool> pinned, std::optional<bool> archived);
    void touch_thread(const std::string& id);
    bool delete_thread(const std::string& id);

    // Inserts a queued run unless the thread already has an active one, whose id is then given back
    // as the error. Checked and inserted in one write transaction, so it holds across processes.
    Result<RunRow, std::string> start_run(const std::string& thread_id, const std::string& model, const json& input,
                                          const ProcessIdentity& owner);
    std::optional<RunRow> run(const std::string& id);
    std::vector<RunRow> runs(const std::string& thread_id);  // newest first
    std::optional<RunRow> active_run(const std::string& thread_id);
    std::optional<RunRow> latest_run(const std::string& thread_id);
    void set_run_status(const std::string& id, const std::string& status,
                        const std::optional<std::string>& error_message = {}, bool retryable = false);

    // Appends to the run's log; answers the new sequence number (1, 2, ...).
    int64_t append_event(const std::string& run_id, const std::string& method, const json& params);
    // Calls `fn` for each event with seq > after, in order; `fn` answering false stops.
    void for_each_event(const std::string& run_id, int64_t after, const std::function<bool(const StoredEvent&)>& fn);
    int64_t last_event_seq(const std::string& run_id);

    // `body` is the stored message record; answers its seq in the thread.
    int64_t append_message(const std::string& thread_id, const std::optional<std::string>& run_id, json body);
    // Up to `limit` messages before `before_seq` (all when absent), leaving out those of `skip_run`.
    MessagePage messages_page(const std::string& thread_id, std::optional<int64_t> before_seq, int64_t limit,
                              const std::string& skip_run = "");
    std::vector<json> all_messages(const std::string& thread_id);
    // Removes the messages of the thread from `seq` on.
    void delete_messages_from(const std::string& thread_id, int64_t seq);
    std::optional<int64_t> first_message_seq_of_run(const std::string& thread_id, const std::string& run_id);

    json add_attachment(const std::string& thread_id, const std::string& filename, const std::string& mime,
                        const std::string& data);
    std::optional<AttachmentRow> attachment(const std::string& thread_id, const std::string& id);
    bool delete_attachment(const std::string& thread_id, const std::string& id);

    // Runs left active by a process that is gone become failed; answers their ids.
    std::vector<std::string> recover(const std::function<bool(int64_t, const std::string&)>& owner_alive);

private:
    Store(sqlite3* db, std::string path) : m_db(db), m_path(std::move(path)) {}
    void exec(const char* sql);

    std::mutex m_mutex;
    sqlite3* m_db;
    std::string m_path;
};

}  // namespace vantorelle::runtime
