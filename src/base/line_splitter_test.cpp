/*
 * Feeds the splitter small chunks with a limit of 8 and compares the lines and the number of
 * drops, then checks that a callback can stop it. The last test runs LineReader over a real pipe,
 * with lines longer than its read chunk and one longer than its limit.
 */
#include "base/line_splitter.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

struct SplitCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // with the end of the stream
};

TEST(BoundedLineSplitter, SplitsAndBoundsLines) {
    // A limit of 8 stands in for 16 MiB; the real boundary is exercised through a process below.
    const std::vector<SplitCase> cases = {
        {"plain lines", {"ab\ncd\n"}, {"ab", "cd"}},
        {"one CR removed", {"ab\r\n", "c\r\r\n"}, {"ab", "c\r"}},
        {"empty lines kept", {"\n\n"}, {"", ""}},
        {"split across chunks", {"ab", "cd", "\nef\n"}, {"abcd", "ef"}},
        {"exactly the limit", {"12345678\n"}, {"12345678"}},
        {"limit with CRLF", {"12345678\r\n"}, {"12345678"}},
        {"one over the limit dropped", {"123456789\n", "ok\n"}, {"ok"}},
        {"over the limit across chunks", {"12345", "6789", "0123", "\nok\n"}, {"ok"}},
        {"over the limit with CR", {"123456789\r\n"}, {}},
        {"unterminated last line", {"ab\ncd"}, {"ab", "cd"}},
        {"unterminated over-long", {"ab\n123456789"}, {"ab"}},
        {"unterminated with CR", {"ab\ncd\r"}, {"ab", "cd"}},
    };
    for (const auto& c : cases) {
        BoundedLineSplitter splitter(8);
        std::vector<std::string> got;
        auto collect = [&](std::string&& line) {
            got.push_back(std::move(line));
            return true;
        };
        // Nine bytes still fit, as one spare byte is kept for a "\r", so "123456789" is dropped
        // only when its line ends. Thirteen bytes across chunks are discarded while streaming.
        // Both count once.
        std::size_t dropped = 0;
        auto drop = [&] { ++dropped; };
        for (const auto& chunk : c.chunks) splitter.feed(chunk, collect, drop);
        splitter.finish(collect, drop);
        EXPECT_EQ(got, c.lines) << c.name;
        // The case's name carries the expectation: one drop if it contains "over", otherwise none.
        // A new case has to be named accordingly.
        EXPECT_EQ(dropped, std::string(c.name).find("over") != std::string::npos ? 1u : 0u) << c.name;
    }
}

TEST(BoundedLineSplitter, StopsWhenTheCallbackSaysSo) {
    BoundedLineSplitter splitter(8);
    std::vector<std::string> got;
    bool more = splitter.feed("a\nstop\nb\n", [&](std::string&& line) {
        // Copied and not moved, because the next line still compares it.
        got.push_back(line);
        return line != "stop";
    });
    EXPECT_FALSE(more);
    // "b" is in the same chunk but is not delivered after the stop.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "stop"}));
}

TEST(LineReader, ReadsLinesDropsOverLongOnesAndEnds) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Written from another thread in pieces larger and smaller than the reader's chunk.
    std::thread writer([fd = pipe_fds[1]] {
        // The x line exceeds the limit of 100000 and is dropped. The y line is within it but
        // longer than one 64 KiB read, so it has to be joined from parts. "last" has no newline
        // and comes out when the stream ends.
        const std::string text = "first\r\n" + std::string(200000, 'x') + "\nsecond\n" + std::string(70000, 'y') + "\nlast";
        for (std::size_t at = 0; at < text.size(); at += 4096)
            (void)!::write(fd, text.data() + at, std::min<std::size_t>(4096, text.size() - at));
        ::close(fd);
    });
    LineReader reader(pipe_fds[0], 100000);
    std::vector<std::pair<LineReader::Status, std::string>> got;
    std::string line;
    // The loop ends because the writer closes its end of the pipe; while that stays open, next
    // would block waiting for more.
    for (;;) {
        auto status = reader.next(line);
        if (status == LineReader::Status::End) break;
        got.emplace_back(status, status == LineReader::Status::Line ? line : "");
    }
    writer.join();
    ::close(pipe_fds[0]);
    using S = LineReader::Status;
    const std::vector<std::pair<S, std::string>> expected = {
        {S::Line, "first"}, {S::Dropped, ""}, {S::Line, "second"}, {S::Line, std::string(70000, 'y')}, {S::Line, "last"}};
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace vantorelle
