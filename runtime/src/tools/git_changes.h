#pragma once
// The working-tree changes of a thread's folder, read with the git CLI (argument lists, no shell,
// the repository's own programs and hooks disabled): per repository its numstat and unified diff
// against HEAD, untracked files as additions.

#include <string>

#include "base/json.h"
#include "tools/git_diff_reader.h"

namespace vantorelle::runtime {

// Each file's diff and the whole are cut at the limits of git_diff_reader.h.
// Untracked files beyond this many are counted but not read.
inline constexpr size_t kMaxUntrackedRead = 2000;

// {repositories [{repo, slug, branch, stats {filesChanged, insertions, deletions}, numstat [{path,
// additions, deletions, status, binary?}], diff}], totalStats {filesChanged, insertions, deletions,
// reposWithChanges}, base {type "working_tree", baseBranch} | null}. A folder outside any
// repository gives no repositories.
json git_changes(const std::string& cwd);

}  // namespace vantorelle::runtime
