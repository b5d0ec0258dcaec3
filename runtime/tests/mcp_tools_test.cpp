// The names MCP tools get for the model, how a tool's answer becomes the text it reads, and the
// pool that shares connections between runs.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/image_type.h"
#include "harness.h"
#include "base/patience.h"
#include "mcp/connections.h"
#include "mcp/mcp_client.h"
#include "mcp/toolset.h"

using namespace vantorelle;
using namespace vantorelle::runtime::mcp;

namespace {

// Checks three parts of the MCP layer: the table that turns a server and a tool into a name for
// the model, the conversion of a raw tool answer into text and kept images, and the pool that
// shares connections. The first two run over tables of in-memory cases, while the last starts real
// node processes and watches them come and go. In the name test one ToolNames object takes the
// rows in order, so what a later row gets depends on those before it: the first pair to claim a
// plain name keeps it, and another pair with the same text gets a hashed one.
TEST(McpToolNames, AreSanitisedUniqueWithinSixtyFourCharactersAndMapBack) {
    ToolNames names;
    const std::string long_tool(80, 't');
    struct Case {
        const char* server;
        std::string tool;
        std::string name;  // empty: hashed, checked below
    } cases[] = {
        {"files", "read", "mcp__files__read"},
        {"files", "read.file/v2 ü", "mcp__files__read_file_v2___"},  // ü is two bytes
        {"files", "read", "mcp__files__read"},                       // asked again: the same name
        {"a__b", "c", "mcp__a__b__c"},
        {"a", "b__c", ""},       // the same text as the one above: hashed
        {"files", "read_file_v2___", ""},  // the same as the sanitised one: hashed
        {"files", long_tool, ""},  // too long: hashed, 64 characters
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " / " + c.tool);
        std::string name = names.assign(c.server, c.tool);
        if (!c.name.empty()) {
            EXPECT_EQ(name, c.name);
        } else {
            // The plain name (at most its first 55 characters), "_" and 8 hexadecimal digits.
            ASSERT_LE(name.size(), kMaxToolName);
            EXPECT_TRUE(name.starts_with("mcp__"));
            EXPECT_EQ(name[name.size() - 9], '_');
            EXPECT_EQ(name.find_first_not_of("0123456789abcdef", name.size() - 8), std::string::npos) << name;
        }
        // Holds for plain and hashed names alike, so replacing characters must come before the cut
        // and the hash, or leave nothing outside this set after them.
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"), std::string::npos);
        // The way back gives the server and tool as they were passed in, with the slash, the space
        // and the ü that the name itself has lost.
        const ToolNames::Origin* origin = names.find(name);
        ASSERT_NE(origin, nullptr);
        EXPECT_EQ(origin->server, c.server);
        EXPECT_EQ(origin->tool, c.tool);
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 6u);  // seven cases, one asked twice
    // "mcp__files__" is 12 characters and the tool 80, so the plain name would have 92. Cut to 55,
    // with the underscore and 8 digits added, it comes to exactly 64.
    EXPECT_EQ(names.assign("files", long_tool).size(), kMaxToolName);
    // Another run (another process) gives the same names in the same order.
    ToolNames again;
    // `names` has seen these pairs and answers from what it holds, while `again` meets them for
    // the first time. Equal answers mean a name depends only on the pairs and their order, not on
    // anything particular to one object.
    for (const Case& c : cases) EXPECT_EQ(again.assign(c.server, c.tool), names.assign(c.server, c.tool));
    // A tool's bare name is no key here; only names that assign() gave out are found.
    EXPECT_EQ(names.find("read_file"), nullptr);
}

// The first bytes of a PNG (8) and of a JPEG (3), in base64.
constexpr const char* kPngBytes = "iVBORw0KGgo=";
// Four base64 characters carry three bytes, less one for each "=": these 4 make 3 bytes, and the
// 12 above with one "=" make 8. The notes expected below state these decoded sizes.
constexpr const char* kJpegBytes = "/9j/";

// Each row goes through tool_result() alone, with no server behind it. The image rows differ in
// two things: whether the caller keeps images, and whether the data agrees with the stated type.
// An image that fails either test is still mentioned in the text, so the model learns that
// something was left out.
TEST(McpToolResults, BecomeTextTheModelReads) {
    struct Case {
        const char* name;
        json result;
        std::string text;
        bool is_error;
        // Rows that name no mode check the text for a model that is not given images.
        Images use = Images::AsNotes;
        // The types expected in `images`, in order. Left empty, it requires that no image was
        // kept, even in a row that uses Images::Kept.
        std::vector<std::string> images = {};  // kept, by type
    } cases[] = {
        {"text parts", {{"content", {{{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", "two"}}}}}, "one\ntwo", false},
        {"an image", {{"content", {{{"type", "text"}, {"text", "see"}}, {{"type", "image"}, {"mimeType", "image/png"}, {"data", "AAAA"}}}}},
         "see\n[image: image/png, 3 bytes, not shown]", false},
        {"an image kept for a model that takes images",
         {{"content", {{{"type", "text"}, {"text", "see"}}, {{"type", "image"}, {"mimeType", "image/png"}, {"data", kPngBytes}}}}},
         "see\n[image 1: image/png, 8 bytes, shown after the tool results]", false, Images::Kept, {"image/png"}},
        {"an image whose bytes are another type's",
         {{"content", {{{"type", "image"}, {"mimeType", "image/png"}, {"data", kJpegBytes}}}}},
         "[image: image/png, 3 bytes, not shown: its bytes are not a PNG image]", false, Images::Kept},
        {"bytes of no image at all", {{"content", {{{"type", "image"}, {"mimeType", "image/webp"}, {"data", "AAAA"}}}}},
         "[image: image/webp, 3 bytes, not shown: its bytes are not a WebP image]", false, Images::Kept},
        {"an image of a type models do not take", {{"content", {{{"type", "image"}, {"mimeType", "image/svg+xml"}, {"data", "AAAA"}}}}},
         "[image: image/svg+xml, 3 bytes, not shown]", false, Images::Kept},
        {"an image that is not base64", {{"content", {{{"type", "image"}, {"mimeType", "image/png"}, {"data", "AA AA"}}}}},
         "[image: image/png, 3 bytes, not shown]", false, Images::Kept},
        {"audio stays a note", {{"content", {{{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", "AAAA"}}}}},
         "[audio: audio/wav, 3 bytes, not shown]", false, Images::Kept},
        {"a text resource and a link",
         {{"content",
           {{{"type", "resource"}, {"resource", {{"uri", "file:///a.txt"}, {"text", "hello"}}}},
            {{"type", "resource_link"}, {"uri", "file:///b"}, {"name", "b"}}}}},
         "[resource file:///a.txt]\nhello\n[resource link: b file:///b]", false},
        {"a binary resource", {{"content", {{{"type", "resource"}, {"resource", {{"uri", "x:1"}, {"mimeType", "application/zip"}, {"blob", "AAAAAAAA"}}}}}}},
         "[resource x:1: application/zip, 6 bytes, not shown]", false, Images::Kept},
        {"structured content alone", {{"content", json::array()}, {"structuredContent", {{"sum", 5}}}}, "{\"sum\":5}", false},
        {"structured content beside its text", {{"content", {{{"type", "text"}, {"text", "5"}}}}, {"structuredContent", {{"sum", 5}}}}, "5", false},
        {"a tool's own error", {{"content", {{{"type", "text"}, {"text", "no such file"}}}}, {"isError", true}}, "no such file", true},
        {"an error without text", {{"isError", true}}, "The tool failed without saying why.", true},
        {"nothing", json::object(), "(The tool answered nothing.)", false},
        {"an unknown part", {{"content", {{{"type", "hologram"}}}}}, "[hologram content]", false},
        {"not an object", json::array(), "the server's answer to the tool call is not an object", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallResult r = tool_result(c.result, c.use);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.is_error, c.is_error);
        // Stops the test on a mismatch, because the loop below indexes the expected list by the
        // length of the actual one.
        ASSERT_EQ(r.images.size(), c.images.size());
        for (std::size_t i = 0; i < r.images.size(); ++i) {
            EXPECT_EQ(r.images[i].mime, c.images[i]);
            EXPECT_TRUE(image_bytes_match(r.images[i].mime, r.images[i].data));
        }
    }

    // A few images at most are kept; the others stay notes.
    json many = json::array();
    // With `<=` this adds one image more than the limit, so exactly one has to fall back to a
    // note.
    for (std::size_t i = 0; i <= kMaxToolImages; ++i) many.push_back({{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", kJpegBytes}});
    CallResult r = tool_result({{"content", many}}, Images::Kept);
    EXPECT_EQ(r.images.size(), kMaxToolImages);
    // Kept images are numbered from 1, so the last one kept carries the limit itself as its
    // number.
    EXPECT_NE(r.text.find(fmt::format("[image {}: image/jpeg", kMaxToolImages)), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("[image: image/jpeg, 3 bytes, not shown]"), std::string::npos) << r.text;
}

// Polls every 10 ms until the test holds or the patience runs out. The closing call decides the
// answer, so a condition that comes true during the last sleep still counts. As the test runs at
// least twice even on success, it must be free of side effects and stay true once it is.
bool eventually(const std::function<bool()>& test) {
    for (auto end = std::chrono::steady_clock::now() + vantorelle::test_support::kPatience; !test() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test();
}

TEST(McpConnectionPool, SharesAServerClosesItAfterItsLingerAndTriesAFailedOneAgainLater) {
    using namespace std::chrono_literals;
    // The process id keeps servers started by another run of this test at the same time out of the
    // counts below.
    const std::string marker = "--pool-marker-" + std::to_string(::getpid());
    const std::string script = std::string(PROTOCOL_DIR) + "/../../tools/dev-service/mcp/stdio-server.mjs";
    WantedServer good{"good", "mcp.json", {{{"command", "node"}, {"args", {script, marker}}}, "/"}};
    WantedServer bad{"bad", "mcp.json", {{{"command", "node"}, {"args", {script, "--crash"}}}, "/"}};
    std::atomic<bool> never{false};
    // The 300 ms sleep further down is chosen to outlast the 200 ms given here.
    ConnectionPool pool(200ms, 1s);
    using rt_test::processes_with;

    // One connection comes back for each wanted server, in the order asked: `good` at 0, `bad` at
    // 1.
    auto first = pool.acquire({good, bad});
    auto second = pool.acquire({good});
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], second[0]);
    // Waiting for the failure first makes the next acquire() meet a connection that has already
    // failed, not one still starting.
    EXPECT_EQ(first[1]->wait(std::chrono::steady_clock::now() + vantorelle::test_support::kPatience, never).state, Connection::State::Failed);
    // A failure is kept for a moment (this run's neighbours do not wait for it again)...
    auto soon = pool.acquire({bad});
    EXPECT_EQ(soon[0], first[1]);
    EXPECT_EQ(first[0]->wait(std::chrono::steady_clock::now() + vantorelle::test_support::kPatience, never).state, Connection::State::Ready);
    EXPECT_EQ(first[0]->tools().size(), 2u);
    auto answer = first[0]->call("add", {{"a", 2}, {"b", 3}}, nullptr);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->text, "5");
    // Two holders, one process: the second acquire() joined the first one's server.
    EXPECT_EQ(processes_with(marker), 1);

    // ...then dropped, and the next run starts the server again.
    pool.release(soon);
    // `first` and `soon` both held the failed connection, so both must let go before it can be
    // dropped. This also gives up one of the two holds on the good one.
    pool.release(first);
    EXPECT_TRUE(eventually([&] { return pool.size() == 1; }));
    auto retried = pool.acquire({bad});
    EXPECT_NE(retried[0], first[1]);
    // Without this the pool could not come down to zero at the end.
    pool.release(retried);
    // Still held by `second`: kept past the linger; then closed once its linger is over.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(processes_with(marker), 1);
    pool.release(second);
    EXPECT_TRUE(eventually([&] { return pool.size() == 0; }));
    // Polled apart from the pool's size, since the process may take a moment longer to end than
    // its entry does to go.
    EXPECT_TRUE(eventually([&] { return processes_with(marker) == 0; }));
}

}  // namespace
