// The event stream reader: what it gives does not depend on how the bytes were cut into pieces,
// and no event it gives is larger than its bound.

#include <string_view>
#include <vector>

#include "base/sse.h"
#include "fuzz_check.h"

using namespace vantorelle;

namespace {

// What one parse gives: its events in order, and `ok`, which stays false once a feed or the finish
// has failed.
struct Outcome {
    std::vector<SseEvent> events;
    bool ok = true;
};

bool same(const Outcome& a, const Outcome& b) {
    // The counts must match before the loop, which indexes b.events by the size of a.events.
    if (a.ok != b.ok || a.events.size() != b.events.size()) return false;
    for (std::size_t i = 0; i < a.events.size(); ++i) {
        const SseEvent& x = a.events[i];
        const SseEvent& y = b.events[i];
        if (x.type != y.type || x.data != y.data || x.id != y.id) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t max_event = input.in_range(1, 4096);
    const std::size_t seed_length = input.in_range(0, 16);
    const std::string_view rest = input.rest();
    // The seed goes to in_pieces and is not parsed: 10 bytes with a seed_length of 4 give 4 bytes
    // of seed and 6 of text. A seed_length beyond the rest is clamped, which leaves the text
    // empty.
    const std::string_view seed = rest.substr(0, std::min(seed_length, rest.size()));
    const std::string_view text = rest.substr(seed.size());

    Outcome whole;
    {
        SseParser parser(max_event);
        whole.ok = parser.feed(text, whole.events);
        // `finish` stands left of && so that it runs even after a failed feed, as it does for the
        // pieces below.
        whole.ok = parser.finish(whole.events) && whole.ok;
    }
    Outcome pieces;
    {
        SseParser parser(max_event);
        fuzz::in_pieces(text, seed, [&](std::string_view piece) {
            if (!parser.feed(piece, pieces.events)) pieces.ok = false;
        });
        pieces.ok = parser.finish(pieces.events) && pieces.ok;
    }
    FUZZ_CHECK(same(whole, pieces));
    for (const SseEvent& e : whole.events) FUZZ_CHECK(e.data.size() <= max_event);
    return 0;
}
