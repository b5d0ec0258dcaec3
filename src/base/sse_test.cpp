/*
 * Runs SseParser through a table of streams, each given as the chunks in which it arrives. Every
 * case feeds its chunks to a new parser, calls finish, and compares the collected events and the
 * combined result with the table. Events completed before a refusal are expected to stay in the
 * output.
 */
#include "base/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorelle {
namespace {

TEST(SseParser, ParsesEventsAsTheBytesArrive) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::vector<std::string>> events;  // {type, data, id}
        bool ok = true;
    };
    // A bound of 10 bytes of data stands in for 16 MiB.
    const std::vector<Case> cases = {
        {"one event", {"data: hello\n\n"}, {{"", "hello", ""}}},
        {"type, id and several data lines", {"event: endpoint\nid: 7\ndata: a\ndata:b\n\n"}, {{"endpoint", "a\nb", "7"}}},
        {"split anywhere, CRLF", {"da", "ta: x", "y\r", "\n\r\ndata: z\n", "\n"}, {{"", "xy", ""}, {"", "z", ""}}},
        {"comments and unknown fields skipped", {": keep-alive\nretry: 10\nfoo\ndata: 1\n\n"}, {{"", "1", ""}}},
        {"an event without data is not given", {"event: ping\n\ndata: 2\n\n"}, {{"", "2", ""}}},
        {"an empty data line is data", {"data:\n\n"}, {{"", "", ""}}},
        {"only one space after the colon is dropped", {"data:  two\n\n"}, {{"", " two", ""}}},
        {"a byte order mark at the start", {"\xEF\xBB\xBF" "data: bom\n\n"}, {{"", "bom", ""}}},
        {"the end of the stream ends the last event", {"data: tail"}, {{"", "tail", ""}}},
        {"data of exactly the bound", {"data: 12345\ndata: 6789\n\n"}, {{"", "12345\n6789", ""}}},
        {"data over the bound is refused", {"data: ok\n\ndata: 12345\ndata: 67890\n\ndata: late\n\n"}, {{"", "ok", ""}}, false},
        {"a line over the bound is refused", {"data: ", std::string(40, 'x'), "\n\n"}, {}, false},
        // The event the long line belonged to is not given without it, however the bytes came.
        {"nothing after a line over the bound", {"data: nt\n" + std::string(40, 'x') + "\n\n"}, {}, false},
        {"nothing after a line over the bound, in pieces", {"data: nt\n", std::string(40, 'x') + "\n", "\n"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser for each case, since a refusal and the first-line state last for the
        // parser's life. The bound of 10 gives the line splitter 26, which the lines of 40 "x"
        // exceed.
        SseParser parser(10);
        std::vector<SseEvent> got;
        bool ok = true;
        // feed stands left of && so that it runs even after a failure: the later chunks must add
        // no event, and ok must stay false.
        for (const std::string& chunk : c.chunks) ok = parser.feed(chunk, got) && ok;
        // Called after a refusal as well, where the half-built event must not come out.
        ok = parser.finish(got) && ok;
        EXPECT_EQ(ok, c.ok);
        // Stops the test on a mismatch, because the loop below uses one index for both lists and
        // could run past the end of the shorter one.
        ASSERT_EQ(got.size(), c.events.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, c.events[i][0]);
            EXPECT_EQ(got[i].data, c.events[i][1]);
            EXPECT_EQ(got[i].id, c.events[i][2]);
        }
    }
}

}  // namespace
}  // namespace vantorelle
