// The store's background tasks: commands a run left running, and their ends.

#include "store/store.h"

#include <fmt/format.h>

#include "store/clock.h"
#include "store/sql.h"

namespace vantorelle::runtime {

namespace {

using sql::select_one;
using sql::Stmt;

TaskRow read_task(const Stmt& s) {
    TaskRow t;
    t.id = s.text(0);
    t.thread_id = s.text(1);
    t.run_id = s.text(2);
    t.title = s.text(3);
    t.command = s.text(4);
    // A status text that parse_task_status does not know reads as Failed, so such a row counts as
    // ended.
    t.status = parse_task_status(s.text(5)).value_or(TaskStatus::Failed);
    t.exit_code = s.opt_i64(6);
    t.process = {s.i64(7), s.text(8)};
    t.owner = {s.i64(9), s.text(10)};
    t.output_file = s.text(11);
    t.detail = s.opt_text(12);
    t.started_at = s.i64(13);
    t.ended_at = s.opt_i64(14);
    t.stop_requested = s.i64(15) != 0;
    return t;
}
// Two places depend on this order: read_task takes the columns by index from 0, and add_task binds
// them from 1. So status is column 5 when read and parameter 6 when written. A column added or
// moved needs both changed, and a new one also needs another placeholder in add_task.
constexpr const char* kTaskCols =
    "id, thread_id, run_id, title, command, status, exit_code, pid, pid_start, owner_pid, owner_start, output_file, "
    "detail, started_at, ended_at, stop_requested";

}  // namespace

void Store::add_task(const TaskRow& t) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, fmt::format("INSERT INTO tasks({}) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", kTaskCols))
        .bind(1, t.id)
        .bind(2, t.thread_id)
        .bind(3, t.run_id)
        .bind(4, t.title)
        .bind(5, t.command)
        .bind(6, to_text(t.status))
        .bind(7, t.exit_code)
        .bind(8, t.process.pid)
        .bind(9, t.process.start)
        .bind(10, t.owner.pid)
        .bind(11, t.owner.start)
        .bind(12, t.output_file)
        .bind(13, t.detail)
        .bind(14, t.started_at)
        .bind(15, t.ended_at)
        .bind(16, int64_t{t.stop_requested ? 1 : 0})
        .run();
}

// A task of another thread gives the same nullopt as an unknown id, so the caller cannot tell the
// two apart.
std::optional<TaskRow> Store::task(const std::string& thread_id, const std::string& id) {
    auto t = task_by_id(id);
    if (!t || t->thread_id != thread_id) return std::nullopt;
    return t;
}

std::optional<TaskRow> Store::task_by_id(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return select_one(m_db, fmt::format("SELECT {} FROM tasks WHERE id = ?", kTaskCols), id, read_task);
}

std::vector<TaskRow> Store::tasks(const std::string& thread_id) {
    std::lock_guard lock(m_mutex);
    // rowid settles ties: of two tasks started in the same millisecond, the one inserted later
    // comes first.
    Stmt s(m_db, fmt::format("SELECT {} FROM tasks WHERE thread_id = ? ORDER BY started_at DESC, rowid DESC", kTaskCols));
    s.bind(1, thread_id);
    std::vector<TaskRow> out;
    while (s.step()) out.push_back(read_task(s));
    return out;
}

// The condition on 'running' lets the first recorded end win. If two callers try to end the same
// task, the second UPDATE matches no row, leaves the stored status, code and time as they are, and
// the method returns false.
bool Store::finish_task(const std::string& id, TaskStatus status, std::optional<int64_t> exit_code,
                        const std::optional<std::string>& detail) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db,
         "UPDATE tasks SET status = ?, exit_code = ?, detail = ?, ended_at = ? WHERE id = ? AND status = 'running'")
        .bind(1, to_text(status))
        .bind(2, exit_code)
        .bind(3, detail)
        .bind(4, now_ms())
        .bind(5, id)
        .run();
    return sqlite3_changes(m_db) > 0;
}

// Sets the flag and leaves the status at 'running'; the end itself is still recorded through
// finish_task.
void Store::request_task_stop(const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, "UPDATE tasks SET stop_requested = 1 WHERE id = ? AND status = 'running'").bind(1, id).run();
}

void Store::recover_tasks(const std::function<bool(int64_t, const std::string&)>& owner_alive) {
    std::vector<TaskRow> stale;
    {
        std::lock_guard lock(m_mutex);
        Stmt s(m_db, fmt::format("SELECT {} FROM tasks WHERE status = 'running'", kTaskCols));
        while (s.step()) {
            TaskRow t = read_task(s);
            if (!owner_alive(t.owner.pid, t.owner.start)) stale.push_back(std::move(t));
        }
    }
    // The lock is released by now because finish_task takes it itself. A task that ended since the
    // SELECT keeps its own end, as finish_task changes running rows only.
    for (const TaskRow& t : stale)
        finish_task(t.id, TaskStatus::Failed, std::nullopt, std::string("The local runtime stopped before this task ended"));
}

}  // namespace vantorelle::runtime
