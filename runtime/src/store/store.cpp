// The runtime's SQLite store: opening, the schema and its migrations, and the process identity
// that owns runs. Each table's statements live in a file of their own ({table}_table.cpp).

#include "store/store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "store/sql.h"

namespace vantorelle::runtime {

std::optional<RunStatus> parse_run_status(std::string_view text) {
    for (RunStatus s : {RunStatus::Queued, RunStatus::Running, RunStatus::Interrupted, RunStatus::Completed,
                        RunStatus::Failed, RunStatus::Cancelled, RunStatus::Expired})
        if (to_text(s) == text) return s;
    return std::nullopt;
}

std::optional<ThreadStatus> parse_thread_status(std::string_view text) {
    for (ThreadStatus s : {ThreadStatus::Idle, ThreadStatus::Busy, ThreadStatus::Interrupted, ThreadStatus::Error})
        if (to_text(s) == text) return s;
    return std::nullopt;
}

std::optional<TaskStatus> parse_task_status(std::string_view text) {
    for (TaskStatus s : {TaskStatus::Running, TaskStatus::Completed, TaskStatus::Failed, TaskStatus::Stopped})
        if (to_text(s) == text) return s;
    return std::nullopt;
}

ProcessIdentity ProcessIdentity::self() { return of(getpid()); }

ProcessIdentity ProcessIdentity::of(int64_t pid) { return {pid, platform::process_start_time(static_cast<pid_t>(pid))}; }

bool ProcessIdentity::alive(int64_t pid, const std::string& start) {
    if (pid <= 0) return false;
    std::string now = platform::process_start_time(static_cast<pid_t>(pid));
    return !now.empty() && now == start;
}

namespace {

using sql::Stmt;
using sql::WriteTxn;

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS threads(
  id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', cwd TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS runs(
  id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, status TEXT NOT NULL, model TEXT NOT NULL,
  input TEXT NOT NULL, created_at INTEGER NOT NULL, completed_at INTEGER,
  error_message TEXT, error_retryable INTEGER NOT NULL DEFAULT 0,
  owner_pid INTEGER NOT NULL DEFAULT 0, owner_start TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS runs_by_thread ON runs(thread_id, created_at);
CREATE TABLE IF NOT EXISTS events(
  run_id TEXT NOT NULL, seq INTEGER NOT NULL, method TEXT NOT NULL, params TEXT NOT NULL,
  PRIMARY KEY(run_id, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS messages(
  thread_id TEXT NOT NULL, seq INTEGER NOT NULL, id TEXT NOT NULL, run_id TEXT, body TEXT NOT NULL,
  PRIMARY KEY(thread_id, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS attachments(
  id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, record TEXT NOT NULL, data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS tasks(
  id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, run_id TEXT NOT NULL, title TEXT NOT NULL, command TEXT NOT NULL,
  status TEXT NOT NULL, exit_code INTEGER, pid INTEGER NOT NULL, pid_start TEXT NOT NULL,
  owner_pid INTEGER NOT NULL, owner_start TEXT NOT NULL, output_file TEXT NOT NULL, detail TEXT,
  started_at INTEGER NOT NULL, ended_at INTEGER, stop_requested INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS tasks_by_thread ON tasks(thread_id, started_at);
)sql";

// Columns added after the first release of the store, each with its definition.
struct AddedColumn {
    const char* table;
    const char* name;
    const char* definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"runs", "idempotency_key", "TEXT"},
    {"runs", "cancel_requested", "INTEGER NOT NULL DEFAULT 0"},
    {"runs", "pending", "TEXT"},
};

constexpr int kBusyTimeoutMs = 5000;

// Puts the store into WAL mode. The switch needs the file to itself for a moment, and while
// another process opens the same store SQLite answers it with SQLITE_BUSY at once, without waiting
// in its busy handler: tried again, with short pauses, for as long as the busy time-out.
void use_wal(sqlite3* db) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (int attempt = 0;; ++attempt) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err);
        if (rc == SQLITE_OK) return;
        std::string message = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        const int primary = rc & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= give_up)
            throw std::runtime_error(fmt::format("store: {}", message));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt, 5), 25)));
    }
}

}  // namespace

Result<std::unique_ptr<Store>, std::string> Store::open(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return Err{fmt::format("could not open the store {}: {}", path, msg)};
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    std::unique_ptr<Store> store(new Store(db, path));
    try {
        use_wal(db);
        store->exec("PRAGMA synchronous=NORMAL");
        store->migrate();
    } catch (const std::exception& e) {
        return Err{fmt::format("could not open the store {}: {}", path, e.what())};
    }
    return store;
}

Store::~Store() { sqlite3_close(m_db); }

void Store::exec(const char* statements) { sql::exec(m_db, statements); }

void Store::migrate() {
    // One write transaction from its first statement: BEGIN IMMEDIATE waits in the busy handler
    // for another process creating or migrating the same store, where a statement outside a
    // transaction that has to upgrade its lock would fail at once with "database is locked".
    WriteTxn txn(m_db);
    exec(kSchema);
    for (const AddedColumn& c : kAddedColumns) {
        Stmt info(m_db, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?", c.table));
        info.bind(1, c.name);
        if (info.step()) continue;
        exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.name, c.definition).c_str());
    }
    exec("CREATE UNIQUE INDEX IF NOT EXISTS runs_by_key ON runs(thread_id, idempotency_key) "
         "WHERE idempotency_key IS NOT NULL");
    txn.commit();
}

int64_t Store::data_version() {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "PRAGMA data_version");
    return s.step() ? s.i64(0) : 0;
}

}  // namespace vantorelle::runtime
