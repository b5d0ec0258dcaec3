#pragma once
// Reading what git prints of a working tree's changes: the patch, split into files and cut at
// its limits as it streams past, and the NUL-separated records of --numstat and --name-status.
// Pure text in, text out: the git process itself is run by git_changes.cpp.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vantorelle::runtime {

// One file's diff is cut after this many bytes, the whole diff after `kMaxDiff`; a cut diff ends
// with the line "[diff truncated]".
inline constexpr size_t kMaxFileDiff = 512 * 1024;
inline constexpr size_t kMaxDiff = 8 * 1024 * 1024;
inline constexpr std::string_view kDiffCut = "[diff truncated]\n";

struct DiffLimits {
    size_t file = kMaxFileDiff;
    size_t whole = kMaxDiff;
};

// Builds the diff file by file: each file's part cut at the file limit; once the whole reaches
// its limit, the files after it keep only their header lines, so each can still be found by its
// "diff --git" line and shows the cut.
class DiffBuilder {
public:
    explicit DiffBuilder(DiffLimits limits = {}) : m_limits(limits) {}

    // `header_end`: where the file's header lines end in `section` (at most its size).
    void add_file(std::string section, size_t header_end);
    const DiffLimits& limits() const { return m_limits; }
    std::string take() { return std::move(m_out); }

private:
    DiffLimits m_limits;
    std::string m_out;
};

// Splits git's patch output into files as it streams, cutting each at the file limit. What comes
// before the first "diff --git" line is not part of any file and is left out.
class PatchReader {
public:
    explicit PatchReader(DiffBuilder& out) : m_out(out) {}

    void feed(std::string_view chunk);
    void finish();

private:
    void line(std::string_view l);
    void close_file();

    DiffBuilder& m_out;
    std::string m_partial;
    bool m_skipping = false;  // inside a line too long to keep, until its end
    std::string m_file;
    bool m_open = false;
    bool m_cut = false;
    bool m_in_hunks = false;
    size_t m_header_end = 0;
};

struct FileChange {
    std::string path;
    int64_t additions = 0;
    int64_t deletions = 0;
    char status = 'M';
    bool binary = false;

    json to_json() const;
};

// The parts of a NUL-separated listing (git's -z output); a final NUL ends the last part.
std::vector<std::string> split_nul(std::string_view text);

// The files of `git diff --numstat -z` with their status from `git diff --name-status -z`
// (records of other shapes are skipped; counts that are not numbers count as 0).
std::vector<FileChange> read_file_changes(std::string_view numstat, std::string_view name_status);

}  // namespace vantorelle::runtime
