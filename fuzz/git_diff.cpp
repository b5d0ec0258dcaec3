// The reader of git's patch and -z listings: the diff it builds does not depend on how git's
// output was cut into pieces, keeps every file within its limit and the whole within its limit
// but for the headers of the files after it, and the listings' records are read without fault.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tools/git_diff_reader.h"

using namespace vantorelle::runtime;

namespace {

std::string read_patch(std::string_view text, DiffLimits limits, std::string_view seed, bool whole) {
    DiffBuilder diff(limits);
    PatchReader reader(diff);
    if (whole)
        reader.feed(text);
    else
        vantorelle::fuzz::in_pieces(text, seed, [&](std::string_view piece) { reader.feed(piece); });
    reader.finish();
    return diff.take();
}

std::size_t count_files(std::string_view diff) {
    std::size_t files = 0;
    for (std::size_t at = 0; at < diff.size();) {
        if (diff.substr(at, 11) == "diff --git ") ++files;
        std::size_t nl = diff.find('\n', at);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vantorelle::fuzz::Input input(data, size);
    DiffLimits limits;
    limits.file = input.in_range(16, 2048);
    limits.whole = input.in_range(16, 8192);
    const std::string_view seed = input.rest().substr(0, 8);
    const std::string_view text = input.rest();

    const std::string diff = read_patch(text, limits, seed, true);
    FUZZ_CHECK(read_patch(text, limits, seed, false) == diff);
    // Nothing but what git wrote, and the cut's line, and every part a file's. (A "diff --git"
    // line longer than a file's allowance is left out with the rest of its file: git's are at most
    // two paths long, far below it.)
    std::size_t longest = 0;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t nl = std::min(text.find('\n', at), text.size());
        longest = std::max(longest, nl - at + 1);
        at = nl + 1;
    }
    if (longest <= limits.file) FUZZ_CHECK(diff.empty() || diff.substr(0, 11) == "diff --git ");
    FUZZ_CHECK(diff.empty() || diff.back() == '\n');
    // Each file of git's output adds at most its own allowance and a cut line past the whole's.
    const std::size_t files = count_files(text);
    FUZZ_CHECK(count_files(diff) <= files);
    FUZZ_CHECK(diff.size() <= limits.whole + files * (limits.file + kDiffCut.size()));

    // The listings, as the same bytes could come from --numstat -z and --name-status -z.
    const std::size_t half = text.size() / 2;
    auto changes = read_file_changes(text.substr(0, half), text.substr(half));
    for (const FileChange& c : changes) {
        FUZZ_CHECK(c.additions >= 0 && c.deletions >= 0);
        FUZZ_CHECK(!c.binary || (c.additions == 0 && c.deletions == 0));
        (void)vantorelle::dump_json(c.to_json());
    }
    return 0;
}
