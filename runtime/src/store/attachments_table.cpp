// The store's attachments: files added to a thread, read whole or a slice at a time.

#include "store/store.h"

#include "base/random.h"
#include "store/records.h"
#include "store/sql.h"

namespace vantorelle::runtime {

using sql::Stmt;

namespace {

// A stored attachment record; one that cannot be read stands as a plain file of its size.
json attachment_record(const std::string& text, const std::string& id, int64_t size) {
    std::optional<json> record = read_record(text);
    if (record && record->is_object()) return std::move(*record);
    return {{"id", id}, {"filename", "attachment"}, {"mimeType", "application/octet-stream"}, {"kind", "file"},
            {"sizeBytes", size}};
}

}  // namespace

json Store::add_attachment(const std::string& thread_id, const std::string& filename, const std::string& mime,
                           const std::string& data) {
    // rfind with position 0 matches only at the very start, so "image/png" gives image, "text/csv"
    // gives text and "application/pdf" falls to file. The match is case-sensitive.
    std::string kind = mime.rfind("image/", 0) == 0  ? "image"
                       : mime.rfind("text/", 0) == 0 ? "text"
                                                     : "file";
    json record = {{"id", "att-" + uuid_v4()},
                   {"filename", filename},
                   {"mimeType", mime},
                   {"kind", kind},
                   {"sizeBytes", data.size()}};
    std::lock_guard lock(m_mutex);
    // The id goes both into its own column, for lookups, and into the record text, which is what
    // readers get back.
    Stmt(m_db, "INSERT INTO attachments(id, thread_id, record, data) VALUES(?,?,?,?)")
        .bind(1, record["id"].get<std::string>())
        .bind(2, thread_id)
        .bind(3, record_text(record))
        .bind_blob(4, data)
        .run();
    return record;
}

// Both ids must match, so an id that belongs to another thread gives nullopt just as an unknown
// one does.
std::optional<AttachmentRow> Store::attachment(const std::string& thread_id, const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt s(m_db, "SELECT record, data, length(data) FROM attachments WHERE thread_id = ? AND id = ?");
    s.bind(1, thread_id).bind(2, id);
    if (!s.step()) return std::nullopt;
    return AttachmentRow{attachment_record(s.text(0), id, s.i64(2)), s.blob(1)};
}

std::optional<AttachmentRow> Store::attachment_slice(const std::string& thread_id, const std::string& id,
                                                     int64_t offset, int64_t length) {
    std::lock_guard lock(m_mutex);
    // substr counts from 1; a blob keeps its bytes (no text conversion).
    Stmt s(m_db, "SELECT record, substr(data, ?, ?), length(data) FROM attachments WHERE thread_id = ? AND id = ?");
    // Offset 4 with length 3 becomes substr(data, 5, 3), the zero-based bytes 4 to 6. An offset
    // past the end still finds the row and yields empty data, so nullopt means no such attachment.
    s.bind(1, offset + 1).bind(2, length).bind(3, thread_id).bind(4, id);
    if (!s.step()) return std::nullopt;
    return AttachmentRow{attachment_record(s.text(0), id, s.i64(2)), s.blob(1)};
}

bool Store::delete_attachment(const std::string& thread_id, const std::string& id) {
    std::lock_guard lock(m_mutex);
    Stmt(m_db, "DELETE FROM attachments WHERE thread_id = ? AND id = ?").bind(1, thread_id).bind(2, id).run();
    // sqlite3_changes reports the connection's latest write, so it is read while the lock is held;
    // another thread's write could otherwise replace the count.
    return sqlite3_changes(m_db) > 0;
}

}  // namespace vantorelle::runtime
