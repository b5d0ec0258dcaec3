// Reading one protocol line: parsed within the line's bounds, or refused with the id its top
// level names.

#include "protocol/line_reader.h"
#include "base/nested_json.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "protocol/output.h"

#include <optional>
#include <string>

using namespace vantorelle::runtime;
using vantorelle::json;

namespace {

std::string nested(std::size_t depth) { return vantorelle::test_support::nested_text(depth); }
// One level over the limit on its own, so any line that contains it is refused for depth wherever
// it stands.
const std::string kDeep = nested(kMaxLineDepth + 1);

// The refusal cases show what makes an id usable for the answer: a plain whole number from zero up
// to fifteen digits, as a direct member of an object that is closed and followed by nothing but
// blanks. The same name deeper down or inside a text does not count. When "id" occurs twice the
// last one decides, so a last one that is a text leaves no id even though the first was 1.
TEST(ProtocolLine, ALineRefusedForItsLengthOrDepthNamesTheIdOfItsTopLevel) {
    struct Case {
        const char* name;
        std::string line;
        // Empty for a line that is read. The object around a value counts as a level, so
        // nested(kMaxLineDepth - 1) inside it just fits, and nested(kMaxLineDepth) is one too
        // many.
        std::optional<LineFault> fault;
        // The id for answering a refusal. It stays empty for lines that are read, although those
        // carry an id of 3 in their message.
        std::optional<int64_t> id;
    } cases[] = {
        {"a line within its bounds is read", R"({"id":3,"t":"call"})", std::nullopt, std::nullopt},
        {"as deep as a line may hold", "{\"id\":3,\"x\":" + nested(kMaxLineDepth - 1) + "}", std::nullopt, std::nullopt},
        {"200,000 deep, the id last", "{\"args\":" + nested(200000) + ",\"id\":7,\"t\":\"call\"}", LineFault::TooDeep, 7},
        {"one level too deep, the id first", "{\"id\":7,\"x\":" + nested(kMaxLineDepth) + "}", LineFault::TooDeep, 7},
        {"spaces everywhere", " \t{ \"id\" :\r\n 12 , \"x\" : " + kDeep + " } \r", LineFault::TooDeep, 12},
        {"the id zero", "{\"id\":0,\"x\":" + kDeep + "}", LineFault::TooDeep, 0},
        {"the largest id echoed", "{\"id\":999999999999999,\"x\":" + kDeep + "}", LineFault::TooDeep, 999999999999999},
        {"an id of sixteen digits", "{\"id\":1000000000000000,\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"a negative id", "{\"id\":-1,\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"a fraction", "{\"id\":1.0,\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"an exponent", "{\"id\":1e3,\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"a leading zero", "{\"id\":01,\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"a text id", "{\"id\":\"7\",\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"a literal id", "{\"id\":true,\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"an object id", "{\"id\":{\"n\":7},\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"an id only inside a member", "{\"x\":{\"id\":5,\"y\":" + kDeep + "}}", LineFault::TooDeep, std::nullopt},
        {"an id only inside a text", "{\"x\":\"\\\"id\\\":5,\",\"y\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"brackets and quotes inside nested texts", "{\"x\":[\"]]}\\\"[\"," + kDeep + "],\"id\":3}", LineFault::TooDeep, 3},
        {"two ids, the last counts", "{\"id\":1,\"x\":" + kDeep + ",\"id\":2}", LineFault::TooDeep, 2},
        {"two ids, the last unreadable", "{\"id\":1,\"x\":" + kDeep + ",\"id\":\"two\"}", LineFault::TooDeep, std::nullopt},
        {"a name spelt with escapes", "{\"\\u0069d\":5,\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"names that begin as id", "{\"idx\":5,\"i\":6,\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"a list, not an object", "[{\"id\":5}," + kDeep + "]", LineFault::TooDeep, std::nullopt},
        {"a top level that never closes", "{\"id\":5,\"x\":" + std::string(1000, '['), LineFault::TooDeep, std::nullopt},
        {"text after the object", "{\"id\":5,\"x\":" + kDeep + "} {}", LineFault::TooDeep, std::nullopt},
        {"a member without its value", "{\"id\":,\"x\":" + kDeep + "}", LineFault::TooDeep, std::nullopt},
        {"too long, the id after the long member",
         "{\"args\":[\"" + std::string(kMaxLine, 'a') + "\"],\"id\":9,\"t\":\"call\"}", LineFault::TooLong, 9},
        {"too long without an id", "{\"x\":\"" + std::string(kMaxLine, 'b') + "\"}", LineFault::TooLong, std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the case in the output of a failed check, since the cases share the same lines of
        // code.
        SCOPED_TRACE(c.name);
        ProtocolLine read = read_protocol_line(c.line);
        EXPECT_EQ(read.fault, c.fault);
        EXPECT_EQ(read.answer_id, c.id);
        if (!c.fault) {
            EXPECT_TRUE(read.message.is_object());
        }
    }
    // Text that is not JSON but within the bounds is no fault: the caller learns of it from the
    // discarded message.
    EXPECT_TRUE(read_protocol_line("not json").message.is_discarded());
    EXPECT_FALSE(read_protocol_line("not json").fault.has_value());
}

TEST(ProtocolLine, TheScanOfALineFedInPiecesFindsWhatTheWholeLineGives) {
    // The first text holds an escaped quote followed by a bracket. A scan that forgot between two
    // pieces that it was inside a text, or just after a backslash, would close the list too early
    // and lose track of the top level.
    const std::string line = "{\"a\":[\"x\\\"]\"," + kDeep + "], \"id\" : 42 , \"t\":\"call\"}";
    // Pieces of one byte cut the line at every possible place, including within the name, the
    // escape and the digits of 42; the longer ones mix whole and cut tokens.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u}) {
        SCOPED_TRACE(piece);
        TopLevelIdScan scan;
        // substr shortens the last piece to what is left of the line.
        for (std::size_t at = 0; at < line.size(); at += piece) scan.feed(std::string_view(line).substr(at, piece));
        EXPECT_EQ(scan.id(), 42);
    }
}

TEST(ProtocolLine, TheRefusalNamesItsFault) {
    json deep = refused_line_error(LineFault::TooDeep);
    EXPECT_EQ(deep["name"], "InvalidInputError");
    EXPECT_EQ(deep["code"], "message_too_deep");
    // Messages are compared whole with the limits written out, so a change to their wording or to
    // a number in them has to be made here as well.
    EXPECT_EQ(deep["message"], "The message nests deeper than the 512 levels a line may hold");
    json tall = refused_line_error(LineFault::TooLong);
    EXPECT_EQ(tall["code"], "message_too_large");
    EXPECT_EQ(tall["message"], "The message is longer than the 16 MiB a line may hold");
}

// What the runtime writes stays within what its reader reads: an answer nested deeper than a
// line may hold is replaced by an error for its id, as one too long is.
TEST(ProtocolOutput, AnAnswerNestedDeeperThanALineMayHoldIsAnErrorForItsId) {
    // Both answers are written before anything is read, so together they must fit into the pipe's
    // buffer, or the writing would block. With 511 nested lists the first takes little more than a
    // thousand bytes.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Output out(p[1]);
    auto nested_list = [](std::size_t depth) {
        json value = json::array();
        // Each turn wraps the list in one more: depth 1 gives [] and depth 3 gives [[[]]].
        for (std::size_t i = 1; i < depth; ++i) value = json::array({std::move(value)});
        return value;
    };
    // {"t", "id", "value": ...}: the object is one level.
    EXPECT_TRUE(out.line({{"t", "result"}, {"id", 4}, {"value", nested_list(kMaxLineDepth - 1)}}));
    // The object brings this to one level over the limit. line answers false, yet it still writes
    // a line, the error checked below.
    EXPECT_FALSE(out.line({{"t", "result"}, {"id", 5}, {"value", nested_list(kMaxLineDepth)}}));
    // Without this the loop below would wait forever, because read reports the end only once the
    // write end is closed.
    close(p[1]);
    std::string written;
    char buffer[65536];
    for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
    close(p[0]);
    const std::size_t nl = written.find('\n');
    // The substr calls below depend on this position, so the test stops here if there is no
    // newline.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(vantorelle::parse_json(written.substr(0, nl))["id"], 4);
    // Takes what follows the first newline, without the final one: for "A\nBC\n", size 5 and
    // newline at 1, it starts at 2 and takes 2 characters, "BC". A third line would end up in this
    // text too and make it invalid JSON.
    json error = vantorelle::parse_json(written.substr(nl + 1, written.size() - nl - 2));
    EXPECT_EQ(error["t"], "error");
    EXPECT_EQ(error["id"], 5);
    EXPECT_EQ(error["error"]["code"], "answer_too_deep");
}

}  // namespace
