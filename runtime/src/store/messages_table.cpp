// The store's messages: each thread's transcript, numbered in order, read a page at a time.

#include "store/store.h"

#include <algorithm>

#include "store/clock.h"
#include "store/records.h"
#include "store/sql.h"

namespace vantorelle::runtime {

using sql::Stmt;
using sql::WriteTxn;

namespace {

// The columns a message is read from, in the order `message_at` takes them.
constexpr const char* kMessageCols = "body, id, seq, run_id";

// The message of the current row (kMessageCols from column `at` on); one that cannot be read is
// its stand-in, so a damaged message never takes its thread's transcript down with it.
json message_at(const Stmt& s, int at = 0) {
    std::optional<json> body = read_record(s.text(at));
    if (body && body->is_object()) return std::move(*body);
    // The offsets follow kMessageCols: id, seq and run_id come right after body, so reordering
    // that list means changing these too.
    return unreadable_message(s.text(at + 1), s.i64(at + 2), s.opt_text(at + 3));
}

// The messages of a query that selects kMessageCols, in its order.
std::vector<json> bodies(Stmt& s) {
    std::vector<json> out;
    while (s.step()) out.push_back(message_at(s));
    return out;
}

}  // namespace

int64_t Store::append_message(const std::string& thread_id, const std::optional<std::string>& run_id, json body) {
    std::lock_guard lock(m_mutex);
    // The next number is read and used inside one write transaction, so two processes appending to
    // the same thread cannot both take it.
    WriteTxn txn(m_db);
    int64_t seq = 1;
    {
        // Numbers follow the highest one left, not a lasting counter: after delete_messages_from
        // removes 5 and up, the next message is 5 again. The block ends this statement before the
        // insert.
        Stmt s(m_db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE thread_id = ?");
        s.bind(1, thread_id);
        if (s.step()) seq = s.i64(0);
    }
    // Readers hand back only the body, so its seq and run_id must agree with the columns; a seq
    // already in the body is overwritten.
    body["seq"] = seq;
    if (run_id) body["run_id"] = *run_id;
    std::string id = body.value("id", std::string());
    Stmt(m_db, "INSERT INTO messages(thread_id, seq, id, run_id, body) VALUES(?,?,?,?,?)")
        .bind(1, thread_id)
        .bind(2, seq)
        .bind(3, id)
        .bind(4, run_id)
        .bind(5, record_text(body))
        .run();
    // Committed with the message, so the thread's activity time never moves without it.
    Stmt(m_db, "UPDATE threads SET updated_at = ? WHERE id = ?").bind(1, now_ms()).bind(2, thread_id).run();
    txn.commit();
    return seq;
}

// Walks from the newest matching message backwards until the page is full, then reverses it to
// oldest first. before_seq is exclusive and from_seq inclusive; an absent bound becomes the
// extreme int64 value and so excludes nothing in practice.
MessagePage Store::messages_page(const std::string& thread_id, const PageQuery& q) {
    std::lock_guard lock(m_mutex);
    // In SQL, NULL != x is not true, so messages without a run need the IS NULL test to stay in
    // the page.
    Stmt s(m_db,
           fmt::format("SELECT {} FROM messages WHERE thread_id = ? AND seq < ? AND seq >= ? "
                       "AND (run_id IS NULL OR run_id != ?) ORDER BY seq DESC",
                       kMessageCols));
    s.bind(1, thread_id)
        .bind(2, q.before_seq.value_or(INT64_MAX))
        .bind(3, q.from_seq.value_or(INT64_MIN))
        .bind(4, q.skip_run);
    MessagePage page;
    size_t bytes = 0;
    while (s.step()) {
        const size_t size = s.text_size(0);
        // The byte limit applies only once the page holds something, so a single message larger
        // than max_bytes still comes through and paging can move on. With max_bytes 100 and sizes
        // 60 then 50, the second would make 110 and ends the page.
        bool full = static_cast<int64_t>(page.messages.size()) >= q.limit ||
                    (!page.messages.empty() && bytes + size > q.max_bytes);
        if (full) {
            page.has_more = true;
            break;
        }
        bytes += size;
        page.messages.push_back(message_at(s));
    }
    std::reverse(page.messages.begin(), page.messages.end());
    // Without from_seq, a loop that ran out of rows has reached the start of the thread. With
    // messages 1 to 10 and from_seq 6, the page holds 6 to 10 and this query finds 5, so has_more
    // becomes true.
    if (!page.has_more && !page.messages.empty() && q.from_seq) {
        // Bounded below by from_seq: older messages may still exist before it.
        Stmt older(m_db,
                   "SELECT 1 FROM messages WHERE thread_id = ? AND seq < ? AND (run_id IS NULL OR run_id != ?) LIMIT 1");
        older.bind(1, thread_id).bind(2, page.messages.front().value("seq", int64_t{0})).bind(3, q.skip_run);
        page.has_more = older.step();
    }
    // The oldest seq on this page serves as the next before_seq; being exclusive there, 6 makes
    // the next page end at 5 with no overlap.
    if (page.has_more && !page.messages.empty()) page.next_before_seq = page.messages.front().value("seq", int64_t{0});
    return page;
}

std::vector<json> Store::all_messages(const std::string& thread_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, fmt::format("SELECT {} FROM messages WHERE thread_id = ? ORDER BY seq", kMessageCols));
    s.bind(1, thread_id);
    return bodies(s);
}

std::vector<json> Store::messages_after(const std::string& thread_id, int64_t after) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, fmt::format("SELECT {} FROM messages WHERE thread_id = ? AND seq > ? ORDER BY seq", kMessageCols));
    s.bind(1, thread_id).bind(2, after);
    return bodies(s);
}

std::vector<json> Store::run_messages(const std::string& thread_id, const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, fmt::format("SELECT {} FROM messages WHERE thread_id = ? AND run_id = ? ORDER BY seq", kMessageCols));
    s.bind(1, thread_id).bind(2, run_id);
    return bodies(s);
}

// Inclusive: the message numbered `seq` goes too.
void Store::delete_messages_from(const std::string& thread_id, int64_t seq) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, "DELETE FROM messages WHERE thread_id = ? AND seq >= ?").bind(1, thread_id).bind(2, seq).run();
}

std::optional<int64_t> Store::first_message_seq_of_run(const std::string& thread_id, const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT MIN(seq) FROM messages WHERE thread_id = ? AND run_id = ?");
    s.bind(1, thread_id).bind(2, run_id);
    if (!s.step()) return std::nullopt;
    // MIN over no rows still returns one row, holding NULL, so a run without messages is told
    // apart here and not by the step above.
    return s.opt_i64(0);
}

}  // namespace vantorelle::runtime
