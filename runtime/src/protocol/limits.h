#pragma once
// The protocol's bounds, for what the runtime reads and what it writes. Every reader and writer
// of the runtime's JSON takes its depth from here, so that what one part writes the next reads:
// a record nests at most kMaxRecordDepth levels, so it still fits in any line that carries it.

#include <cstddef>

#include "base/json.h"

namespace vantorelle::runtime {

// The longest line either side of the protocol writes: what the host relays.
inline constexpr std::size_t kMaxLine = 16u * 1024u * 1024u;
// How deep a line may nest, in both directions.
inline constexpr std::size_t kMaxLineDepth = kMaxJsonDepth;
// How deep a record the runtime keeps (a stored message, event, run input or attachment record)
// may nest: the envelopes a record travels in (an answer's value and list, an event's params
// and data) add fewer than 16 levels.
inline constexpr std::size_t kMaxRecordDepth = kMaxLineDepth - 16;
// How deep a tool call's arguments (written by the model) may nest: they are kept inside a
// message record ({tool_calls: [{args}]}) and events ({data: {content: {args}}}).
inline constexpr std::size_t kMaxToolArgsDepth = kMaxRecordDepth - 8;

}  // namespace vantorelle::runtime
