/*
 * Builds and reads a hash table in which n keys fill exactly n slots. build rejects duplicates and
 * tries a chain of seeds; for each, try_seed groups the keys into buckets and searches a
 * displacement per bucket. AssetTable::find repeats the same hash, bucket and mix steps through
 * slot_of, so a table works only with the seed and displacements it was built with, and a change
 * to these functions invalidates layouts already generated.
 */
#include "framework/perfect_hash.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "framework/context.h"

namespace vantorelle::framework {
namespace perfect_hash {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t finalise(std::uint64_t x) {
    // splitmix64 finaliser: every input bit affects every output bit.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

// Displacement search budget for one bucket. A lone key in an almost full table needs about
// `slots` tries on average, so the budget grows with the table.
std::uint32_t displacement_budget(std::size_t slots) {
    // The floor of 65536 tries holds up to 1024 slots; 5000 slots give 320000. The cap keeps the
    // result within the 32 bits of a displacement.
    const std::size_t budget = std::max<std::size_t>(1u << 16, slots * 64);
    return static_cast<std::uint32_t>(std::min<std::size_t>(budget, 0xffffffffu));
}

std::optional<Layout> try_seed(std::span<const std::string_view> keys, std::uint64_t seed) {
    const std::size_t n = keys.size();
    const std::size_t nbuckets = bucket_count(n);

    std::vector<std::uint64_t> hashes(n);
    std::vector<std::vector<std::uint32_t>> buckets(nbuckets);
    for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = hash(keys[i], seed);
        buckets[hashes[i] % nbuckets].push_back(static_cast<std::uint32_t>(i));
    }

    std::vector<std::uint32_t> order(nbuckets);
    std::iota(order.begin(), order.end(), 0u);
    // Large buckets go first, while many slots are still free; the stable sort keeps equal sizes
    // in index order, so the layout stays reproducible.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return buckets[a].size() > buckets[b].size();
    });

    Layout layout;
    layout.seed = seed;
    layout.displacements.assign(nbuckets, 0);
    layout.slot_of_key.assign(n, 0);
    std::vector<bool> taken(n, false);
    std::vector<std::size_t> trial;
    const std::uint32_t budget = displacement_budget(n);

    for (std::uint32_t b : order) {
        const auto& members = buckets[b];
        if (members.empty()) break;  // sorted by size: the rest are empty too
        bool placed = false;
        for (std::uint32_t d = 0; d < budget && !placed; ++d) {
            trial.clear();
            bool fits = true;
            for (std::uint32_t k : members) {
                const std::size_t slot = mix(hashes[k], d) % n;
                // A slot may clash with an earlier bucket or with a key of this same bucket, which
                // taken does not show until the whole bucket fits.
                if (taken[slot] || std::find(trial.begin(), trial.end(), slot) != trial.end()) {
                    fits = false;
                    break;
                }
                trial.push_back(slot);
            }
            if (!fits) continue;
            for (std::size_t j = 0; j < members.size(); ++j) {
                taken[trial[j]] = true;
                layout.slot_of_key[members[j]] = static_cast<std::uint32_t>(trial[j]);
            }
            layout.displacements[b] = d;
            placed = true;
        }
        // One bucket without a place spoils the seed; build then starts over with the next.
        if (!placed) return std::nullopt;
    }
    return layout;
}

}  // namespace

std::uint64_t hash(std::string_view key, std::uint64_t seed) {
    std::uint64_t h = kFnvOffset ^ finalise(seed);
    for (unsigned char c : key) {
        h ^= c;
        h *= kFnvPrime;
    }
    return finalise(h ^ key.size());
}

std::uint64_t mix(std::uint64_t h, std::uint32_t displacement) {
    // Adding one lets displacement 0 shift h too. The odd multiplier gives each displacement a
    // different sum, so for one h no two yield the same 64-bit value, though their slots may
    // coincide.
    return finalise(h + (static_cast<std::uint64_t>(displacement) + 1) * 0x9e3779b97f4a7c15ull);
}

// Rounds up: 3 keys need 1 bucket, 4 need 2 and 7 need 3. Zero keys still get one, so a modulo by
// the bucket count is defined.
std::size_t bucket_count(std::size_t keys) { return std::max<std::size_t>(1, (keys + 2) / 3); }

std::size_t slot_of(std::string_view key, std::uint64_t seed,
                    std::span<const std::uint32_t> displacements, std::size_t slots) {
    const std::uint64_t h = hash(key, seed);
    return mix(h, displacements[h % displacements.size()]) % slots;
}

std::optional<Layout> build(std::span<const std::string_view> keys) {
    {
        // Equal keys share a hash under every seed and could never get separate slots; refusing
        // them here avoids a search that must fail.
        std::unordered_set<std::string_view> seen;
        for (auto key : keys) {
            if (!seen.insert(key).second)
                throw std::invalid_argument("duplicate key in perfect hash: " + std::string(key));
        }
    }
    if (keys.empty()) return Layout{0, {0}, {}};
    // Fixed seed sequence: the same keys give the same table on every build.
    std::uint64_t seed = 0x5eed0f7ab1e5ull;
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (auto layout = try_seed(keys, seed)) return layout;
        seed = finalise(seed + 0x9e3779b97f4a7c15ull);
    }
    return std::nullopt;
}

}  // namespace perfect_hash

const EmbeddedFile* AssetTable::find(std::string_view path) const {
    // An empty table would mean a modulo by zero in slot_of.
    if (files.empty() || displacements.empty()) return nullptr;
    const std::size_t slot = perfect_hash::slot_of(path, seed, displacements, files.size());
    const EmbeddedFile& candidate = files[slot];
    // Any path, known or not, lands on some slot, so only the full comparison tells a hit from a
    // miss.
    return candidate.path == path ? &candidate : nullptr;
}

}  // namespace vantorelle::framework
