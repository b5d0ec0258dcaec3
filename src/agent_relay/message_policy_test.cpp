/*
 * Runs check_runtime_message over a table of lines against real folders on disk, and
 * gateway_origin over a table of URLs. A row names either the refusal it expects or what the
 * accepted line must yield, and accepted rows must also satisfy rules common to them all. The
 * folders have to exist because the policy compares resolved paths. No session is started, so
 * queueing and marking folders used are not exercised here.
 */
#include "agent_relay/message_policy.h"
#include "base/temp_folder.h"
#include "base/path.h"

#include "agent_relay/runtime_relay.h"
#include "folders/folders.h"
#include "base/json.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

// A folder tree for one test. Members are initialised in the order they are declared, so temp has
// to stay ahead of root, which reads its path.
struct Folders {
    test_support::TempFolder temp{"vantorelle-policy"};
    fs::path root = temp.path();
    fs::path linked, library, unlinked, outside_link;
    Folders() {
        linked = root / "linked";
        library = root / "library";
        unlinked = root / "linked-not";  // shares a prefix with the linked folder, not a component
        // Creates the linked folder itself too, as a parent of the deeper ones.
        fs::create_directories(linked / "deep" / "er");
        fs::create_directories(library);
        fs::create_directories(unlinked);
        // A link inside the linked folder that leads out of it.
        outside_link = linked / "escape";
        // The link's own path begins with the linked folder but resolves to the unlinked one, so a
        // check on the spelling alone would let it through.
        fs::create_directory_symlink(unlinked, outside_link);
    }
};

// Goes through dump_json so that characters needing an escape are written just as the policy
// writes them, which the exact comparisons depend on.
std::string quoted(const fs::path& p) { return dump_json(json(p.string())); }

// extra is raw JSON placed straight after the cwd value, so it has to begin with a comma, as in
// ,"p":"".
std::string open_in(const fs::path& cwd, const std::string& extra = "") {
    return R"({"t":"open","init":{"local":{"cwd":)" + quoted(cwd) + extra + "}}}";
}

// Takes the cwd as JSON text and not as a path, so that a case can pass something other than a
// string, such as 1.
std::string thread_in(const std::string& cwd_json) {
    return R"({"t":"call","method":"createThread","args":[{"workspace":{"cwd":)" + cwd_json + "}}]}";
}

// With error set, the other expectations are not looked at. Without it, an empty text skips only
// the exact comparison, while an empty used is still checked and means that no folder may be
// reported.
struct PolicyCase {
    std::string name;
    std::string line;
    std::optional<std::string> error;    // the refusal, or none
    std::optional<std::string> text;     // what the runtime is given, when checked exactly
    std::optional<fs::path> used;        // the folder kept to be marked used
};

TEST(RuntimePolicy, ChecksAndRewritesEveryMessage) {
    Folders f;
    RuntimePolicyContext context{"https://gateway.example", f.library, f.root / "local" / "agent.db"};
    LocalFolderSetState linked;
    // The set holds the resolved path, while the cases spell the folder as it was created.
    // canonical_path gives a value here only because the fixture has already made the folder.
    linked.folders.push_back(LocalFolder{*canonical_path(f.linked), "linked", ApprovalMode::Manual, 0});
    // The "local" folder of this database path is never created: the policy writes the path into
    // the message without opening it.
    const std::string store = R"("store":{"kind":"sqlite","path":)" + quoted(f.root / "local" / "agent.db") + "}";
    // The members stand in name order, as the policy writes them, and follow "cwd". A case with a
    // "model" member cannot use this string, because "model" sorts between "gatewayUrl" and
    // "platform".
    const std::string host_local = R"("gatewayUrl":"https://gateway.example","platform":"Desktop",)" + store;
    namespace t = runtime_policy_text;

    // The text around the padding takes 16 bytes: 14 up to the opening quote of "p" and 2 for the
    // closing quote and brace. Subtracting 15 further down therefore gives one byte over the
    // limit.
    std::string exactly_max = R"({"t":"x","p":")" + std::string(kMaxRuntimeLine - 16, 'a') + R"("})";
    ASSERT_EQ(exactly_max.size(), kMaxRuntimeLine);
    std::string one_over = R"({"t":"x","p":")" + std::string(kMaxRuntimeLine - 15, 'a') + R"("})";

    // Lines within the limit whose text, written anew, is not.
    std::string numbers = R"({"t":"call","method":"x","args":[)";
    while (numbers.size() < kMaxRuntimeLine / 2) numbers += "1e9,";
    // The last element goes without a comma to keep the array valid. Each "1e9," of 4 bytes is
    // written anew as "1000000000.0," of 13, so a line of about 8 MiB grows to about 26 MiB.
    numbers += "1e9]}";
    // The length of the temporary path varies from run to run, so the line is measured with an
    // empty "p" first, and the padding then fills exactly what is left.
    const std::string open_padding = open_in(f.linked, R"(,"p":"")");
    const std::string open_at_max =
        open_in(f.linked, R"(,"p":")" + std::string(kMaxRuntimeLine - open_padding.size(), 'a') + "\"");
    // The line has to sit right at the limit: it then passes the check on reading, and only the
    // members added by the policy take it over.
    EXPECT_EQ(open_at_max.size(), kMaxRuntimeLine);
    // The object around the arrays is a level of its own, so nested(kMaxJsonDepth - 1) inside it
    // reaches the limit exactly and nested(kMaxJsonDepth) goes one past it.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };

    // In the raw strings \n stays a two-character JSON escape, while in the ordinary ones it is a
    // real newline, which JSON does not allow inside a string. Rows made of brackets expect the
    // depth answer even where the text is not valid JSON, so depth must be judged before syntax.
    // Numbers show the rewriting as well: 1.50 comes out as 1.5 and 1e2 as 100.0.
    const std::vector<PolicyCase> cases = {
        {"size: exactly 16 MiB is parsed", exactly_max, {}, {}, {}},
        {"size: numbers written anew past the limit", numbers, t::kTooLarge, {}, {}},
        {"size: an open that the host's members take past the limit", open_at_max, t::kTooLarge, {}, {}},
        {"depth: as deep as the runtime reads", R"({"t":"x","p":)" + nested(kMaxJsonDepth - 1) + "}", {}, {}, {}},
        {"depth: one level deeper", R"({"t":"x","p":)" + nested(kMaxJsonDepth) + "}", t::kTooDeep, {}, {}},
        {"size: one byte more", one_over, t::kTooLarge, {}, {}},
        {"16 MiB of open brackets is refused, not parsed", std::string(kMaxRuntimeLine, '{'), t::kTooDeep, {}, {}},
        {"deep nesting refused before parsing", std::string(100000, '[') + std::string(100000, ']'), t::kTooDeep, {}, {}},
        {"not JSON", "{nope", t::kNotJson, {}, {}},
        {"empty line", "", t::kNotJson, {}, {}},
        {"raw newline inside a string is not JSON", "{\"t\":\"subscribe\",\"x\":\"a\nb\"}", t::kNotJson, {}, {}},
        {"a second message after a newline", "{\"t\":\"subscribe\"}\n{\"t\":\"host.token\",\"token\":\"x\"}", t::kNotJson, {}, {}},
        {"two values on one line", R"({"t":"subscribe"} {"t":"host.token"})", t::kNotJson, {}, {}},
        {"array", R"([{"t":"subscribe"}])", t::kNoType, {}, {}},
        {"string", R"("subscribe")", t::kNoType, {}, {}},
        {"no t", R"({"type":"subscribe"})", t::kNoType, {}, {}},
        {"empty t", R"({"t":""})", t::kNoType, {}, {}},
        {"numeric t", R"({"t":5})", t::kNoType, {}, {}},
        {"host.token", R"({"t":"host.token","id":7,"token":"x"})", t::kHostType, {}, {}},
        {"any host type", R"({"t":"host.anything"})", t::kHostType, {}, {}},
        {"duplicate t: the last one counts", R"({"t":"subscribe","t":"host.token"})", t::kHostType, {}, {}},
        {"duplicate t: the runtime sees the checked one only", R"({"t":"host.token","t":"subscribe"})", {},
         R"({"t":"subscribe"})", {}},
        {"escaped host prefix is still host", R"({"t":"\u0068ost.token"})", t::kHostType, {}, {}},
        {"escaped newline stays escaped", R"({"t":"subscribe","x":"a\nb"})", {}, R"({"t":"subscribe","x":"a\nb"})", {}},
        {"open without init", R"({"t":"open"})", t::kOpenWithoutLocal, {}, {}},
        {"open with init not an object", R"({"t":"open","init":1})", t::kOpenWithoutLocal, {}, {}},
        {"open with local not an object", R"({"t":"open","init":{"local":"x"}})", t::kOpenWithoutLocal, {}, {}},
        {"open without cwd", R"({"t":"open","init":{"local":{}}})", t::kOpenWithoutFolder, {}, {}},
        {"open with a numeric cwd", R"({"t":"open","init":{"local":{"cwd":1}}})", t::kOpenWithoutFolder, {}, {}},
        {"open in the linked folder", open_in(f.linked), {},
         R"({"init":{"local":{"cwd":)" + quoted(f.linked) + "," + host_local + R"(}},"t":"open"})", f.linked},
        {"open below the linked folder, as given", open_in(f.linked / "deep" / ".." / "deep" / "er"), {}, {},
         f.linked / "deep" / ".." / "deep" / "er"},
        {"open in the library folder marks nothing", open_in(f.library), {},
         R"({"init":{"local":{"cwd":)" + quoted(f.library) + "," + host_local + R"(}},"t":"open"})", {}},
        {"open in the library folder spelled differently", open_in(f.library / "." / ""), {}, {}, {}},
        {"open in an unlinked folder", open_in(f.unlinked), t::kFolderNotAllowed, {}, {}},
        {"open through a link out of the linked folder", open_in(f.outside_link), t::kFolderNotAllowed, {}, {}},
        {"open in a missing folder", open_in(f.linked / "missing"), t::kFolderNotAllowed, {}, {}},
        {"open in the parent of the linked folder", open_in(f.root), t::kFolderNotAllowed, {}, {}},
        {"open with an empty cwd", open_in(""), t::kFolderNotAllowed, {}, {}},
        {"duplicate cwd: the last one counts",
         R"({"t":"open","init":{"local":{"cwd":)" + quoted(f.linked) + R"(,"cwd":)" + quoted(f.unlinked) + "}}}",
         t::kFolderNotAllowed, {}, {}},
        {"open: auth removed, host members replace the page's",
         open_in(f.linked, R"(,"auth":{"token":"page"},"gatewayUrl":"https://evil","platform":"Web","store":{"kind":"memory"},"model":"m")"),
         {},
         R"({"init":{"local":{"cwd":)" + quoted(f.linked) + R"(,"gatewayUrl":"https://gateway.example","model":"m","platform":"Desktop",)" +
             store + R"(}},"t":"open"})",
         f.linked},
        {"open: nothing outside local changes",
         R"({"t":"open","id":3,"init":{"auth":"kept","local":{"cwd":)" + quoted(f.library) + R"(}},"x":1.50})", {},
         R"({"id":3,"init":{"auth":"kept","local":{"cwd":)" + quoted(f.library) + "," + host_local + R"(}},"t":"open","x":1.5})", {}},
        {"createThread without args", R"({"t":"call","method":"createThread"})", t::kThreadWithoutFolder, {}, {}},
        {"createThread with args not an array", R"({"t":"call","method":"createThread","args":"x"})", t::kThreadWithoutFolder, {}, {}},
        {"createThread with a workspace string", R"({"t":"call","method":"createThread","args":[{"workspace":"x"}]})",
         t::kThreadWithoutFolder, {}, {}},
        {"createThread with a numeric cwd", thread_in("1"), t::kThreadWithoutFolder, {}, {}},
        {"createThread in the linked folder", thread_in(quoted(f.linked / "deep")), {},
         R"({"args":[{"workspace":{"cwd":)" + quoted(f.linked / "deep") + R"(}}],"method":"createThread","t":"call"})",
         f.linked / "deep"},
        {"createThread in the library folder", thread_in(quoted(f.library)), t::kFolderNotAllowed, {}, {}},
        {"createThread in an unlinked folder", thread_in(quoted(f.unlinked)), t::kFolderNotAllowed, {}, {}},
        {"another call passes unchecked", R"({ "t":"call", "method":"listThreads", "id":2, "args":[{"limit":20}] })", {},
         R"({"args":[{"limit":20}],"id":2,"method":"listThreads","t":"call"})", {}},
        {"a call with a non-string method passes", R"({"t":"call","method":5})", {}, R"({"method":5,"t":"call"})", {}},
        {"subscribe in name order", R"({"z":1,"t":"subscribe","a":{"y":2,"b":3}})", {},
         R"({"a":{"b":3,"y":2},"t":"subscribe","z":1})", {}},
        {"an invented type passes", R"({"t":"whatever","n":1e2})", {}, R"({"n":100.0,"t":"whatever"})", {}},
    };

    for (const auto& c : cases) {
        auto result = check_runtime_message(c.line, context, linked);
        if (c.error) {
            // Ends the test here because the next line reads the error, which exists only for a
            // refused line.
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
            // A refused line has no text or folder, so the checks below do not apply to it.
            continue;
        }
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        const auto& checked = result.value();
        if (c.text) {
            EXPECT_EQ(checked.text, *c.text) << c.name;
        }
        // Always one line of compact JSON the host produced.
        EXPECT_EQ(checked.text.find('\n'), std::string::npos) << c.name;
        // Parsing the text and writing it again must change nothing. This holds rows without an
        // exact text to the same member order, number form and escapes.
        EXPECT_EQ(dump_json(parse_json(checked.text)), checked.text) << c.name;
        // Within what the runtime's reader takes.
        EXPECT_LE(checked.text.size(), kMaxRuntimeLine) << c.name;
        EXPECT_TRUE(json_nesting_within(checked.text, kMaxJsonDepth)) << c.name;
        // Paths compare element by element without being resolved, so "deep/../deep/er" must come
        // back as it was sent; "deep/er" would not be equal.
        EXPECT_EQ(checked.used_folder, c.used) << c.name;
    }
}

// The same two folders with an empty set: the library is still accepted, and the folder that is
// linked in the test above is refused although it exists on disk.
TEST(RuntimePolicy, NoLinkedFoldersMeansOnlyTheLibrary) {
    Folders f;
    RuntimePolicyContext context{"", f.library, f.root / "agent.db"};
    EXPECT_TRUE(check_runtime_message(open_in(f.library), context, LocalFolderSetState{}).ok());
    EXPECT_EQ(check_runtime_message(open_in(f.linked), context, LocalFolderSetState{}).error(), runtime_policy_text::kFolderNotAllowed);
    // Without a library folder nothing matches it, not even an empty cwd.
    RuntimePolicyContext no_library{"", {}, f.root / "agent.db"};
    // Both the cwd and the library folder are empty here. If the policy compared them as they are,
    // they would be equal and the line would be accepted.
    EXPECT_EQ(check_runtime_message(open_in(""), no_library, LocalFolderSetState{}).error(), runtime_policy_text::kFolderNotAllowed);
}

// The port rows come in pairs: 443 is dropped for https and 8443 kept, 80 is dropped for http and
// 4100 kept. Text that does not parse gives "", which differs from the "null" of a URL that parses
// but has an opaque origin.
TEST(GatewayOrigin, IsTheOriginOfTheApiBaseUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.example.com:443/v1/path?q=1", "https://api.example.com"},
        {"https://api.example.com:8443/v1", "https://api.example.com:8443"},
        {"http://127.0.0.1:80/", "http://127.0.0.1"},
        {"http://127.0.0.1:4100/api", "http://127.0.0.1:4100"},
        {"HTTPS://API.Example.COM/", "https://api.example.com"},
        {"not a url", ""},
        {"", ""},
        {"custom://host/path", "null"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(gateway_origin(in), out) << in;
}

}  // namespace
}  // namespace vantorelle
