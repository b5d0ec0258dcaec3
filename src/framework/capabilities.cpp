// Command lookups in the capability table.
//
// The generated table lists commands sorted and without duplicates, so a hit is a binary search.
// A table built by hand need not be sorted; a miss therefore falls back to a scan, which keeps
// the answer right for any table while the common case (a granted command) stays logarithmic.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.h"

namespace vantorelle::framework {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
    // Hand-rolled lower bound: unlike std::binary_search it has no precondition on the order, so an
    // unsorted vector only costs the fallback scan.
    std::size_t lo = 0, hi = names.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (std::string_view(names[mid]) < name)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < names.size() && names[lo] == name) return true;
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool CapabilityTable::is_known(std::string_view command) const { return contains(known_commands, command); }

bool CapabilityTable::is_granted(std::string_view window, std::string_view command) const {
    for (const auto& grant : grants) {
        if (grant.window == window && contains(grant.commands, command)) return true;
    }
    return false;
}

}  // namespace vantorelle::framework
