/*
 * A Stmt is prepared, bound, stepped and read in that order, and finalised when it goes out of
 * scope. Parameters count from 1 and columns from 0, as in SQLite. WriteTxn brackets several
 * statements, and select_one wraps the common lookup by a single key. None of these own the
 * connection or lock anything, so the caller keeps it open and serialises its use.
 */
#pragma once
// Prepared statements and write transactions over one SQLite connection. Failures throw; the
// server turns them into error answers, never into an ended process.

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vantorelle::runtime::sql {

class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(fmt::format("store: {}", sqlite3_errmsg(db)));
    }
    Stmt(sqlite3* db, const std::string& sql) : Stmt(db, sql.c_str()) {}
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string may
        // be bound.
        sqlite3_bind_text(m_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Without this overload a literal would convert equally well to string, string_view and
    // optional string, and the call would be ambiguous.
    Stmt& bind(int i, const char* v) { return bind(i, std::string(v)); }
    Stmt& bind(int i, std::string_view v) { return bind(i, std::string(v)); }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    Stmt& bind(int i, const std::optional<std::string>& v) {
        if (v) return bind(i, *v);
        sqlite3_bind_null(m_stmt, i);
        return *this;
    }
    Stmt& bind(int i, const std::optional<int64_t>& v) {
        if (v) return bind(i, *v);
        sqlite3_bind_null(m_stmt, i);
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
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(fmt::format("store: {}", sqlite3_errmsg(m_db)));
    }
    void run() {
        // Rows are discarded; stepping on to the end makes sure the statement completes.
        while (step()) {
        }
    }
    std::string text(int c) const {
        // The text is fetched before its length, because fetching may convert the value and change
        // its size. NULL reads as an empty string; opt_text tells the two apart.
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, c))) : std::string();
    }
    std::optional<std::string> opt_text(int c) const {
        if (null(c)) return std::nullopt;
        return text(c);
    }
    std::string blob(int c) const {
        auto p = static_cast<const char*>(sqlite3_column_blob(m_stmt, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, c))) : std::string();
    }
    // The length of a text column, without copying it.
    size_t text_size(int c) const {
        (void)sqlite3_column_text(m_stmt, c);
        return static_cast<size_t>(sqlite3_column_bytes(m_stmt, c));
    }
    int64_t i64(int c) const { return sqlite3_column_int64(m_stmt, c); }
    std::optional<int64_t> opt_i64(int c) const {
        if (null(c)) return std::nullopt;
        return i64(c);
    }
    // Ask this before reading the value, as opt_text and opt_i64 do: after a conversion SQLite no
    // longer defines the column's type.
    bool null(int c) const { return sqlite3_column_type(m_stmt, c) == SQLITE_NULL; }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

inline void exec(sqlite3* db, const char* statements) {
    char* err = nullptr;
    if (sqlite3_exec(db, statements, nullptr, nullptr, &err) != SQLITE_OK) {
        // Copied first, since the message is freed before the throw.
        std::string msg = err ? err : "unknown";
        sqlite3_free(err);
        throw std::runtime_error(fmt::format("store: {}", msg));
    }
}

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class WriteTxn {
public:
    // Takes the write lock at once, so what the transaction reads cannot be changed by another
    // writer before it commits.
    explicit WriteTxn(sqlite3* db) : m_db(db) { exec(db, "BEGIN IMMEDIATE"); }
    ~WriteTxn() {
        // Also covers an early return without commit. The plain SQLite call is used because a
        // destructor must not throw.
        if (!m_done) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTxn(const WriteTxn&) = delete;
    WriteTxn& operator=(const WriteTxn&) = delete;
    void commit() {
        exec(m_db, "COMMIT");
        // Reached only when COMMIT succeeded; otherwise the destructor still rolls back.
        m_done = true;
    }

private:
    sqlite3* m_db;
    bool m_done = false;
};

// The first row of a query with one text parameter, read by `read`.
template <class Read>
auto select_one(sqlite3* db, const std::string& sql, const std::string& key, Read read)
    -> std::optional<decltype(read(std::declval<const Stmt&>()))> {
    Stmt s(db, sql);
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    // The reader must copy what it needs, as the statement is finalised on return.
    return read(s);
}

}  // namespace vantorelle::runtime::sql
