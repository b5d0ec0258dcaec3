// The store's runs: started one at a time per thread, their statuses, parking for an approval, and
// the recovery of runs whose process is gone.

#include "store/store.h"

#include <fmt/format.h>

#include "base/random.h"
#include "store/clock.h"
#include "store/records.h"
#include "store/sql.h"

namespace vantorelle::runtime {

namespace {

using sql::select_one;
using sql::Stmt;
using sql::WriteTxn;

// Active statuses, as SQL.
constexpr const char* kActive = "('queued','running','interrupted')";

// Reads columns by position, so the indexes 0 to 12 must follow the order of kRunCols; a column
// added there belongs at the end, with its own line here. The input column is not selected, so
// r.input keeps its default empty object.
RunRow read_run(const Stmt& s) {
    RunRow r;
    r.id = s.text(0);
    r.thread_id = s.text(1);
    // An unknown stored status (a newer runtime's) reads as failed rather than as active forever.
    r.status = parse_run_status(s.text(2)).value_or(RunStatus::Failed);
    r.model = s.text(3);
    r.created_at = s.i64(4);
    r.completed_at = s.opt_i64(5);
    r.error_message = s.opt_text(6);
    r.error_retryable = s.i64(7) != 0;
    r.owner = {s.i64(8), s.text(9)};
    r.idempotency_key = s.opt_text(10);
    r.cancel_requested = s.i64(11) != 0;
    // A NULL column leaves pending as JSON null, and text that read_record refuses becomes null as
    // well, so one bad record does not stop the row from being read.
    if (auto p = s.opt_text(12)) r.pending = read_record(*p).value_or(nullptr);
    return r;
}
constexpr const char* kRunCols =
    "id, thread_id, status, model, created_at, completed_at, error_message, error_retryable, owner_pid, "
    "owner_start, idempotency_key, cancel_requested, pending";

// The condition goes into the SQL as it stands, so it must be text built by this code with exactly
// one placeholder, to which the key is bound.
std::optional<RunRow> select_run(sqlite3* db, const std::string& where, const std::string& key) {
    return select_one(db, fmt::format("SELECT {} FROM runs WHERE {}", kRunCols, where), key, read_run);
}

}  // namespace

Result<StartedRun, std::string> Store::start_run(const std::string& thread_id, const std::string& model,
                                                 const json& input, const ProcessIdentity& owner,
                                                 const std::optional<std::string>& idempotency_key) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    // The key is looked up before the active check. A repeated request whose first run is still
    // queued thus gets that run back with existing set, not an error naming it. Returning here
    // leaves the transaction uncommitted, and its destructor rolls it back with nothing written.
    if (idempotency_key) {
        Stmt s(m_db, fmt::format("SELECT {} FROM runs WHERE thread_id = ? AND idempotency_key = ?", kRunCols));
        s.bind(1, thread_id).bind(2, *idempotency_key);
        if (s.step()) return StartedRun{read_run(s), true};
    }
    {
        // The write lock taken by WriteTxn is held from this check to the insert, so no other
        // process can add an active run for the thread in between.
        Stmt s(m_db, fmt::format("SELECT id FROM runs WHERE thread_id = ? AND status IN {} LIMIT 1", kActive));
        s.bind(1, thread_id);
        if (s.step()) return Err{s.text(0)};
    }
    RunRow r;
    r.id = "run-" + uuid_v4();
    r.thread_id = thread_id;
    r.status = RunStatus::Queued;
    r.model = model;
    r.input = input;
    r.created_at = now_ms();
    r.owner = owner;
    r.idempotency_key = idempotency_key;
    // record_text throws on input nested too deeply; the exception leaves through txn, so neither
    // the run nor the thread's new time is stored.
    Stmt(m_db,
         "INSERT INTO runs(id, thread_id, status, model, input, created_at, owner_pid, owner_start, idempotency_key) "
         "VALUES(?,?,?,?,?,?,?,?,?)")
        .bind(1, r.id)
        .bind(2, r.thread_id)
        .bind(3, to_text(r.status))
        .bind(4, r.model)
        .bind(5, record_text(r.input))
        .bind(6, r.created_at)
        .bind(7, r.owner.pid)
        .bind(8, r.owner.start)
        .bind(9, r.idempotency_key)
        .run();
    // The thread gets the run's own created_at, so both rows carry the same moment.
    Stmt(m_db, "UPDATE threads SET updated_at = ? WHERE id = ?").bind(1, r.created_at).bind(2, thread_id).run();
    txn.commit();
    return StartedRun{r, false};
}

std::optional<RunRow> Store::run(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return select_run(m_db, "id = ?", id);
}

json Store::run_input(const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT input FROM runs WHERE id = ?");
    s.bind(1, id);
    // A missing run, unreadable text and JSON that is not an object all end as an empty object, so
    // callers can look up keys without checking the type first.
    json input = s.step() ? read_record(s.text(0)).value_or(json()) : json();
    return input.is_object() ? input : json::object();
}

std::vector<RunRow> Store::runs(const std::string& thread_id, int64_t limit) {
    std::lock_guard lock(m_mutex);
    // Runs created in the same millisecond are ordered by rowid, the later insert first. A
    // negative limit, such as the default of -1, means no limit to SQLite.
    Stmt s(m_db, fmt::format("SELECT {} FROM runs WHERE thread_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?",
                             kRunCols));
    s.bind(1, thread_id).bind(2, limit);
    std::vector<RunRow> out;
    while (s.step()) out.push_back(read_run(s));
    return out;
}

std::optional<RunRow> Store::active_run(const std::string& thread_id) {
    std::lock_guard lock(m_mutex);
    return select_run(m_db, fmt::format("thread_id = ? AND status IN {} ORDER BY created_at DESC LIMIT 1", kActive),
                      thread_id);
}

std::optional<RunRow> Store::latest_run(const std::string& thread_id) {
    std::lock_guard lock(m_mutex);
    return select_run(m_db, "thread_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1", thread_id);
}

// Takes no lock itself: the caller must hold m_mutex, which a thread cannot lock twice.
void Store::update_status(const std::string& id, RunStatus status, const std::optional<std::string>& error_message,
                          bool retryable) {
    // All four columns are written on each call, so an error message or completion time from an
    // earlier status does not survive. Setting Running, for example, stores NULL in completed_at,
    // while Failed stores the current time.
    Stmt s(m_db,
           "UPDATE runs SET status = ?, completed_at = ?, error_message = ?, error_retryable = ? WHERE id = ?");
    s.bind(1, to_text(status))
        .bind(2, is_terminal(status) ? std::optional<int64_t>(now_ms()) : std::nullopt)
        .bind(3, error_message)
        .bind(4, int64_t{retryable ? 1 : 0})
        .bind(5, id)
        .run();
}

void Store::set_run_status(const std::string& id, RunStatus status, const std::optional<std::string>& error_message,
                           bool retryable) {
    std::lock_guard lock(m_mutex);
    update_status(id, status, error_message, retryable);
}

std::vector<int64_t> Store::park_run(const std::string& id, const json& pending,
                                     const std::vector<StoredEvent>& events) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    // Owner pid 0 is what makes recover pass over the run while it waits. An earlier cancel
    // request is cleared too, so it does not carry over to whoever claims the run later.
    Stmt(m_db,
         "UPDATE runs SET status = 'interrupted', pending = ?, owner_pid = 0, owner_start = '', cancel_requested = 0 "
         "WHERE id = ?")
        .bind(1, record_text(pending))
        .bind(2, id)
        .run();
    std::vector<int64_t> seqs;
    // Uses insert_event inside the open transaction, so a failure on a later event also undoes the
    // status change and the earlier events. The seqs come back in the order of the events given;
    // the seq field of each input is not used.
    for (const StoredEvent& e : events) seqs.push_back(insert_event(id, e.method, e.params));
    txn.commit();
    return seqs;
}

std::optional<RunRow> Store::claim_parked_run(const std::string& id, const std::string& interrupt_id,
                                              const ProcessIdentity& owner) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    // Read before the update, so the caller receives the old pending value. Of two processes
    // claiming the same run, the second waits for the write lock, then finds the status 'running'
    // and gets nothing.
    auto row = select_run(m_db, "id = ? AND status = 'interrupted'", id);
    if (!row) return std::nullopt;
    // An answer to an older question must not resume the run: if it waits for "b" and the caller
    // names "a", the run stays parked.
    if (!interrupt_id.empty() && row->pending.is_object() && row->pending.value("interruptId", "") != interrupt_id)
        return std::nullopt;
    Stmt(m_db, "UPDATE runs SET status = 'running', pending = NULL, owner_pid = ?, owner_start = ? WHERE id = ?")
        .bind(1, owner.pid)
        .bind(2, owner.start)
        .bind(3, id)
        .run();
    txn.commit();
    return row;
}

std::optional<int64_t> Store::cancel_parked_run(const std::string& id, const StoredEvent& event) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    // The status test is part of the update, so a run that was claimed or has ended in the
    // meantime is left as it is.
    Stmt(m_db, "UPDATE runs SET status = 'cancelled', pending = NULL, completed_at = ? WHERE id = ? AND status = "
               "'interrupted'")
        .bind(1, now_ms())
        .bind(2, id)
        .run();
    // Must be asked right after the update, since the count describes the latest write on the
    // connection and insert_event would replace it.
    if (sqlite3_changes(m_db) == 0) return std::nullopt;
    int64_t seq = insert_event(id, event.method, event.params);
    txn.commit();
    return seq;
}

void Store::request_cancel(const std::string& id) {
    std::lock_guard lock(m_mutex);
    // Only raises a flag and leaves the status alone; a run that has already ended is not touched.
    Stmt(m_db, fmt::format("UPDATE runs SET cancel_requested = 1 WHERE id = ? AND status IN {}", kActive))
        .bind(1, id)
        .run();
}

// Works in two passes: stale runs are collected first, then each is failed and reported on its
// own. The callback runs while m_mutex is held, so it must not call back into a Store method that
// locks it.
std::vector<std::string> Store::recover(const std::function<bool(int64_t, const std::string&)>& owner_alive) {
    std::vector<RunRow> stale;
    {
        std::lock_guard lock(m_mutex);
        // A parked run (interrupted, owned by nobody) waits for its answer and is not stale.
        Stmt s(m_db, fmt::format("SELECT {} FROM runs WHERE status IN ('queued','running') OR "
                                 "(status = 'interrupted' AND owner_pid != 0)",
                                 kRunCols));
        while (s.step()) {
            RunRow r = read_run(s);
            if (!owner_alive(r.owner.pid, r.owner.start)) stale.push_back(std::move(r));
        }
    }
    std::vector<std::string> ids;
    const std::string message = "The local runtime stopped before this run finished";
    for (const RunRow& r : stale) {
        {
            // Claimed in one statement, so two processes recovering at once fail a run only once.
            std::lock_guard lock(m_mutex);
            // Matching the owner seen in the first pass protects a run that changed hands since.
            // If it was parked, its owner_pid is now 0, and if another process then claimed it,
            // the pid and start time are that process's; either way no row matches.
            Stmt(m_db,
                 "UPDATE runs SET status = 'failed', completed_at = ?, error_message = ?, error_retryable = 1 "
                 "WHERE id = ? AND status IN ('queued','running','interrupted') AND owner_pid = ? AND owner_start = ?")
                .bind(1, now_ms())
                .bind(2, message)
                .bind(3, r.id)
                .bind(4, r.owner.pid)
                .bind(5, r.owner.start)
                .run();
            // No changed row means the run is no longer this call's to fail, so it gets no events,
            // no message and no place in the result.
            if (sqlite3_changes(m_db) == 0) continue;
        }
        // One time is shared by both events and the message, so they describe the same moment.
        int64_t ts = now_ms();
        append_event(r.id, "errors",
                     {{"namespace", json::array()},
                      {"data", {{"event", "run.error"}, {"category", "internal"}, {"message", message},
                                {"code", "runtime_stopped"}, {"retryable", true}}},
                      {"timestamp", ts}});
        append_event(r.id, "lifecycle",
                     {{"namespace", json::array()},
                      {"data", {{"event", "failed"}, {"runId", r.id}, {"error", {{"message", message}, {"retryable", true}}}}},
                      {"timestamp", ts}});
        // The id is derived from the run's, so a run "run-1" gets the message "run-error-run-1".
        append_message(r.thread_id, r.id,
                       {{"id", "run-error-" + r.id},
                        {"role", "ai"},
                        {"kind", "run_error"},
                        {"content", json::array({{{"type", "error"}, {"message", message}, {"code", "runtime_stopped"},
                                                  {"retryable", true}}})},
                        {"createdAt", ts}});
        // Holds only the runs this call failed itself, after their events and message were
        // appended.
        ids.push_back(r.id);
    }
    return ids;
}

}  // namespace vantorelle::runtime
