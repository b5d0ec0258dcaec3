#pragma once
// Minimal perfect hashing of the embedded file paths (hash and displace).
//
// Every key hashes to one 64-bit value h (seeded). The key's bucket is h % buckets; each bucket
// carries a displacement d, and the key's slot is mix(h, d) % slots. The build picks, bucket by
// bucket (largest first), the smallest d that puts every key of the bucket into a free slot.
// Slots equal keys, so the table has no holes. The generator and the run-time lookup both go
// through these functions, so they cannot disagree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantorelle::framework::perfect_hash {

// Seeded 64-bit hash of a key (FNV-1a over the bytes, then a strong finaliser).
std::uint64_t hash(std::string_view key, std::uint64_t seed);

// Slot scrambler for a displacement: mix(h, d) % slots is the key's slot.
std::uint64_t mix(std::uint64_t h, std::uint32_t displacement);

// Buckets used for a given number of keys (about three keys a bucket, at least one).
std::size_t bucket_count(std::size_t keys);

// The slot of `key` in a table of `slots` entries. `displacements` must not be empty when
// `slots` is not zero.
std::size_t slot_of(std::string_view key, std::uint64_t seed,
                    std::span<const std::uint32_t> displacements, std::size_t slots);

struct Layout {
    std::uint64_t seed = 0;
    std::vector<std::uint32_t> displacements;  // one per bucket
    std::vector<std::uint32_t> slot_of_key;    // slot_of_key[i]: slot of keys[i]
};

// Builds a layout for distinct keys, retrying with other seeds when a bucket cannot be placed.
// Throws std::invalid_argument on a duplicate key; returns nullopt only if every seed tried fails
// (which does not happen for distinct keys in practice).
std::optional<Layout> build(std::span<const std::string_view> keys);

}  // namespace vantorelle::framework::perfect_hash
