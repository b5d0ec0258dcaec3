/*
 * Drives the reading, checking, saving and opening of the mcp.json configuration file against real
 * files, links and environment variables in a temporary folder. The fixture builds a small tree
 * with one linked project folder and points HOME into it, so each call resolves either a project
 * file (a folder is given) or the user file (no folder). Most saves follow one cycle: load a
 * state, pass its revision to the write, then compare the answer with the bytes on disk. A save
 * needs the revision of the file's present state, so tests that write repeatedly carry the newest
 * revision forward.
 */
#include "mcp/mcp_config.h"
#include "base/atomic_write.h"
#include "base/temp_folder.h"

#include "folders/folders.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

// Pins the revision of the untouched template. It has to change together with kMcpConfigTemplate,
// because the tests compare it with the revision of a freshly made file and also save with it.
constexpr std::string_view kTemplateRevision = "d8e397af03b5b032f21d0aa967086f0c78b33c87b76f2e9898ae0a144df7de02";
constexpr std::string_view kEmptyRevision = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kObjectMessage = "The file must be a JSON object, e.g. { \"mcpServers\": {} }.";
// Compared with the shared fixture's sizeMessage as well as with the checker's answer, so a new
// wording has to be made in all three places.
const std::string kSizeMessage = "The file may be at most 256 KiB.";

// Reads in binary so that a byte-order mark and line ends compare byte for byte. A file that
// cannot be opened gives an empty string, the same as an empty file, so tests that care about the
// difference ask fs::exists. Links are followed.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Rewrites the file in place, the way another program would: an existing file keeps its
// permissions, and a link is followed to its target. The explicit length lets any byte through,
// including a zero.
void put(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A valid configuration of exactly `size` bytes: an object padded with spaces.
std::string object_of_size(std::size_t size) {
    std::string text = "{}";
    // The padding goes between the braces, so size 5 gives "{   }". The size must be at least 2,
    // since size - 2 is unsigned and would wrap around.
    text.insert(1, size - 2, ' ');
    return text;
}

// The temporary file a save of `file` writes before renaming it over the file.
fs::path temp_file_of(const fs::path& file) {
    // For mcp.json and process 4321 this is ".mcp.json.4321.tmp" in the same folder. The saves run
    // inside the test process, so getpid() gives the number they use. The name must keep matching
    // the writer's, or the checks that no temporary file is left would pass without looking at the
    // right path.
    return file.parent_path() / ("." + file.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
}

mode_t mode_of(const fs::path& path) {
    // Zeroed first, so a failed stat records a test failure and then returns mode 0 instead of an
    // indeterminate value. stat follows links, so for a linked file this is the target's mode; the
    // mask drops the file type bits.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Gives each test the same tree and a controlled environment. Environment variables belong to the
// whole process, so the original values are saved before they are changed and put back afterwards;
// otherwise one test's VANTORELLE_HOME would leak into the next.
class McpConfig : public ::testing::Test {
protected:
    void SetUp() override {
        base = temp.path();
        fs::create_directories(base / "home");
        fs::create_directories(base / "project" / "sub");
        // These two folders exist on disk but are not added to the folder set, so a refusal there
        // comes from the folder not being linked and not from it being absent.
        fs::create_directories(base / "unlinked");
        fs::create_directories(base / "outside");
        project = (base / "project").string();
        // Both variables have to be remembered before they are overwritten below, or TearDown
        // would restore the test's own values.
        remember("HOME");
        remember("VANTORELLE_HOME");
        ::setenv("HOME", (base / "home").c_str(), 1);
        ::unsetenv("VANTORELLE_HOME");
        set = std::make_shared<LocalFolderSetState>();
        // The one linked folder. Paths at or below it count as known; its .vantorelle folder is
        // not created here, so tests can see whether a call makes it.
        set->folders.push_back({base / "project", "project", ApprovalMode::Manual, 0});
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            // A variable that was set, even to empty text, is set again; one that was unset is
            // removed, since the two are different states.
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void remember(const std::string& name) {
        // getenv returns a pointer into the environment that a later setenv may invalidate, so the
        // text is copied into a string straight away.
        const char* value = std::getenv(name.c_str());
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    fs::path project_file() const { return base / "project" / ".vantorelle" / "mcp.json"; }

    test_support::TempFolder temp{"vantorelle-mcp"};
    fs::path base;
    std::string project;
    LocalFolderSet set;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Checks how a folder and VANTORELLE_HOME choose the file. For each refused combination, the load,
// the write and the open are tried too, to show that they all resolve the path by the same rules.
TEST_F(McpConfig, PathRules) {
    ::symlink((base / "project").c_str(), (base / "alias").c_str());
    // A case holds either a path, when resolving must succeed, or a message, when it must fail.
    struct Case {
        std::optional<std::string> folder;
        std::optional<std::string> vantorelle_home;  // nullopt: unset
        std::optional<std::string> path;             // else the message
        std::string message;
    };
    const std::string home = (base / "home").string();
    // The refused project cases cover near misses: "projectx" shares its leading text with the
    // linked folder without lying below it, and the text with a zero byte would look like the
    // linked folder to a C function that stops at the zero. Its length of 12 is given because a
    // plain literal would end at that first byte. The alias is accepted because it leads to the
    // linked folder, and the answer still spells it as the alias. VANTORELLE_HOME moves the user
    // file and has no effect on a project's.
    const Case cases[] = {
        // The project path keeps the folder text as the page gave it.
        {project, std::nullopt, project + "/.vantorelle/mcp.json"},
        {project + "/", std::nullopt, project + "/.vantorelle/mcp.json"},
        {project + "/sub", std::nullopt, project + "/sub/.vantorelle/mcp.json"},
        {(base / "alias").string(), std::nullopt, (base / "alias").string() + "/.vantorelle/mcp.json"},
        {project, std::string("/elsewhere"), project + "/.vantorelle/mcp.json"},
        {(base / "unlinked").string(), std::nullopt, std::nullopt, "Unknown folder"},
        {(base / "missing").string(), std::nullopt, std::nullopt, "Unknown folder"},
        {project + "x", std::nullopt, std::nullopt, "Unknown folder"},
        {std::string(""), std::nullopt, std::nullopt, "Unknown folder"},
        {project + std::string("\0/../outside", 12), std::nullopt, std::nullopt, "Unknown folder"},
        // The user file.
        {std::nullopt, std::nullopt, home + "/.vantorelle/mcp.json"},
        {std::nullopt, std::string(""), home + "/.vantorelle/mcp.json"},
        {std::nullopt, (base / "vh").string(), (base / "vh").string() + "/mcp.json"},
        {std::nullopt, std::string("relative/dir"), std::nullopt, "VANTORELLE_HOME must be an absolute path"},
    };
    for (const auto& c : cases) {
        // Set or cleared for each case, so none inherits the value of the one before.
        if (c.vantorelle_home) ::setenv("VANTORELLE_HOME", c.vantorelle_home->c_str(), 1);
        else ::unsetenv("VANTORELLE_HOME");
        const std::string label = c.folder.value_or("(user)") + " / " + c.vantorelle_home.value_or("(unset)");
        auto r = mcp_config_path(set, c.folder);
        if (c.path) {
            ASSERT_TRUE(r.ok()) << label << ": " << r.error();
            EXPECT_EQ(r.value().string(), *c.path) << label;
        } else {
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error(), c.message) << label;
            // Read and write answer the same failure as kind "invalid", before touching a file.
            auto read = load_mcp_config(set, c.folder);
            ASSERT_FALSE(read.ok());
            // Comparing the dumped text of ordered objects checks the order of the keys too, not
            // just their values.
            EXPECT_EQ(dump_json(read.error().to_json()),
                      dump_json(ordered_json{{"kind", "invalid"}, {"message", c.message}}));
            auto write = write_mcp_config(set, c.folder, "{}", "");
            ASSERT_FALSE(write.ok());
            EXPECT_EQ(write.error().kind, McpConfigError::Kind::Invalid);
            EXPECT_EQ(write.error().message, c.message);
            auto open = prepare_mcp_config_for_open(set, c.folder);
            ASSERT_FALSE(open.ok());
            EXPECT_EQ(open.error(), c.message);
        }
    }
    // A successful write creates the .vantorelle folder, so its absence shows that the refused
    // writes and opens stopped before that step.
    EXPECT_FALSE(fs::exists(base / "unlinked" / ".vantorelle"));
    EXPECT_FALSE(fs::exists(base / "outside" / ".vantorelle"));
}

// SetUp leaves VANTORELLE_HOME unset, so the user file is found under HOME in .vantorelle, a
// folder that does not exist yet and that the open has to create.
TEST_F(McpConfig, MissingUserFileThenOpenWritesTheTemplate) {
    const fs::path file = base / "home" / ".vantorelle" / "mcp.json";
    auto missing = load_mcp_config(set, std::nullopt);
    ASSERT_TRUE(missing.ok()) << missing.error().message;
    // A missing file is a successful load, not an error. The empty revision it answers is the one
    // a first save passes to create the file.
    EXPECT_EQ(dump_json(missing->to_json()),
              dump_json(ordered_json{{"path", file.string()}, {"exists", false}, {"text", ""}, {"revision", ""}}));

    auto opened = prepare_mcp_config_for_open(set, std::nullopt);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.value(), file);
    EXPECT_EQ(slurp(file), "{\n  \"mcpServers\": {}\n}\n");
    // Two bytes for the first line, 19 for the second and 2 for the last, line ends included, make
    // 23.
    EXPECT_EQ(kMcpConfigTemplate.size(), 23u);
    // The file may hold private settings, so a new one is readable and writable by its owner
    // alone.
    EXPECT_EQ(mode_of(file), 0600u);

    auto read = load_mcp_config(set, std::nullopt);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->exists);
    EXPECT_EQ(read->text, kMcpConfigTemplate);
    EXPECT_EQ(read->revision, kTemplateRevision);

    // An existing file is left as it is.
    put(file, "{\"mcpServers\":{\"a\":{}}}");
    // Opening succeeds whether or not it had to make the file, so the bytes have to be compared to
    // show that the template did not replace the user's text.
    ASSERT_TRUE(prepare_mcp_config_for_open(set, std::nullopt).ok());
    EXPECT_EQ(slurp(file), "{\"mcpServers\":{\"a\":{}}}");
}

// Calls read_mcp_config directly on a path, so the rules for folders play no part and each answer
// comes from the file's content or type.
TEST_F(McpConfig, ReadSizeBoundaryEncodingAndErrors) {
    ::setenv("VANTORELLE_HOME", (base / "home").c_str(), 1);
    const fs::path file = base / "home" / "mcp.json";
    const std::string shown = file.string();
    // kind and message count only when ok is false; the accepted cases leave them at their
    // defaults.
    struct Case {
        std::string name;
        std::string bytes;
        bool ok;
        McpConfigError::Kind kind = McpConfigError::Kind::Invalid;
        std::string message;
    };
    // The limit is inclusive: a file of exactly kMcpConfigLimit bytes is read and one more byte is
    // refused. Reading does not check for JSON, which is why an empty file is accepted here. A
    // byte-order mark is part of the text, so saving the text unchanged does not drop it.
    const Case cases[] = {
        {"exactly the limit", object_of_size(kMcpConfigLimit), true},
        {"one byte over", object_of_size(kMcpConfigLimit + 1), false, McpConfigError::Kind::Invalid,
         shown + " is larger than 256 KiB; edit it in another editor"},
        {"not UTF-8", "{\"a\": \"\xff\"}", false, McpConfigError::Kind::Invalid, shown + " is not UTF-8 text"},
        {"byte-order mark kept", "\xEF\xBB\xBF{}", true},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        put(file, c.bytes);
        auto r = read_mcp_config(file);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_TRUE(r->exists) << c.name;
            EXPECT_EQ(r->text, c.bytes) << c.name;
            EXPECT_EQ(r->path, shown);
            // Revisions are 64 characters long, like the two pinned ones at the top.
            EXPECT_EQ(r->revision.size(), 64u);
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().kind, c.kind) << c.name;
            EXPECT_EQ(r.error().message, c.message) << c.name;
        }
    }
    // The revision of an empty file is the digest of no bytes, not the empty text.
    put(file, "");
    EXPECT_EQ(read_mcp_config(file)->revision, kEmptyRevision);

    fs::remove(file);
    // A folder at the file's path gives the system's own error text, unlike the size and encoding
    // refusals, which name the path.
    fs::create_directory(file);
    auto folder = read_mcp_config(file);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(dump_json(folder.error().to_json()), dump_json(ordered_json{{"kind", "io"}, {"message", "Is a directory"}}));

    fs::remove(file);
    // Opening a pipe for reading normally blocks until something opens it for writing. Nothing
    // here does, so a reader that opened it in the ordinary way would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto pipe = read_mcp_config(file);  // must not wait for a writer
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error().kind, McpConfigError::Kind::Io);
    EXPECT_EQ(pipe.error().message, shown + " is not a regular file");
}

// The checks' cases shared with the page's validateMcpText, so both say the same of every text.
ordered_json shared_text_checks() {
    // The path starts from a source folder fixed at build time, so the test finds the fixture
    // whatever folder it is run from.
    std::ifstream in(std::string(VANTORELLE_SOURCE_DIR) + "/protocol/mcp-config/text-checks.json");
    // ASSERT macros need a function that returns nothing, so this is an EXPECT. Without the file,
    // the parse below throws on the empty stream, and this message tells why.
    EXPECT_TRUE(in) << "the shared fixture protocol/mcp-config/text-checks.json";
    return ordered_json::parse(in);
}

// Runs one table through check_mcp_config_text: the shared cases first, then some that depend on
// this parser or on the limits here. Several texts break more than one rule, so the expected
// message also fixes which check comes first.
TEST_F(McpConfig, TextChecksInOrder) {
    // prefix_only is for messages whose tail is the parser's own wording; the comparison then
    // stops at the part this code promises.
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> message;  // nullopt: accepted
        bool prefix_only = false;
    };
    const ordered_json shared = shared_text_checks();
    // The limits and the size message are compared before the cases run, because a difference
    // between the fixture and the constants here would make the case results misleading.
    ASSERT_EQ(shared["sizeLimit"].get<std::size_t>(), kMcpConfigLimit);
    ASSERT_EQ(shared["sizeMessage"].get<std::string>(), kSizeMessage);
    ASSERT_EQ(shared["depthLimit"].get<std::size_t>(), kMaxJsonDepth);
    std::vector<Case> cases;
    for (const auto& c : shared["cases"]) {
        cases.push_back({c["name"], c["text"],
                         c["message"].is_null() ? std::nullopt : std::optional<std::string>(c["message"].get<std::string>()),
                         c.value("prefix", false)});
    }
    // Guards against a fixture that has lost its cases: the loop below would otherwise pass with
    // little or nothing tested.
    ASSERT_GE(cases.size(), 10u);
    // The host's own: the size boundary and the reader's line and column.
    cases.push_back({"limit passes the size check", object_of_size(kMcpConfigLimit), std::nullopt});
    // A run of "x" is not JSON either, so getting the size message shows that the size is checked
    // before the text is parsed.
    cases.push_back({"one over fails before the JSON", std::string(kMcpConfigLimit + 1, 'x'), kSizeMessage});
    // The text is 16 characters long, so the parser reports the end of input at column 17, one
    // past the last brace.
    cases.push_back({"cut short", "{\"mcpServers\": {", "Not valid JSON: parse error at line 1, column 17: ", true});
    // The fault is after the first line break, which shows that lines are counted. The column is
    // left open.
    cases.push_back({"second line", "{\n  \"a\" 1\n}", "Not valid JSON: parse error at line 2, column ", true});
    // What the runtime's reader of the file takes, and no deeper.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The outer object counts as a level, so kMcpConfigDepth - 1 arrays inside it just reach the
    // limit, and kMcpConfigDepth arrays in the next case are one too many.
    cases.push_back({"as deep as the file may nest", "{\"a\":" + nested(kMcpConfigDepth - 1) + "}", std::nullopt});
    const std::string too_deep = "Not valid JSON: nested more than 512 levels deep";
    cases.push_back({"one level deeper", "{\"a\":" + nested(kMcpConfigDepth) + "}", too_deep});
    // Far beyond the limit and still below the size limit, so it has to end in an ordinary
    // message; a check that recursed once per level could run out of stack instead.
    cases.push_back({"100,000 levels", "{\"a\":" + nested(100000) + "}", too_deep});
    // Fills the size limit exactly: 5 bytes before the arrays, 1 after them, and twice
    // kMcpConfigLimit / 2 - 3 between, which adds up to kMcpConfigLimit. The size check lets it
    // pass, so the depth check has to answer.
    cases.push_back({"as deep as the file allows", "{\"a\":" + std::string(kMcpConfigLimit / 2 - 3, '[') + std::string(kMcpConfigLimit / 2 - 3, ']') + "}",
                     shared["depthMessage"].get<std::string>()});
    for (const auto& c : cases) {
        auto r = check_mcp_config_text(c.text);
        if (!c.message) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        if (c.prefix_only) EXPECT_TRUE(r.error().starts_with(*c.message)) << c.name << ": " << r.error();
        else EXPECT_EQ(r.error(), *c.message) << c.name;
        // The JSON library starts its exception texts with this tag. It must be cut off before the
        // message is shown to a user.
        EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
}

TEST_F(McpConfig, ParseErrorWithAMultibyteCharacterIsAnsweredCleanly) {
    // The reader stops on the first byte of "é" and quotes it: half a character.
    auto r = write_mcp_config(set, project, "{\"a\": \xC3\xA9}", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, McpConfigError::Kind::Invalid);
    EXPECT_TRUE(r.error().message.starts_with("Not valid JSON: parse error at line 1, column 7")) << r.error().message;
    // A strict dump throws on invalid UTF-8; the message must not need the lenient one.
    EXPECT_NO_THROW((void)r.error().to_json().dump());
    // Repeated with the plain json type, since the error may be copied into one before it is sent.
    EXPECT_NO_THROW((void)json(r.error().to_json()).dump());
    EXPECT_FALSE(fs::exists(project_file()));
}

// Follows one project file through its life: missing, created, changed by someone else, saved
// again, and finally a refused text. Each step starts from the state the previous one left.
TEST_F(McpConfig, WriteCreatesKeepsTheMarkAndRefusesStaleRevisions) {
    auto missing = load_mcp_config(set, project);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->exists);

    // The empty revision creates the missing file together with its folder.
    const std::string first = "\xEF\xBB\xBF{}";
    auto created = write_mcp_config(set, project, first, "");
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_TRUE(created->exists);
    EXPECT_EQ(created->text, first);
    EXPECT_EQ(slurp(project_file()), first);
    // The answer to a save has the same form as a load, so the page can take its revision for the
    // next save without reading again.
    EXPECT_EQ(created->path, project_file().string());
    EXPECT_EQ(mode_of(project_file()), 0600u);
    EXPECT_FALSE(fs::exists(temp_file_of(project_file())));

    // The empty revision against a file that now exists is a conflict.
    auto again = write_mcp_config(set, project, "{}", "");
    ASSERT_FALSE(again.ok());
    // The conflict carries the whole present state, equal to what the first write answered, so the
    // page can show the other text and go on from its revision.
    EXPECT_EQ(dump_json(again.error().to_json()),
              dump_json(ordered_json{{"kind", "conflict"}, {"current", created->to_json()}}));

    // Someone else changes the file: the page's revision is stale.
    const std::string theirs = "{\"mcpServers\": {\"theirs\": {}}}";
    put(project_file(), theirs);
    // This revision was right when the file was created and is wrong since the put above. The
    // write has to notice that from the file on disk, not from anything it remembers.
    auto stale = write_mcp_config(set, project, "{\"mcpServers\": {}}", created->revision);
    ASSERT_FALSE(stale.ok());
    ASSERT_EQ(stale.error().kind, McpConfigError::Kind::Conflict);
    ASSERT_TRUE(stale.error().current);
    EXPECT_EQ(stale.error().current->text, theirs);
    EXPECT_TRUE(stale.error().current->exists);
    EXPECT_NE(stale.error().current->revision, created->revision);
    // A conflict must leave the other program's text in place.
    EXPECT_EQ(slurp(project_file()), theirs);

    // With the current revision the write goes through and answers the new state.
    auto current = load_mcp_config(set, project);
    ASSERT_TRUE(current.ok());
    auto written = write_mcp_config(set, project, "{\"mcpServers\": {}}", current->revision);
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(written->text, "{\"mcpServers\": {}}");
    // The answered state has to equal a fresh load in all that the comparison covers; a revision
    // computed differently by the two would make the next save a false conflict.
    EXPECT_EQ(written.value(), load_mcp_config(set, project).value());

    // An invalid text never reaches the file.
    auto refused = write_mcp_config(set, project, "[]", written->revision);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kObjectMessage);
    EXPECT_EQ(slurp(project_file()), "{\"mcpServers\": {}}");
}

// The folder flush after the rename fails: the file holds the new text, so the save is done and
// answers the new revision, with which the next save goes through.
Result<void, AtomicWriteError> failing_folder_flush(int) { return Err{AtomicWriteError{"cannot flush the folder", EIO}}; }

TEST_F(McpConfig, AFolderFlushThatFailsAfterTheRenameStillSaves) {
    // Declared first and kept in scope to the end, so all three saves below meet the failing
    // flush.
    FolderFlushOverride failing(&failing_folder_flush);
    auto created = write_mcp_config(set, project, "{}", "");
    ASSERT_TRUE(created.ok()) << dump_json(created.error().to_json());
    EXPECT_EQ(slurp(project_file()), "{}");
    const std::string next = "{\"mcpServers\": {}}";
    // Uses the revision answered by the first save. If that save had reported something other than
    // what is on disk, this one would end in a conflict.
    auto saved = write_mcp_config(set, project, next, created->revision);
    ASSERT_TRUE(saved.ok()) << dump_json(saved.error().to_json());
    EXPECT_EQ(saved->text, next);
    EXPECT_EQ(saved.value(), load_mcp_config(set, project).value());
    // "{ }" differs from the two earlier texts, so finding it on disk shows that the third save
    // really replaced the file.
    auto again = write_mcp_config(set, project, "{ }", saved->revision);
    ASSERT_TRUE(again.ok()) << dump_json(again.error().to_json());
    EXPECT_EQ(slurp(project_file()), "{ }");
    EXPECT_FALSE(fs::exists(temp_file_of(project_file())));
}

// A save reads the present file to compare revisions. When that read fails, its error is answered
// in place of a conflict, and the file is not overwritten.
TEST_F(McpConfig, WriteRefusesAFileItCannotReadBack) {
    ::setenv("VANTORELLE_HOME", (base / "home").c_str(), 1);
    const fs::path file = base / "home" / "mcp.json";
    put(file, object_of_size(kMcpConfigLimit + 1));
    auto big = write_mcp_config(set, std::nullopt, "{}", "");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message, file.string() + " is larger than 256 KiB; edit it in another editor");
    // The byte 0xFE never occurs in UTF-8, so this one byte is enough to make the file unreadable
    // as text.
    put(file, "\xfe");
    auto binary = write_mcp_config(set, std::nullopt, "{}", "");
    ASSERT_FALSE(binary.ok());
    EXPECT_EQ(binary.error().message, file.string() + " is not UTF-8 text");
    EXPECT_EQ(slurp(file), "\xfe");

    // A home below a plain file: a system error, kind "io".
    put(base / "plain", "x");
    ::setenv("VANTORELLE_HOME", (base / "plain" / "sub").c_str(), 1);
    // "plain" is a file, so no folder can be made below it, and the system's error text is passed
    // on unchanged.
    auto blocked = write_mcp_config(set, std::nullopt, "{}", "");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(dump_json(blocked.error().to_json()), dump_json(ordered_json{{"kind", "io"}, {"message", "Not a directory"}}));
}

TEST_F(McpConfig, WriteKeepsThePermissions) {
    ::setenv("VANTORELLE_HOME", (base / "home").c_str(), 1);
    const fs::path file = base / "home" / "mcp.json";
    // A save replaces the file by renaming a new one over it, so the old mode has to be carried
    // over on purpose; otherwise each round would end with the mode of a new file. 0444 succeeds
    // because a rename needs write permission on the folder, not on the file.
    for (mode_t mode : {0640u, 0444u, 0604u}) {
        put(file, "{}");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        // Read anew in each round, because the write needs the revision of what is on disk at that
        // moment.
        auto before = read_mcp_config(file);
        ASSERT_TRUE(before.ok());
        auto written = write_mcp_config(set, std::nullopt, "{\"mcpServers\": {}}", before->revision);
        ASSERT_TRUE(written.ok()) << written.error().message;
        EXPECT_EQ(mode_of(file), mode);
        EXPECT_EQ(slurp(file), "{\"mcpServers\": {}}");
    }
}

TEST_F(McpConfig, LinkedProjectFolderLeadingOutsideIsLeftUntouched) {
    ::symlink((base / "outside").c_str(), (base / "project" / ".vantorelle").c_str());
    // The message names the link inside the project, not the place it leads to.
    const std::string message = (base / "project" / ".vantorelle").string() + " leads outside the linked folders";

    auto read = load_mcp_config(set, project);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, McpConfigError::Kind::Invalid);
    EXPECT_EQ(read.error().message, message);
    auto write = write_mcp_config(set, project, "{}", "");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().kind, McpConfigError::Kind::Invalid);
    EXPECT_EQ(write.error().message, message);
    auto open = prepare_mcp_config_for_open(set, project);
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error(), message);
    // Still empty after a write and an open, both of which would have created mcp.json here had
    // they followed the link.
    EXPECT_TRUE(fs::is_empty(base / "outside"));

    // A link that stays inside the linked folder is fine.
    fs::remove(base / "project" / ".vantorelle");
    ::symlink((base / "project" / "sub").c_str(), (base / "project" / ".vantorelle").c_str());
    // The link now leads to "sub", below the linked folder, so the rule is about where a link ends
    // and not about links as such. The file lands in "sub".
    auto inside = write_mcp_config(set, project, "{}", "");
    ASSERT_TRUE(inside.ok()) << inside.error().message;
    EXPECT_EQ(slurp(base / "project" / "sub" / "mcp.json"), "{}");
}

TEST_F(McpConfig, LinkedProjectFileLeadingOutsideIsLeftUntouched) {
    // The .vantorelle folder is a real one here, so what leads outside is the link at the file
    // itself.
    fs::create_directories(project_file().parent_path());
    put(base / "outside" / "secret.json", "{\"mine\": 1}");
    struct Case {
        std::string name;
        fs::path target;
    };
    // The second target does not exist, so the check cannot depend on finding a file there: a
    // write through such a link would create it.
    const Case cases[] = {
        {"existing file outside", base / "outside" / "secret.json"},
        {"missing file outside", base / "outside" / "planted.json"},
    };
    for (const auto& c : cases) {
        // fs::remove takes away the link itself and leaves its target alone. On the first round
        // there is nothing to remove, which is not an error.
        fs::remove(project_file());
        ASSERT_EQ(::symlink(c.target.c_str(), project_file().c_str()), 0);
        const std::string message = project_file().string() + " leads outside the linked folders";
        auto read = load_mcp_config(set, project);
        ASSERT_FALSE(read.ok()) << c.name;
        EXPECT_EQ(read.error().message, message) << c.name;
        auto write = write_mcp_config(set, project, "{}", read.ok() ? read->revision : "");
        ASSERT_FALSE(write.ok()) << c.name;
        EXPECT_EQ(write.error().message, message) << c.name;
        auto open = prepare_mcp_config_for_open(set, project);
        ASSERT_FALSE(open.ok()) << c.name;
        EXPECT_EQ(open.error(), message) << c.name;
        // Renaming a new file over the link would also keep the outside file unchanged, yet it
        // would lose the user's link, so the link is checked as well.
        EXPECT_TRUE(fs::is_symlink(project_file())) << c.name;
    }
    EXPECT_EQ(slurp(base / "outside" / "secret.json"), "{\"mine\": 1}");
    EXPECT_FALSE(fs::exists(base / "outside" / "planted.json"));
}

// Links in the order they are made: each one's path and the target text it holds.
using Links = std::vector<std::pair<fs::path, fs::path>>;

// Takes away whatever has the link's name first, since symlink fails when the name is in use. A
// failed ASSERT here leaves this helper only; the calling test goes on with its failure recorded.
void make_links(const Links& links) {
    for (const auto& [link, target] : links) {
        fs::remove(link);
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    }
}

void expect_links_kept(const Links& links, const std::string& label) {
    for (const auto& [link, target] : links) {
        std::error_code ec;
        // For something that is not a link, read_symlink with an error code gives an empty path
        // instead of throwing, so the comparison fails with this message. The stored text is
        // compared as written: a relative link rewritten as an absolute one would also be noticed.
        EXPECT_EQ(fs::read_symlink(link, ec), target) << label << ": " << link << " is no longer a link";
    }
}

struct WrittenThrough {
    // Also used as a server name inside the JSON text that is saved, so it must not contain
    // characters that need escaping there.
    std::string name;
    Links links;                        // the first one is the configuration file itself
    fs::path target;                    // where the bytes are
    std::optional<std::string> before;  // the target's bytes beforehand; nullopt: missing
};

// Reads the file through its link, writes it, then writes again after someone else changed the
// target: every step sees the target, and the links stay links.
void expect_written_through(const LinkedFolderSet& set, const std::optional<std::string>& folder, const WrittenThrough& c) {
    const fs::path file = c.links.front().first;
    fs::remove(c.target);
    if (c.before) {
        put(c.target, *c.before);
        // 0640 differs from the 0600 of a new file, so the mode check below can tell a kept mode
        // from a fresh one.
        ASSERT_EQ(::chmod(c.target.c_str(), 0640), 0);
    }
    make_links(c.links);

    auto read = load_mcp_config(set, folder);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message;
    // The path answered is the configuration file's own, not the target's, so the page goes on
    // showing the file it asked for.
    EXPECT_EQ(read->path, file.string()) << c.name;
    EXPECT_EQ(read->exists, c.before.has_value()) << c.name;
    EXPECT_EQ(read->text, c.before.value_or("")) << c.name;

    const std::string edit = "{\"mcpServers\": {\"" + c.name + "\": {}}}";
    // For a missing target the loaded revision is the empty one, so the same call covers both
    // creating and replacing.
    auto written = write_mcp_config(set, folder, edit, read->revision);
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.error().message;
    // A rename over the configuration file itself would have put a regular file in the link's
    // place.
    expect_links_kept(c.links, c.name);
    EXPECT_EQ(slurp(c.target), edit) << c.name;
    EXPECT_EQ(written->path, file.string()) << c.name;
    EXPECT_EQ(written.value(), load_mcp_config(set, folder).value()) << c.name;
    EXPECT_EQ(mode_of(c.target), c.before ? 0640u : 0600u) << c.name;
    // Looked for beside the target and beside the link, since a save could have left it in either
    // folder. symlink_status does not follow links, so even a dangling one would count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_file_of(c.target)))) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_file_of(file)))) << c.name;

    const std::string theirs = "{\"theirs\": 1}";
    // Changes the target directly, past the links. The next save has to see that through them and
    // answer a conflict.
    put(c.target, theirs);
    auto stale = write_mcp_config(set, folder, "{}", written->revision);
    ASSERT_FALSE(stale.ok()) << c.name;
    ASSERT_EQ(stale.error().kind, McpConfigError::Kind::Conflict) << c.name << ": " << stale.error().message;
    EXPECT_EQ(stale.error().current->text, theirs) << c.name;
    EXPECT_EQ(stale.error().current->path, file.string()) << c.name;
    EXPECT_EQ(slurp(c.target), theirs) << c.name;
    expect_links_kept(c.links, c.name);
}

TEST_F(McpConfig, ALinkedUserFileIsWrittenThroughItsLink) {
    ::setenv("VANTORELLE_HOME", (base / "home").c_str(), 1);
    const fs::path file = base / "home" / "mcp.json";
    const fs::path dotfiles = base / "dotfiles";
    fs::create_directories(dotfiles);
    // A relative link is resolved from the folder that holds it: "../dotfiles/relative.json"
    // starts in home, while "chained.json" starts in dotfiles because that is where "hop" lies.
    // Resolving the second from home would create a stray file there.
    const WrittenThrough cases[] = {
        {"absolute", {{file, dotfiles / "absolute.json"}}, dotfiles / "absolute.json", "{}"},
        {"relative", {{file, "../dotfiles/relative.json"}}, dotfiles / "relative.json", "{}"},
        {"through a second link", {{file, "../dotfiles/hop"}, {dotfiles / "hop", "chained.json"}}, dotfiles / "chained.json", "{}"},
        // Written as an editor writes through a link to a file not made yet: the link says where
        // the user keeps the file, and its folder is there.
        {"to a missing file", {{file, "../dotfiles/new.json"}}, dotfiles / "new.json", std::nullopt},
    };
    for (const auto& c : cases) expect_written_through(set, std::nullopt, c);
}

TEST_F(McpConfig, AProjectFileIsWrittenThroughALinkThatStaysInside) {
    fs::create_directories(project_file().parent_path());
    const fs::path shared = base / "project" / "shared";
    fs::create_directories(shared);
    // Both links start in project/.vantorelle, so "../shared" stays below the linked folder, which
    // is what makes them acceptable for a project.
    const WrittenThrough cases[] = {
        {"inside", {{project_file(), "../shared/mcp.json"}}, shared / "mcp.json", "{}"},
        {"to a missing file inside", {{project_file(), "../shared/new.json"}}, shared / "new.json", std::nullopt},
    };
    for (const auto& c : cases) expect_written_through(set, project, c);
}

// What cannot be written through is refused before anything is written, by a save and by "open"
// with the same message: the link stays, and no folder is made where it points.
TEST_F(McpConfig, ALinkThatCannotBeWrittenThroughIsRefusedAndLeftAsItIs) {
    ::setenv("VANTORELLE_HOME", (base / "home").c_str(), 1);
    const fs::path file = base / "home" / "mcp.json";
    fs::create_directories(project_file().parent_path());
    fs::create_directories(base / "project" / "shared");
    fs::create_directories(base / "dotfiles");
    put(base / "outside" / "secret.json", "{\"mine\": 1}");
    const std::string outside = project_file().string() + " leads outside the linked folders";
    struct Case {
        std::string name;
        bool in_project;
        Links links;
        McpConfigError::Kind kind;
        std::string message;
        bool opened_as_it_is = false;  // a save's read refuses it; "open" hands what is there to the opener
    };
    // In the loop, mcp.json points to "loop" and back. The hop case starts inside the project and
    // leaves it at the second link, so checking just the first link would miss it. The last
    // message joins the link's folder and its text without tidying the "..", and the expected text
    // is built the same way.
    const Case cases[] = {
        {"into a folder that is not there", false, {{file, base / "gone" / "new.json"}}, McpConfigError::Kind::Invalid,
         file.string() + " links to " + (base / "gone" / "new.json").string() + ", in a folder that does not exist"},
        {"to a name that is a folder's", false, {{file, "../dotfiles/new/"}}, McpConfigError::Kind::Invalid,
         file.string() + " does not link to a file"},
        {"to a folder", false, {{file, "../dotfiles"}}, McpConfigError::Kind::Io, "Is a directory", true},
        {"in a loop", false, {{file, "loop"}, {base / "home" / "loop", "mcp.json"}}, McpConfigError::Kind::Io,
         "Too many levels of symbolic links"},
        {"a project's, relative, outside", true, {{project_file(), "../../outside/planted.json"}}, McpConfigError::Kind::Invalid,
         outside},
        {"a project's, inside, then outside", true,
         {{project_file(), "../shared/hop"}, {base / "project" / "shared" / "hop", base / "outside" / "secret.json"}},
         McpConfigError::Kind::Invalid, outside},
        {"a project's, into a folder inside that is not there", true, {{project_file(), "../shared/gone/new.json"}},
         McpConfigError::Kind::Invalid,
         project_file().string() + " links to " + (project_file().parent_path() / "../shared/gone/new.json").string() +
             ", in a folder that does not exist"},
    };
    for (const auto& c : cases) {
        make_links(c.links);
        const std::optional<std::string> folder = c.in_project ? std::optional<std::string>(project) : std::nullopt;
        // Passes the empty revision although some targets exist: the link is judged before
        // revisions are compared, so none of these may come back as a conflict.
        auto write = write_mcp_config(set, folder, "{}", "");
        ASSERT_FALSE(write.ok()) << c.name;
        EXPECT_EQ(write.error().kind, c.kind) << c.name;
        EXPECT_EQ(write.error().message, c.message) << c.name;
        // Left out for the link to a folder, where opening does not give the save's error.
        if (!c.opened_as_it_is) {
            auto open = prepare_mcp_config_for_open(set, folder);
            ASSERT_FALSE(open.ok()) << c.name;
            EXPECT_EQ(open.error(), c.message) << c.name;
        }
        expect_links_kept(c.links, c.name);
        // Removes the second links as well, so that a leftover "loop" or "hop" cannot influence a
        // later case.
        for (const auto& [link, target] : c.links) fs::remove(link);
    }
    // None of the places the links named may have come into being, and the existing file outside
    // must keep its bytes.
    EXPECT_FALSE(fs::exists(base / "gone"));
    EXPECT_FALSE(fs::exists(base / "project" / "shared" / "gone"));
    EXPECT_FALSE(fs::exists(base / "dotfiles" / "new"));
    EXPECT_FALSE(fs::exists(base / "outside" / "planted.json"));
    EXPECT_EQ(slurp(base / "outside" / "secret.json"), "{\"mine\": 1}");
}

// "open" makes the template where a save would write: a link to a file not made yet gets the
// file at its target, in a folder that is there, and stays a link. The next save, from the
// template's revision, replaces that same file.
TEST_F(McpConfig, OpenMakesTheTemplateWhereASaveWouldWrite) {
    ::setenv("VANTORELLE_HOME", (base / "home").c_str(), 1);
    const fs::path file = base / "home" / "mcp.json";
    const fs::path dotfiles = base / "dotfiles";
    const fs::path shared = base / "project" / "shared";
    fs::create_directories(dotfiles);
    fs::create_directories(shared);
    fs::create_directories(project_file().parent_path());
    struct Case {
        std::string name;
        bool in_project;
        Links links;  // the first one is the configuration file itself
        fs::path target;
    };
    // The user file's link may lead to "outside", because the rule about linked folders applies to
    // project files; the project's own case therefore stays below the project.
    const Case cases[] = {
        {"a user file's, absolute", false, {{file, base / "outside" / "made.json"}}, base / "outside" / "made.json"},
        {"a user file's, through a second link", false, {{file, "../dotfiles/hop"}, {dotfiles / "hop", "chained.json"}},
         dotfiles / "chained.json"},
        {"a project's, inside", true, {{project_file(), "../shared/new.json"}}, shared / "new.json"},
    };
    for (const auto& c : cases) {
        make_links(c.links);
        const fs::path link = c.links.front().first;
        const std::optional<std::string> folder = c.in_project ? std::optional<std::string>(project) : std::nullopt;
        auto open = prepare_mcp_config_for_open(set, folder);
        ASSERT_TRUE(open.ok()) << c.name << ": " << open.error();
        // Opening answers the link's path although the bytes were written at its target.
        EXPECT_EQ(open.value(), link) << c.name;
        EXPECT_EQ(slurp(c.target), kMcpConfigTemplate) << c.name;
        EXPECT_EQ(mode_of(c.target), 0600u) << c.name;
        expect_links_kept(c.links, c.name);

        auto read = load_mcp_config(set, folder);
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message;
        EXPECT_EQ(dump_json(read->to_json()), dump_json(ordered_json{{"path", link.string()},
                                                                     {"exists", true},
                                                                     {"text", kMcpConfigTemplate},
                                                                     {"revision", kTemplateRevision}}))
            << c.name;
        // Saves with the pinned revision, which is accepted only if the file made through the link
        // has exactly the template's bytes.
        auto saved = write_mcp_config(set, folder, "{}", kTemplateRevision);
        ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error().message;
        EXPECT_EQ(slurp(c.target), "{}") << c.name;
        expect_links_kept(c.links, c.name);
        for (const auto& [at, target] : c.links) fs::remove(at);
    }
}

// Puts four different things at the temporary file's name before a save: a link to a file, a
// dangling link, a folder and a regular file. The revision variable follows each successful save,
// so the next one is not refused as stale.
TEST_F(McpConfig, ALinkAtTheTempNameIsRemovedNotFollowedAndAStaleTempRemoved) {
    ::setenv("VANTORELLE_HOME", (base / "home").c_str(), 1);
    const fs::path file = base / "home" / "mcp.json";
    const fs::path temp = temp_file_of(file);
    put(file, "{}");
    std::string revision = read_mcp_config(file)->revision;

    put(base / "outside" / "target", "keep");
    ASSERT_EQ(::symlink((base / "outside" / "target").c_str(), temp.c_str()), 0);
    auto linked = write_mcp_config(set, std::nullopt, "{\"mcpServers\": {}}", revision);
    ASSERT_TRUE(linked.ok()) << linked.error().message;
    // Opening the temporary name in the ordinary way would have written through the link and
    // destroyed this text.
    EXPECT_EQ(slurp(base / "outside" / "target"), "keep");
    // fs::exists on the path alone would follow a link; symlink_status asks about the name itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(slurp(file), "{\"mcpServers\": {}}");
    revision = linked->revision;

    // A dangling link there is not followed either.
    ASSERT_EQ(::symlink((base / "outside" / "fresh").c_str(), temp.c_str()), 0);
    auto dangling = write_mcp_config(set, std::nullopt, "{}", revision);
    ASSERT_TRUE(dangling.ok()) << dangling.error().message;
    // Creating the temporary file through a dangling link would have made its target, so the
    // target must still be absent.
    EXPECT_FALSE(fs::exists(base / "outside" / "fresh"));
    revision = dangling->revision;

    // A folder there is not ours: the write fails and the file stays.
    fs::create_directory(temp);
    auto blocked = write_mcp_config(set, std::nullopt, "{\"mcpServers\": {}}", revision);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(dump_json(blocked.error().to_json()), dump_json(ordered_json{{"kind", "io"}, {"message", "File exists"}}));
    EXPECT_EQ(slurp(file), "{}");
    fs::remove(temp);

    // A regular file there is a leftover of an interrupted write.
    fs::remove(temp);
    put(temp, "half written");
    // Still uses the revision from the dangling case: the blocked save changed nothing, so that
    // revision is current.
    auto written = write_mcp_config(set, std::nullopt, "{\"mcpServers\": {}}", revision);
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(slurp(file), "{\"mcpServers\": {}}");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

// Fixes the exact JSON of each kind of error, which is what the page receives. An invalid or io
// error carries a message, a conflict the current file instead.
TEST_F(McpConfig, ErrorJsonForms) {
    McpConfigFile file{"/p/mcp.json", true, "{}", std::string(kEmptyRevision)};
    struct Case {
        McpConfigError error;
        std::string json;
    };
    // The third case ends in the first byte of a two-byte character. It comes out as the
    // replacement character U+FFFD, the bytes EF BF BD.
    const Case cases[] = {
        {McpConfigError::invalid("bad"), R"({"kind":"invalid","message":"bad"})"},
        {McpConfigError::io("No such device"), R"({"kind":"io","message":"No such device"})"},
        {McpConfigError::io("half \xC3"), "{\"kind\":\"io\",\"message\":\"half \xEF\xBF\xBD\"}"},
        {McpConfigError::conflict(file),
         R"({"kind":"conflict","current":{"path":"/p/mcp.json","exists":true,"text":"{}","revision":")" +
             std::string(kEmptyRevision) + R"("}})"},
    };
    // The plain dump is the strict one, which throws on invalid UTF-8, so the broken byte has to
    // be replaced before this call.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_json().dump(), c.json);
}

}  // namespace
}  // namespace vantorelle
