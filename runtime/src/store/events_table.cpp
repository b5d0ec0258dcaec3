// The store's event log: an append-only sequence per run.

#include "store/store.h"

#include <cstdio>
#include <stdexcept>

#include "store/records.h"
#include "store/sql.h"

namespace vantorelle::runtime {

using sql::Stmt;
using sql::WriteTxn;

// Takes no lock itself: callers hold m_mutex, and append_event_with_status also has a transaction
// open around it.
int64_t Store::insert_event(const std::string& run_id, const std::string& method, const json& params) {
    // The number is computed inside the INSERT, so no other writer can take it between reading and
    // inserting. A run with no events gives 0 + 1 = 1; one whose last is 7 gives 8.
    Stmt s(m_db,
           "INSERT INTO events(run_id, seq, method, params) VALUES(?1, "
           "(SELECT COALESCE(MAX(seq), 0) + 1 FROM events WHERE run_id = ?1), ?2, ?3) RETURNING seq");
    s.bind(1, run_id).bind(2, method).bind(3, record_text(params));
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
    // Status and event commit together, so another process sees both or neither; if insert_event
    // throws, commit is not reached.
    WriteTxn txn(m_db);
    update_status(run_id, status, error_message, retryable);
    int64_t seq = insert_event(run_id, method, params);
    txn.commit();
    return seq;
}

// fn runs with m_mutex held, so it must not call Store methods that take the lock. `after` is
// exclusive: 0 replays the log from its start, 5 resumes at 6.
void Store::for_each_event(const std::string& run_id, int64_t after,
                           const std::function<bool(const StoredEvent&)>& fn) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT seq, method, params FROM events WHERE run_id = ? AND seq > ? ORDER BY seq");
    s.bind(1, run_id).bind(2, after);
    while (s.step()) {
        std::optional<json> params = read_record(s.text(2));
        if (!params) {
            // Its followers see the events around it; the one that cannot be read is left out.
            std::fprintf(stderr, "store: event %lld of run %s cannot be read; left out\n",
                         static_cast<long long>(s.i64(0)), run_id.c_str());
            continue;
        }
        StoredEvent e{s.i64(0), s.text(1), std::move(*params)};
        if (!fn(e)) return;
    }
}

// An empty log gives 0, which passed as `after` to for_each_event starts from the first event.
int64_t Store::last_event_seq(const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT COALESCE(MAX(seq), 0) FROM events WHERE run_id = ?");
    s.bind(1, run_id);
    return s.step() ? s.i64(0) : 0;
}

}  // namespace vantorelle::runtime
