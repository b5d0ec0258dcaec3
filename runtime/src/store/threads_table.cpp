// The store's threads: created, listed, changed and deleted with everything they hold.

#include "store/store.h"

#include <fmt/format.h>

#include "base/random.h"
#include "store/clock.h"
#include "store/sql.h"

namespace vantorelle::runtime {

namespace {

using sql::select_one;
using sql::Stmt;
using sql::WriteTxn;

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
// read_thread takes these by position, from 0 for id to 6 for archived, so the list and the
// indices have to change together.
constexpr const char* kThreadCols = "id, title, cwd, created_at, updated_at, pinned, archived";

}  // namespace

ThreadRow Store::create_thread(const std::string& cwd, const std::string& title) {
    std::lock_guard lock(m_mutex);
    ThreadRow t;
    t.id = "local-" + uuid_v4();
    t.title = title;
    t.cwd = cwd;
    t.created_at = t.updated_at = now_ms();
    // pinned and archived are not named here, so a new row gets whatever the table's schema gives
    // them.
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
    // The id at the end makes the order total, so threads with equal times do not swap places
    // between two pages: limit 20 with offset 20 gives the 21st to 40th row of one fixed order.
    Stmt s(m_db, fmt::format("SELECT {} FROM threads WHERE archived = ? ORDER BY pinned DESC, updated_at DESC, id "
                             "LIMIT ? OFFSET ?",
                             kThreadCols));
    s.bind(1, int64_t{archived ? 1 : 0}).bind(2, limit).bind(3, offset);
    std::vector<ThreadRow> out;
    while (s.step()) out.push_back(read_thread(s));
    return out;
}

// A field passed as nullopt is bound as NULL, and COALESCE then keeps the stored value: with just
// pinned = true the first three parameters are NULL, 1, NULL. updated_at moves even when no field
// is given, which lifts the thread in list_threads.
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
        // SQLite counts a matched row even if its values stay the same, so zero means that no
        // thread has this id.
        if (sqlite3_changes(m_db) == 0) return std::nullopt;
    }
    return thread(id);
}

bool Store::delete_thread(const std::string& id) {
    std::lock_guard lock(m_mutex);
    WriteTxn txn(m_db);
    // Events are found through their runs, so they must go before the runs do; in the other order
    // the subquery would find nothing and the events would stay.
    Stmt(m_db, "DELETE FROM events WHERE run_id IN (SELECT id FROM runs WHERE thread_id = ?)").bind(1, id).run();
    Stmt(m_db, "DELETE FROM runs WHERE thread_id = ?").bind(1, id).run();
    Stmt(m_db, "DELETE FROM messages WHERE thread_id = ?").bind(1, id).run();
    Stmt(m_db, "DELETE FROM attachments WHERE thread_id = ?").bind(1, id).run();
    Stmt(m_db, "DELETE FROM threads WHERE id = ?").bind(1, id).run();
    // sqlite3_changes counts the latest DELETE alone, so the one on threads has to come last: the
    // result tells whether the thread existed, not whether it had messages.
    bool removed = sqlite3_changes(m_db) > 0;
    txn.commit();
    return removed;
}

}  // namespace vantorelle::runtime
