/*
 * Turns git's raw output into file records and a size-limited diff. PatchReader accepts the patch
 * in pieces of any length, joins them into lines and gathers one file's section at a time; when
 * the next file starts, or at finish, the section goes to DiffBuilder, which applies the limit for
 * the whole. Separately, read_file_changes merges the two NUL-separated listings into one record
 * per numstat entry.
 */
#include "tools/git_diff_reader.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace vantorelle::runtime {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A count as git prints it; anything else counts as nothing.
int64_t count_of(std::string_view text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && value >= 0 ? value : 0;
}

}  // namespace

// With a whole limit of 100 and 80 bytes held, a section of 30 shrinks to its header plus the cut
// line. The header is added even past the limit, so the file stays visible in the diff, and a
// later, smaller section may still fit whole.
void DiffBuilder::add_file(std::string section, size_t header_end) {
    if (m_out.size() + section.size() > m_limits.whole) {
        section.resize(std::min(header_end, section.size()));
        section += kDiffCut;
    }
    m_out += section;
}

// Chunks end anywhere: "ab" followed by "c\nd" passes on "abc\n" and keeps "d" for the next call.
// What is held back never exceeds one file's limit.
void PatchReader::feed(std::string_view chunk) {
    const size_t limit = m_out.limits().file;
    while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
        chunk.remove_prefix(part.size());
        if (m_skipping) {
            // the rest of a line longer than a file's whole allowance
        } else if (m_partial.size() + part.size() <= limit) {
            m_partial.append(part);
        } else {
            m_cut = true;  // a line longer than a file's whole allowance: left out to its end
            m_skipping = true;
            m_partial.clear();
        }
        if (nl == std::string_view::npos) return;
        if (!m_partial.empty()) line(m_partial);
        m_partial.clear();
        m_skipping = false;
    }
}

// Needed once after the last feed, since no further "diff --git" line comes to close the last
// file. A final line without a newline is given one.
void PatchReader::finish() {
    if (!m_partial.empty()) {
        m_partial += '\n';
        line(m_partial);
    }
    m_partial.clear();
    m_skipping = false;
    close_file();
}

void PatchReader::line(std::string_view l) {
    // Lines inside a hunk start with a space, "+", "-" or "\", so file content that reads "diff
    // --git" cannot be mistaken for a new file.
    if (starts_with(l, "diff --git ")) {
        close_file();
        m_open = true;
    }
    if (!m_open) return;
    if (!m_in_hunks && (starts_with(l, "@@") || starts_with(l, "Binary files ") || starts_with(l, "GIT binary patch"))) {
        m_in_hunks = true;
        // Taken before the line is appended, so the header stops just ahead of the first hunk or
        // binary note.
        m_header_end = m_file.size();
    }
    // After the first line that does not fit, shorter ones are dropped too; what is kept is thus
    // an unbroken beginning of the section.
    if (m_cut) return;
    if (m_file.size() + l.size() > m_out.limits().file) {
        m_cut = true;
        return;
    }
    m_file += l;
}

void PatchReader::close_file() {
    if (m_open) {
        // Where the header ends is taken before the cut's line is added (a file cut here and past
        // the whole's limit keeps its header and one cut line) and before the text is handed over.
        const size_t header_end = m_in_hunks ? m_header_end : std::min(m_file.size(), size_t{4096});
        if (m_cut) m_file += kDiffCut;
        m_out.add_file(std::move(m_file), header_end);
    }
    // A moved-from string has unspecified contents, so it is cleared before the next file is
    // gathered.
    m_file.clear();
    m_open = m_cut = m_in_hunks = false;
    m_header_end = 0;
}

json FileChange::to_json() const {
    json out = {{"path", path}, {"additions", additions}, {"deletions", deletions}, {"status", std::string(1, status)}};
    if (binary) out["binary"] = true;
    return out;
}

// Empty fields in the middle are kept, so paired fields stay aligned; a closing NUL adds none:
// "a\0\0b\0" gives "a", "", "b".
std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<FileChange> read_file_changes(std::string_view numstat, std::string_view name_status) {
    std::vector<FileChange> files;
    std::map<std::string, size_t, std::less<>> index;
    for (const std::string& record : split_nul(numstat)) {
        size_t t1 = record.find('\t');
        // Only the first two tabs separate fields, so a tab within the path stays in it:
        // "3\t1\tsrc/a.c" gives 3 additions, 1 deletion and "src/a.c". Git prints "-" for both
        // counts of a binary file.
        size_t t2 = t1 == std::string::npos ? std::string::npos : record.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        FileChange c;
        std::string_view view(record);
        std::string_view a = view.substr(0, t1), d = view.substr(t1 + 1, t2 - t1 - 1);
        c.path = record.substr(t2 + 1);
        c.binary = a == "-" || d == "-";
        if (!c.binary) {
            c.additions = count_of(a);
            c.deletions = count_of(d);
        }
        // The size before the push is the position the new record will have.
        index[c.path] = files.size();
        files.push_back(std::move(c));
    }
    std::vector<std::string> statuses = split_nul(name_status);
    // Fields come in pairs, as in "M", "src/a.c"; an odd one at the end is ignored. A path absent
    // from numstat is skipped, and only the first letter of the status is kept.
    for (size_t i = 0; i + 1 < statuses.size(); i += 2) {
        auto it = index.find(statuses[i + 1]);
        if (it != index.end() && !statuses[i].empty()) files[it->second].status = statuses[i][0];
    }
    return files;
}

}  // namespace vantorelle::runtime
