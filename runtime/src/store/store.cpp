#include "store/store.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/random.h"
#include "store/clock.h"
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

static std::string proc_start_time(int64_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces: fields are counted after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) return field;
    }
    return {};
}

ProcessIdentity ProcessIdentity::self() { return of(getpid()); }

ProcessIdentity ProcessIdentity::of(int64_t pid) { return {pid, proc_start_time(pid)}; }

bool ProcessIdentity::alive(int64_t pid, const std::string& start) {
    if (pid <= 0) return false;
    std::string now = proc_start_time(pid);
    return !now.empty() && now == start;
}

namespace {

using sql::Stmt;
using sql::WriteTxn;

// Active statuses, as SQL.
constexpr const char* kActive = "('queued','running','interrupted')";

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

ThreadRow read_thread(const Stmt& s) {
    ThreadRow t;
    t.id = s.text(0);
    t.title = s.text(1);
    t.cwd = s.text(2);
    t.created_at = s.i64(3);
    t.updated_at = s.i64(4);
    t.pinned = s.i64(5) != 0;
    t.archived = s.i64(6) != 0;
    return t;
}
constexpr const char* kThreadCols = "id, title, cwd, created_at, updated_at, pinned, archived";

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
    if (auto p = s.opt_text(12)) r.pending = parse_json(*p);
    if (r.pending.is_discarded()) r.pending = nullptr;
    return r;
}
constexpr const char* kRunCols =
    "id, thread_id, status, model, created_at, completed_at, error_message, error_retryable, owner_pid, "
    "owner_start, idempotency_key, cancel_requested, pending";

TaskRow read_task(const Stmt& s) {
    TaskRow t;
    t.id = s.text(0);
    t.thread_id = s.text(1);
    t.run_id = s.text(2);
    t.title = s.text(3);
    t.command = s.text(4);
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
constexpr const char* kTaskCols =
    "id, thread_id, run_id, title, command, status, exit_code, pid, pid_start, owner_pid, owner_start, output_file, "
    "detail, started_at, ended_at, stop_requested";

// The first row of a query with one text parameter, read by `read`.
template <class Read>
auto select_one(sqlite3* db, const std::string& sql, const std::string& key, Read read)
    -> std::optional<decltype(read(std::declval<const Stmt&>()))> {
    Stmt s(db, sql);
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return read(s);
}

std::optional<RunRow> select_run(sqlite3* db, const std::string& where, const std::string& key) {
    return select_one(db, fmt::format("SELECT {} FROM runs WHERE {}", kRunCols, where), key, read_run);
}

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

ThreadRow Store::create_thread(const std::string& cwd, const std::string& title) {
    std::lock_guard lock(m_mutex);
    ThreadRow t;
    t.id = "local-" + uuid_v4();
    t.title = title;
    t.cwd = cwd;
    t.created_at = t.updated_at = now_ms();
    Stmt s(m_db, "INSERT INTO threads(id, title, cwd, created_at, updated_at) VALUES(?,?,?,?,?)");
    s.bind(1, t.id).bind(2, t.title).bind(3, t.cwd).bind(4, t.created_at).bind(5, t.updated_at).run();
    return t;
}

std::optional<ThreadRow> Store::thread(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return select_one(m_db, fmt::format("SELECT {} FROM threads WHERE id = ?", kThreadCols), id, read_thread);
}

std::vector<ThreadRow> Store::list_threads(int64_t limit, int64_t offset, bool archived) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, fmt::format("SELECT {} FROM threads WHERE archived = ? ORDER BY pinned DESC, updated_at DESC, id "
                             "LIMIT ? OFFSET ?",
                             kThreadCols));
    s.bind(1, int64_t{archived ? 1 : 0}).bind(2, limit).bind(3, offset);
    std::vector<ThreadRow> out;
    while (s.step()) out.push_back(read_thread(s));
    return out;
}

std::optional<ThreadRow> Store::update_thread(const std::string& id, const std::optional<std::string>& title,
                                              std::optional<bool> pinned, std::optional<bool> archived) {
    {
        std::lock_guard lock(m_mutex);
        auto flag = [](std::optional<bool> b) -> std::optional<int64_t> {
            if (!b) return std::nullopt;
            return *b ? 1 : 0;
        };
        Stmt s(m_db,
               "UPDATE threads SET title = COALESCE(?, title), pinned = COALESCE(?, pinned), "
               "archived = COALESCE(?, archived), updated_at = ? WHERE id = ?");
        s.bind(1, title).bind(2, flag(pinned)).bind(3, flag(archived)).bind(4, now_ms()).bind(5, id).run();
        if (sqlite3_changes(m_db) == 0) return std::nullopt;
    }
    return thread(id);
}

bool Store::delete_thread(const std::string& id) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    Stmt(m_db, "DELETE FROM events WHERE run_id IN (SELECT id FROM runs WHERE thread_id = ?)").bind(1, id).run();
    Stmt(m_db, "DELETE FROM runs WHERE thread_id = ?").bind(1, id).run();
    Stmt(m_db, "DELETE FROM messages WHERE thread_id = ?").bind(1, id).run();
    Stmt(m_db, "DELETE FROM attachments WHERE thread_id = ?").bind(1, id).run();
    Stmt(m_db, "DELETE FROM threads WHERE id = ?").bind(1, id).run();
    bool removed = sqlite3_changes(m_db) > 0;
    txn.commit();
    return removed;
}

Result<StartedRun, std::string> Store::start_run(const std::string& thread_id, const std::string& model,
                                                 const json& input, const ProcessIdentity& owner,
                                                 const std::optional<std::string>& idempotency_key) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    if (idempotency_key) {
        Stmt s(m_db, fmt::format("SELECT {} FROM runs WHERE thread_id = ? AND idempotency_key = ?", kRunCols));
        s.bind(1, thread_id).bind(2, *idempotency_key);
        if (s.step()) return StartedRun{read_run(s), true};
    }
    {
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
    Stmt(m_db,
         "INSERT INTO runs(id, thread_id, status, model, input, created_at, owner_pid, owner_start, idempotency_key) "
         "VALUES(?,?,?,?,?,?,?,?,?)")
        .bind(1, r.id)
        .bind(2, r.thread_id)
        .bind(3, to_text(r.status))
        .bind(4, r.model)
        .bind(5, dump_json(r.input))
        .bind(6, r.created_at)
        .bind(7, r.owner.pid)
        .bind(8, r.owner.start)
        .bind(9, r.idempotency_key)
        .run();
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
    json input = s.step() ? parse_json(s.text(0)) : json();
    return input.is_object() ? input : json::object();
}

std::vector<RunRow> Store::runs(const std::string& thread_id, int64_t limit) {
    std::lock_guard lock(m_mutex);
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

void Store::update_status(const std::string& id, RunStatus status, const std::optional<std::string>& error_message,
                          bool retryable) {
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
    Stmt(m_db,
         "UPDATE runs SET status = 'interrupted', pending = ?, owner_pid = 0, owner_start = '', cancel_requested = 0 "
         "WHERE id = ?")
        .bind(1, dump_json(pending))
        .bind(2, id)
        .run();
    std::vector<int64_t> seqs;
    for (const StoredEvent& e : events) seqs.push_back(insert_event(id, e.method, e.params));
    txn.commit();
    return seqs;
}

std::optional<RunRow> Store::claim_parked_run(const std::string& id, const std::string& interrupt_id,
                                              const ProcessIdentity& owner) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    auto row = select_run(m_db, "id = ? AND status = 'interrupted'", id);
    if (!row) return std::nullopt;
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
    Stmt(m_db, "UPDATE runs SET status = 'cancelled', pending = NULL, completed_at = ? WHERE id = ? AND status = "
               "'interrupted'")
        .bind(1, now_ms())
        .bind(2, id)
        .run();
    if (sqlite3_changes(m_db) == 0) return std::nullopt;
    int64_t seq = insert_event(id, event.method, event.params);
    txn.commit();
    return seq;
}

void Store::request_cancel(const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, fmt::format("UPDATE runs SET cancel_requested = 1 WHERE id = ? AND status IN {}", kActive))
        .bind(1, id)
        .run();
}

int64_t Store::insert_event(const std::string& run_id, const std::string& method, const json& params) {
    Stmt s(m_db,
           "INSERT INTO events(run_id, seq, method, params) VALUES(?1, "
           "(SELECT COALESCE(MAX(seq), 0) + 1 FROM events WHERE run_id = ?1), ?2, ?3) RETURNING seq");
    s.bind(1, run_id).bind(2, method).bind(3, dump_json(params));
    if (!s.step()) throw std::runtime_error("store: event not appended");
    int64_t seq = s.i64(0);
    s.run();
    return seq;
}

int64_t Store::append_event(const std::string& run_id, const std::string& method, const json& params) {
    std::lock_guard lock(m_mutex);
    return insert_event(run_id, method, params);
}

int64_t Store::append_event_with_status(const std::string& run_id, const std::string& method, const json& params,
                                        RunStatus status, const std::optional<std::string>& error_message,
                                        bool retryable) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    update_status(run_id, status, error_message, retryable);
    int64_t seq = insert_event(run_id, method, params);
    txn.commit();
    return seq;
}

void Store::for_each_event(const std::string& run_id, int64_t after,
                           const std::function<bool(const StoredEvent&)>& fn) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT seq, method, params FROM events WHERE run_id = ? AND seq > ? ORDER BY seq");
    s.bind(1, run_id).bind(2, after);
    while (s.step()) {
        StoredEvent e{s.i64(0), s.text(1), parse_json(s.text(2))};
        if (!fn(e)) return;
    }
}

int64_t Store::last_event_seq(const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT COALESCE(MAX(seq), 0) FROM events WHERE run_id = ?");
    s.bind(1, run_id);
    return s.step() ? s.i64(0) : 0;
}

int64_t Store::append_message(const std::string& thread_id, const std::optional<std::string>& run_id, json body) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    int64_t seq = 1;
    {
        Stmt s(m_db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE thread_id = ?");
        s.bind(1, thread_id);
        if (s.step()) seq = s.i64(0);
    }
    body["seq"] = seq;
    if (run_id) body["run_id"] = *run_id;
    std::string id = body.value("id", std::string());
    Stmt(m_db, "INSERT INTO messages(thread_id, seq, id, run_id, body) VALUES(?,?,?,?,?)")
        .bind(1, thread_id)
        .bind(2, seq)
        .bind(3, id)
        .bind(4, run_id)
        .bind(5, dump_json(body))
        .run();
    Stmt(m_db, "UPDATE threads SET updated_at = ? WHERE id = ?").bind(1, now_ms()).bind(2, thread_id).run();
    txn.commit();
    return seq;
}

MessagePage Store::messages_page(const std::string& thread_id, const PageQuery& q) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db,
           "SELECT seq, body FROM messages WHERE thread_id = ? AND seq < ? AND seq >= ? "
           "AND (run_id IS NULL OR run_id != ?) ORDER BY seq DESC");
    s.bind(1, thread_id)
        .bind(2, q.before_seq.value_or(INT64_MAX))
        .bind(3, q.from_seq.value_or(INT64_MIN))
        .bind(4, q.skip_run);
    MessagePage page;
    size_t bytes = 0;
    while (s.step()) {
        std::string body = s.text(1);
        bool full = static_cast<int64_t>(page.messages.size()) >= q.limit ||
                    (!page.messages.empty() && bytes + body.size() > q.max_bytes);
        if (full) {
            page.has_more = true;
            break;
        }
        bytes += body.size();
        page.messages.push_back(parse_json(body));
    }
    std::reverse(page.messages.begin(), page.messages.end());
    if (!page.has_more && !page.messages.empty() && q.from_seq) {
        // Bounded below by from_seq: older messages may still exist before it.
        Stmt older(m_db,
                   "SELECT 1 FROM messages WHERE thread_id = ? AND seq < ? AND (run_id IS NULL OR run_id != ?) LIMIT 1");
        older.bind(1, thread_id).bind(2, page.messages.front().value("seq", int64_t{0})).bind(3, q.skip_run);
        page.has_more = older.step();
    }
    if (page.has_more && !page.messages.empty()) page.next_before_seq = page.messages.front().value("seq", int64_t{0});
    return page;
}

std::vector<json> Store::all_messages(const std::string& thread_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT body FROM messages WHERE thread_id = ? ORDER BY seq");
    s.bind(1, thread_id);
    std::vector<json> out;
    while (s.step()) out.push_back(parse_json(s.text(0)));
    return out;
}

std::vector<json> Store::messages_after(const std::string& thread_id, int64_t after) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT body FROM messages WHERE thread_id = ? AND seq > ? ORDER BY seq");
    s.bind(1, thread_id).bind(2, after);
    std::vector<json> out;
    while (s.step()) out.push_back(parse_json(s.text(0)));
    return out;
}

std::vector<json> Store::run_messages(const std::string& thread_id, const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT body FROM messages WHERE thread_id = ? AND run_id = ? ORDER BY seq");
    s.bind(1, thread_id).bind(2, run_id);
    std::vector<json> out;
    while (s.step()) out.push_back(parse_json(s.text(0)));
    return out;
}

void Store::delete_messages_from(const std::string& thread_id, int64_t seq) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, "DELETE FROM messages WHERE thread_id = ? AND seq >= ?").bind(1, thread_id).bind(2, seq).run();
}

std::optional<int64_t> Store::first_message_seq_of_run(const std::string& thread_id, const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT MIN(seq) FROM messages WHERE thread_id = ? AND run_id = ?");
    s.bind(1, thread_id).bind(2, run_id);
    if (!s.step()) return std::nullopt;
    return s.opt_i64(0);
}

json Store::add_attachment(const std::string& thread_id, const std::string& filename, const std::string& mime,
                           const std::string& data) {
    std::string kind = mime.rfind("image/", 0) == 0  ? "image"
                       : mime.rfind("text/", 0) == 0 ? "text"
                                                     : "file";
    json record = {{"id", "att-" + uuid_v4()},
                   {"filename", filename},
                   {"mimeType", mime},
                   {"kind", kind},
                   {"sizeBytes", data.size()}};
    std::lock_guard lock(m_mutex);
    Stmt(m_db, "INSERT INTO attachments(id, thread_id, record, data) VALUES(?,?,?,?)")
        .bind(1, record["id"].get<std::string>())
        .bind(2, thread_id)
        .bind(3, dump_json(record))
        .bind_blob(4, data)
        .run();
    return record;
}

std::optional<AttachmentRow> Store::attachment(const std::string& thread_id, const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT record, data FROM attachments WHERE thread_id = ? AND id = ?");
    s.bind(1, thread_id).bind(2, id);
    if (!s.step()) return std::nullopt;
    return AttachmentRow{parse_json(s.text(0)), s.blob(1)};
}

std::optional<AttachmentRow> Store::attachment_slice(const std::string& thread_id, const std::string& id,
                                                     int64_t offset, int64_t length) {
    std::lock_guard lock(m_mutex);
    // substr counts from 1; a blob keeps its bytes (no text conversion).
    Stmt s(m_db, "SELECT record, substr(data, ?, ?) FROM attachments WHERE thread_id = ? AND id = ?");
    s.bind(1, offset + 1).bind(2, length).bind(3, thread_id).bind(4, id);
    if (!s.step()) return std::nullopt;
    return AttachmentRow{parse_json(s.text(0)), s.blob(1)};
}

bool Store::delete_attachment(const std::string& thread_id, const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, "DELETE FROM attachments WHERE thread_id = ? AND id = ?").bind(1, thread_id).bind(2, id).run();
    return sqlite3_changes(m_db) > 0;
}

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
    Stmt s(m_db, fmt::format("SELECT {} FROM tasks WHERE thread_id = ? ORDER BY started_at DESC, rowid DESC", kTaskCols));
    s.bind(1, thread_id);
    std::vector<TaskRow> out;
    while (s.step()) out.push_back(read_task(s));
    return out;
}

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
    for (const TaskRow& t : stale)
        finish_task(t.id, TaskStatus::Failed, std::nullopt, std::string("The local runtime stopped before this task ended"));
}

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
            Stmt(m_db,
                 "UPDATE runs SET status = 'failed', completed_at = ?, error_message = ?, error_retryable = 1 "
                 "WHERE id = ? AND status IN ('queued','running','interrupted') AND owner_pid = ? AND owner_start = ?")
                .bind(1, now_ms())
                .bind(2, message)
                .bind(3, r.id)
                .bind(4, r.owner.pid)
                .bind(5, r.owner.start)
                .run();
            if (sqlite3_changes(m_db) == 0) continue;
        }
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
        append_message(r.thread_id, r.id,
                       {{"id", "run-error-" + r.id},
                        {"role", "ai"},
                        {"kind", "run_error"},
                        {"content", json::array({{{"type", "error"}, {"message", message}, {"code", "runtime_stopped"},
                                                  {"retryable", true}}})},
                        {"createdAt", ts}});
        ids.push_back(r.id);
    }
    return ids;
}

}  // namespace vantorelle::runtime
