/*
 * Keeps threads, runs, their events, messages and attachments in one SQLite database, and tells
 * whether the process that owns a run still lives. A Store owns a single connection; its row
 * methods hold m_mutex while their statements run, because transactions and sqlite3_changes()
 * belong to the connection and not to the calling thread. Statements go through Stmt and
 * multi-step writes through WriteTxn, which both throw on failure, while open() turns failures
 * into an error value. A run starts through start_run(), gathers events and messages numbered from
 * 1, and ends through set_run_status(). recover() does that last part for runs whose owner has
 * died.
 */
#include "store.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "clock_ids.h"

namespace vantorelle::runtime {

// The same three names are written out in the SQL of start_run(), active_run() and recover(), so a
// new active status has to be added there too.
bool is_active_status(const std::string& s) { return s == "queued" || s == "running" || s == "interrupted"; }
// set_run_status() uses this to decide whether a run gets a completion time.
bool is_terminal_status(const std::string& s) {
    return s == "completed" || s == "failed" || s == "cancelled" || s == "expired";
}

// Returns the process start time as the kernel prints it, field 22 of the stat line, or an empty
// string when the process does not exist or the line is too short. The text is only compared for
// equality, so it is never converted to a number.
static std::string proc_start_time(int64_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces: fields are counted after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    // Skips the parenthesis and the space after it, so the first field read is number 3. For "812
    // (my app) S 1 ..." the stream starts at "S".
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields 1 and 2, the pid and the name, are already behind, so counting starts at 3 and the
    // twentieth word read is field 22.
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) return field;
    }
    return {};
}

// The pid together with its start time names one process, even after the system gives the same pid
// to another.
ProcessIdentity ProcessIdentity::self() { return {static_cast<int64_t>(getpid()), proc_start_time(getpid())}; }

// True only if the pid exists and started at the recorded time. A reused pid has another start
// time and so counts as dead.
bool ProcessIdentity::alive(int64_t pid, const std::string& start) {
    if (pid <= 0) return false;
    std::string now = proc_start_time(pid);
    // Without the empty check, a missing process would match an owner that was stored with no
    // start time.
    return !now.empty() && now == start;
}

namespace {

// A prepared statement; failures throw, and the store's callers turn them into error answers.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : m_db(db) {
        // When prepare fails SQLite leaves the statement null, so nothing leaks although the
        // destructor does not run after a throwing constructor.
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(fmt::format("store: {}", sqlite3_errmsg(db)));
    }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may bind temporaries
        // such as the result of dump_json(). Parameter numbers start at 1, while the column
        // numbers of the readers below start at 0.
        sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, const char* v) { return bind(i, std::string(v)); }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    Stmt& bind_blob(int i, const std::string& v) {
        sqlite3_bind_blob(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind_null(int i) {
        sqlite3_bind_null(m_stmt, i);
        return *this;
    }
    // True while a row is available.
    bool step() {
        // Anything but a row or the end throws, including a database still locked by another
        // connection once the busy timeout has passed.
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(fmt::format("store: {}", sqlite3_errmsg(m_db)));
    }
    // Steps to the end and drops any rows. A write takes effect only when stepped, so a statement
    // that is bound but never run changes nothing.
    void run() {
        while (step()) {
        }
    }
    std::string text(int c) const {
        // The text is fetched before its length, because sqlite3_column_bytes() then reports the
        // size of that same UTF-8 form. Taking the length explicitly keeps embedded zero bytes.
        // NULL reads as an empty string, so callers that must tell them apart ask null() first.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, c))) : std::string();
    }
    std::string blob(int c) const {
        // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both
        // become an empty string.
        auto p = static_cast<const char*>(sqlite3_column_blob(m_stmt, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, c))) : std::string();
    }
    int64_t i64(int c) const { return sqlite3_column_int64(m_stmt, c); }
    bool null(int c) const { return sqlite3_column_type(m_stmt, c) == SQLITE_NULL; }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class WriteTxn {
public:
    // IMMEDIATE takes the write lock at the start, so what the transaction reads cannot be changed
    // by another connection before it writes. If this throws, the destructor does not run and no
    // rollback is tried.
    explicit WriteTxn(sqlite3* db) : m_db(db) { exec("BEGIN IMMEDIATE"); }
    ~WriteTxn() {
        // The result is ignored because a destructor may be running during another exception.
        if (!m_done) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        // m_done is set only after COMMIT succeeds, so a failed commit is still rolled back by the
        // destructor.
        exec("COMMIT");
        m_done = true;
    }

private:
    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            // The message is copied before SQLite's buffer is freed, since the exception outlives
            // it.
            std::string msg = err ? err : "unknown";
            sqlite3_free(err);
            throw std::runtime_error(fmt::format("store: {}", msg));
        }
    }
    sqlite3* m_db;
    bool m_done = false;
};

// Run on each open; IF NOT EXISTS leaves existing tables as they are, so changing a column here
// does not alter a database that already has the table. There are no foreign keys, which is why
// delete_thread() clears the dependent tables itself. Events and messages are stored in key order,
// which suits the MAX(seq) lookups and the ordered reads.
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
)sql";

// Reads by position, so the order must match kThreadCols.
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

// Reads by position, columns 0 to 10 in the order of kRunCols. A new column belongs at the end of
// both.
RunRow read_run(const Stmt& s) {
    RunRow r;
    r.id = s.text(0);
    r.thread_id = s.text(1);
    r.status = s.text(2);
    r.model = s.text(3);
    r.input = parse_json(s.text(4));
    // Input that does not parse to an object is replaced by an empty one, so users of the row can
    // look up keys without checking.
    if (!r.input.is_object()) r.input = json::object();
    r.created_at = s.i64(5);
    // A run that has not ended, or has no error, holds NULL here, and the field stays unset
    // instead of becoming 0 or empty text.
    if (!s.null(6)) r.completed_at = s.i64(6);
    if (!s.null(7)) r.error_message = s.text(7);
    r.error_retryable = s.i64(8) != 0;
    r.owner_pid = s.i64(9);
    r.owner_start = s.text(10);
    return r;
}
constexpr const char* kRunCols =
    "id, thread_id, status, model, input, created_at, completed_at, error_message, error_retryable, owner_pid, "
    "owner_start";

}  // namespace

Result<std::unique_ptr<Store>, std::string> Store::open(const std::string& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and the message must be read
        // from it before it is closed. The handle is null only when it could not be allocated, and
        // closing null does nothing.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return Err{fmt::format("could not open the store {}: {}", path, msg)};
    }
    // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    // From here the Store owns the connection, so an early return from the catch below closes it
    // through the destructor.
    std::unique_ptr<Store> store(new Store(db, path));
    try {
        // With a write-ahead log, readers and a writer in different processes do not block each
        // other. Under NORMAL a power loss may drop the latest commits but does not corrupt the
        // database.
        store->exec("PRAGMA journal_mode=WAL");
        store->exec("PRAGMA synchronous=NORMAL");
        store->exec(kSchema);
    } catch (const std::exception& e) {
        return Err{fmt::format("could not open the store {}: {}", path, e.what())};
    }
    return store;
}

// sqlite3_close() refuses to close while statements are open. Each Stmt is local to a method, so
// none is left by now.
Store::~Store() { sqlite3_close(m_db); }

void Store::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown";
        sqlite3_free(err);
        throw std::runtime_error(fmt::format("store: {}", msg));
    }
}

ThreadRow Store::create_thread(const std::string& cwd, const std::string& title) {
    std::lock_guard lock(m_mutex);
    ThreadRow t;
    t.id = "local-" + uuid_v4();
    t.title = title;
    t.cwd = cwd;
    t.created_at = t.updated_at = now_ms();
    // The columns pinned and archived are left to their schema default of 0.
    Stmt s(m_db, "INSERT INTO threads(id, title, cwd, created_at, updated_at) VALUES(?,?,?,?,?)");
    s.bind(1, t.id).bind(2, t.title).bind(3, t.cwd).bind(4, t.created_at).bind(5, t.updated_at).run();
    return t;
}

std::optional<ThreadRow> Store::thread(const std::string& id) {
    std::lock_guard lock(m_mutex);
    // The formatted SQL lives until the end of this full expression, which is long enough because
    // SQLite has compiled it by the time the constructor returns.
    Stmt s(m_db, fmt::format("SELECT {} FROM threads WHERE id = ?", kThreadCols).c_str());
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_thread(s);
}

std::vector<ThreadRow> Store::list_threads(int64_t limit, int64_t offset, bool archived) {
    std::lock_guard lock(m_mutex);
    // Pinned threads come first, then the most recently updated. The id settles equal times, so
    // that pages cut by LIMIT and OFFSET have a fixed order.
    Stmt s(m_db, fmt::format("SELECT {} FROM threads WHERE archived = ? ORDER BY pinned DESC, updated_at DESC, id "
                             "LIMIT ? OFFSET ?",
                             kThreadCols)
                     .c_str());
    s.bind(1, int64_t{archived ? 1 : 0}).bind(2, limit).bind(3, offset);
    std::vector<ThreadRow> out;
    while (s.step()) out.push_back(read_thread(s));
    return out;
}

// Changes only the values that are given: an unset one is bound as NULL, and COALESCE then keeps
// the column. With only pinned = true, title and archived stay as they were, but updated_at moves
// in any case.
std::optional<ThreadRow> Store::update_thread(const std::string& id, const std::optional<std::string>& title,
                                              std::optional<bool> pinned, std::optional<bool> archived) {
    {
        std::lock_guard lock(m_mutex);
        Stmt s(m_db,
               "UPDATE threads SET title = COALESCE(?, title), pinned = COALESCE(?, pinned), "
               "archived = COALESCE(?, archived), updated_at = ? WHERE id = ?");
        if (title)
            s.bind(1, *title);
        else
            s.bind_null(1);
        if (pinned)
            s.bind(2, int64_t{*pinned ? 1 : 0});
        else
            s.bind_null(2);
        if (archived)
            s.bind(3, int64_t{*archived ? 1 : 0});
        else
            s.bind_null(3);
        s.bind(4, now_ms()).bind(5, id).run();
        // SQLite counts matched rows even if their values stay equal, so 0 means that no such
        // thread exists.
        if (sqlite3_changes(m_db) == 0) return std::nullopt;
    }
    // The block above has released m_mutex, which thread() takes itself. The result is also empty
    // if the thread was deleted in between.
    return thread(id);
}

void Store::touch_thread(const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, "UPDATE threads SET updated_at = ? WHERE id = ?").bind(1, now_ms()).bind(2, id).run();
}

bool Store::delete_thread(const std::string& id) {
    std::lock_guard lock(m_mutex);
    // Makes the five deletes one unit, so a failure halfway leaves the thread whole.
    WriteTxn txn(m_db);
    // Events carry no thread id and are found through the runs table, so they must go before the
    // runs do.
    Stmt(m_db, "DELETE FROM events WHERE run_id IN (SELECT id FROM runs WHERE thread_id = ?)").bind(1, id).run();
    Stmt(m_db, "DELETE FROM runs WHERE thread_id = ?").bind(1, id).run();
    Stmt(m_db, "DELETE FROM messages WHERE thread_id = ?").bind(1, id).run();
    Stmt(m_db, "DELETE FROM attachments WHERE thread_id = ?").bind(1, id).run();
    Stmt(m_db, "DELETE FROM threads WHERE id = ?").bind(1, id).run();
    // Counts only the latest delete, the one on threads, so it must be read before another write
    // statement runs.
    bool removed = sqlite3_changes(m_db) > 0;
    txn.commit();
    return removed;
}

// Creates a queued run, or returns the id of the thread's active run as the error. The check and
// the insert share one immediate transaction, so two processes cannot both find the thread free.
Result<RunRow, std::string> Store::start_run(const std::string& thread_id, const std::string& model, const json& input,
                                             const ProcessIdentity& owner) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    {
        Stmt s(m_db,
               "SELECT id FROM runs WHERE thread_id = ? AND status IN ('queued','running','interrupted') LIMIT 1");
        s.bind(1, thread_id);
        // The id is copied into the error first; then the statement is finalized and the
        // transaction, which has written nothing, is rolled back.
        if (s.step()) return Err{s.text(0)};
    }
    RunRow r;
    r.id = "run-" + uuid_v4();
    r.thread_id = thread_id;
    r.status = "queued";
    r.model = model;
    r.input = input;
    r.created_at = now_ms();
    // Stored so that recover() can later tell whether the process behind this run is still there.
    r.owner_pid = owner.pid;
    r.owner_start = owner.start;
    Stmt(m_db,
         "INSERT INTO runs(id, thread_id, status, model, input, created_at, owner_pid, owner_start) "
         "VALUES(?,?,?,?,?,?,?,?)")
        .bind(1, r.id)
        .bind(2, r.thread_id)
        .bind(3, r.status)
        .bind(4, r.model)
        .bind(5, dump_json(r.input))
        .bind(6, r.created_at)
        .bind(7, r.owner_pid)
        .bind(8, r.owner_start)
        .run();
    Stmt(m_db, "UPDATE threads SET updated_at = ? WHERE id = ?").bind(1, r.created_at).bind(2, thread_id).run();
    txn.commit();
    return r;
}

std::optional<RunRow> Store::run(const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, fmt::format("SELECT {} FROM runs WHERE id = ?", kRunCols).c_str());
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_run(s);
}

std::vector<RunRow> Store::runs(const std::string& thread_id) {
    std::lock_guard lock(m_mutex);
    // Newest first. Two runs created at the same time are ordered by rowid, so the one inserted
    // later comes first.
    Stmt s(m_db,
           fmt::format("SELECT {} FROM runs WHERE thread_id = ? ORDER BY created_at DESC, rowid DESC", kRunCols)
               .c_str());
    s.bind(1, thread_id);
    std::vector<RunRow> out;
    while (s.step()) out.push_back(read_run(s));
    return out;
}

std::optional<RunRow> Store::active_run(const std::string& thread_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, fmt::format("SELECT {} FROM runs WHERE thread_id = ? AND status IN ('queued','running','interrupted') "
                             "ORDER BY created_at DESC LIMIT 1",
                             kRunCols)
                     .c_str());
    s.bind(1, thread_id);
    if (!s.step()) return std::nullopt;
    return read_run(s);
}

std::optional<RunRow> Store::latest_run(const std::string& thread_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db,
           fmt::format("SELECT {} FROM runs WHERE thread_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1", kRunCols)
               .c_str());
    s.bind(1, thread_id);
    if (!s.step()) return std::nullopt;
    return read_run(s);
}

// Overwrites all the outcome columns on each call: a status that is not terminal clears
// completed_at, and a missing message clears an earlier error.
void Store::set_run_status(const std::string& id, const std::string& status,
                           const std::optional<std::string>& error_message, bool retryable) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db,
           "UPDATE runs SET status = ?, completed_at = ?, error_message = ?, error_retryable = ? WHERE id = ?");
    s.bind(1, status);
    if (is_terminal_status(status))
        s.bind(2, now_ms());
    else
        s.bind_null(2);
    if (error_message)
        s.bind(3, *error_message);
    else
        s.bind_null(3);
    s.bind(4, int64_t{retryable ? 1 : 0}).bind(5, id).run();
}

// Appends an event and returns its number within the run. The number is computed inside the
// insert, so no other writer can take it in between: a run without events gets 1, and one whose
// highest is 7 gets 8.
int64_t Store::append_event(const std::string& run_id, const std::string& method, const json& params) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db,
           "INSERT INTO events(run_id, seq, method, params) VALUES(?1, "
           "(SELECT COALESCE(MAX(seq), 0) + 1 FROM events WHERE run_id = ?1), ?2, ?3) RETURNING seq");
    // Parameter ?1 appears twice in the SQL but is bound once.
    s.bind(1, run_id).bind(2, method).bind(3, dump_json(params));
    if (!s.step()) throw std::runtime_error("store: event not appended");
    int64_t seq = s.i64(0);
    // The row from RETURNING arrives before the statement has ended. Stepping on to the end
    // completes the implicit transaction, and a failure there throws instead of being lost in the
    // destructor.
    s.run();
    return seq;
}

// Passes the events with a number above after, in order, until fn returns false. A value of 5
// starts at event 6, and 0 gives them all. The mutex is held while fn runs, so a slow callback
// holds up other threads that use this store.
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
    // A run without events gives 0, which for_each_event() takes as the position before the first
    // event.
    return s.step() ? s.i64(0) : 0;
}

// Numbers the message within its thread and writes that number into the body as well, because
// readers get only the body back. The transaction keeps the number free between reading the
// maximum and inserting.
int64_t Store::append_message(const std::string& thread_id, const std::optional<std::string>& run_id, json body) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    int64_t seq = 1;
    {
        // Numbers are reused after delete_messages_from(): with messages 1 to 9, deleting from 6
        // makes the next one 6 again.
        Stmt s(m_db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE thread_id = ?");
        s.bind(1, thread_id);
        if (s.step()) seq = s.i64(0);
    }
    body["seq"] = seq;
    if (run_id) body["run_id"] = *run_id;
    std::string id = body.value("id", std::string());
    Stmt s(m_db, "INSERT INTO messages(thread_id, seq, id, run_id, body) VALUES(?,?,?,?,?)");
    s.bind(1, thread_id).bind(2, seq).bind(3, id);
    if (run_id)
        s.bind(4, *run_id);
    else
        s.bind_null(4);
    s.bind(5, dump_json(body)).run();
    Stmt(m_db, "UPDATE threads SET updated_at = ? WHERE id = ?").bind(1, now_ms()).bind(2, thread_id).run();
    txn.commit();
    return seq;
}

// Returns up to limit messages older than before_seq, oldest first, leaving out those of skip_run.
// With messages 1 to 5 and a limit of 2, the query yields 5, 4 and 3; the 3 is dropped, the page
// is 4, 5 and next_before_seq is 4. The next call yields 2, 3.
MessagePage Store::messages_page(const std::string& thread_id, std::optional<int64_t> before_seq, int64_t limit,
                                 const std::string& skip_run) {
    std::lock_guard lock(m_mutex);
    // The NULL test is needed because comparing NULL with != is never true in SQL, and messages
    // without a run would vanish.
    Stmt s(m_db,
           "SELECT seq, body FROM messages WHERE thread_id = ? AND seq < ? AND (run_id IS NULL OR run_id != ?) "
           "ORDER BY seq DESC LIMIT ?");
    // One row more than asked for shows whether older messages exist, without a second query.
    s.bind(1, thread_id).bind(2, before_seq.value_or(INT64_MAX)).bind(3, skip_run).bind(4, limit + 1);
    MessagePage page;
    while (s.step()) page.messages.push_back(parse_json(s.text(1)));
    if (static_cast<int64_t>(page.messages.size()) > limit) {
        page.has_more = true;
        // Rows are still newest first here, so the last one is the oldest, the extra row.
        page.messages.pop_back();
    }
    std::reverse(page.messages.begin(), page.messages.end());
    // The oldest message on the page becomes the exclusive bound for the next call. A limit of 0
    // leaves the page empty, hence the check before front().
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

// The message with number seq is deleted too.
void Store::delete_messages_from(const std::string& thread_id, int64_t seq) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, "DELETE FROM messages WHERE thread_id = ? AND seq >= ?").bind(1, thread_id).bind(2, seq).run();
}

std::optional<int64_t> Store::first_message_seq_of_run(const std::string& thread_id, const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT MIN(seq) FROM messages WHERE thread_id = ? AND run_id = ?");
    s.bind(1, thread_id).bind(2, run_id);
    // MIN over no rows still yields one row, holding NULL, so it is the null check that detects a
    // run without messages.
    if (!s.step() || s.null(0)) return std::nullopt;
    return s.i64(0);
}

json Store::add_attachment(const std::string& thread_id, const std::string& filename, const std::string& mime,
                           const std::string& data) {
    // A match at position 0 is a prefix test, and it is case-sensitive: "image/png" gives image,
    // "text/plain" gives text and "application/pdf" gives file.
    std::string kind = mime.rfind("image/", 0) == 0  ? "image"
                       : mime.rfind("text/", 0) == 0 ? "text"
                                                     : "file";
    json record = {{"id", "att-" + uuid_v4()},
                   {"filename", filename},
                   {"mimeType", mime},
                   {"kind", kind},
                   {"sizeBytes", data.size()}};
    std::lock_guard lock(m_mutex);
    // The record is stored as JSON beside the bytes, so the description returned here does not
    // contain the data itself.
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
    // Asking for the thread as well as the id means an attachment of another thread is reported as
    // not found.
    Stmt s(m_db, "SELECT record, data FROM attachments WHERE thread_id = ? AND id = ?");
    s.bind(1, thread_id).bind(2, id);
    if (!s.step()) return std::nullopt;
    return AttachmentRow{parse_json(s.text(0)), s.blob(1)};
}

bool Store::delete_attachment(const std::string& thread_id, const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, "DELETE FROM attachments WHERE thread_id = ? AND id = ?").bind(1, thread_id).bind(2, id).run();
    // Read under the same lock as the delete, so the count cannot come from another thread's
    // statement.
    return sqlite3_changes(m_db) > 0;
}

// Marks as failed the active runs whose owner is gone and returns their ids. Each one gets an
// error event, a lifecycle event and a message in its thread. Runs owned by other living processes
// are left alone.
std::vector<std::string> Store::recover(const std::function<bool(int64_t, const std::string&)>& owner_alive) {
    std::vector<RunRow> stale;
    {
        // The stale runs are collected first and the lock released, because the writing methods
        // called below take m_mutex themselves. It also means that no rows change under an open
        // query.
        std::lock_guard lock(m_mutex);
        Stmt s(m_db, fmt::format("SELECT {} FROM runs WHERE status IN ('queued','running','interrupted')", kRunCols)
                         .c_str());
        while (s.step()) {
            RunRow r = read_run(s);
            if (!owner_alive(r.owner_pid, r.owner_start)) stale.push_back(std::move(r));
        }
    }
    std::vector<std::string> ids;
    const std::string message = "The local runtime stopped before this run finished";
    for (const RunRow& r : stale) {
        // The run leaves the active set here, so a later recover() does not pick it up and report
        // it again.
        set_run_status(r.id, "failed", message, true);
        // One timestamp is shared by both events and the message, so they agree on when the
        // failure was recorded.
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
        // Passing the run id ties the message to the run, so first_message_seq_of_run() and the
        // skip_run filter treat it like the run's other messages.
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
