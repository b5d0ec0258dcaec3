// The one command table: manifest/commands.json, the host's generated table, the handlers each
// subsystem registers, the capability table and the page's wrappers all name the same commands.

#include "app/commands/registry.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../../../tools/manifest-gen/commands.h"
#include "framework/context.h"

namespace vantorelle::commands {
namespace {

namespace fs = std::filesystem;
namespace gen = manifest_gen;

// Compiled-in root of the source tree; the tests find the manifest and the page's sources under
// it.
const fs::path kSource = VANTORELLE_SOURCE_DIR;

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison of
// commands.ts needs. A file that cannot be opened gives an empty string, not an error; for the
// manifest, json::parse then throws on the empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Read and parsed afresh at each call and returned by value, so no test sees another's copy.
gen::CommandManifest manifest() {
    const fs::path path = kSource / "manifest" / "commands.json";
    return gen::read_command_manifest(nlohmann::json::parse(read_text(path)), path.string());
}

// The words must be spelled as the manifest's kinds are, since the two are compared as text. The
// switch has no default, so a compiler that warns of unhandled enumerators can point here when a
// kind is added.
std::string_view kind_name(CommandKind kind) {
    switch (kind) {
        case CommandKind::Inline: return "inline";
        case CommandKind::Sync: return "sync";
        case CommandKind::Async: return "async";
    }
    return "?";
}

// Commands the table declares whose subsystems are not built yet; the dispatcher answers them
// with a rejection that names them.
const std::set<std::string> kNotBuiltYet = {};

TEST(OneCommandTable, TheHostsTableIsTheManifests) {
    const auto declared = manifest();
    const auto table = command_table();
    // An ASSERT, because the loop indexes both lists by one counter; it also makes order part of
    // the check, entry 0 against entry 0.
    ASSERT_EQ(table.size(), declared.commands.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, declared.commands[i].name);
        EXPECT_EQ(kind_name(table[i].kind), declared.commands[i].kind) << table[i].name;
        EXPECT_EQ(table[i].subsystem, declared.commands[i].subsystem) << table[i].name;
    }
}

TEST(OneCommandTable, EachSubsystemRegistersItsOwnCommandsAndOnlyThose) {
    const auto registered = host_commands().registered();
    // The range binds to a data member of the temporary manifest, which keeps the whole temporary
    // alive for the loop.
    for (const auto& command : manifest().commands) {
        auto it = registered.find(command.name);
        if (kNotBuiltYet.count(command.name)) {
            EXPECT_EQ(it, registered.end()) << command.name << " is registered: take it off the not-built list";
            continue;
        }
        // Must stop the test here: the next line dereferences the iterator.
        ASSERT_NE(it, registered.end()) << command.name << " has no handler";
        EXPECT_EQ(it->second, command.subsystem) << command.name << " is registered by another subsystem";
    }
    // The loop only shows that nothing declared is missing. Equal totals then rule out extras:
    // with 42 declared and an empty not-built list, a 43rd registered name fails here.
    EXPECT_EQ(registered.size() + kNotBuiltYet.size(), manifest().commands.size());
}

TEST(OneCommandTable, TheMainWindowMayCallEveryCommand) {
    const auto context = framework::generated_context();
    for (const auto& command : manifest().commands) {
        EXPECT_TRUE(context.capabilities.is_known(command.name)) << command.name;
        EXPECT_TRUE(context.capabilities.is_granted("main", command.name)) << command.name;
    }
}

TEST(OneCommandTable, ThePagesListIsGeneratedAndEveryCommandHasAWrapper) {
    const auto declared = manifest();
    EXPECT_EQ(read_text(kSource / "web" / "shell" / "commands.ts"), gen::commands_ts(declared))
        << "web/shell/commands.ts is not what manifest/commands.json gives: build to regenerate it";

    // The page's wrappers call commands as `c.name` or `nativeCommands.name`.
    std::set<std::string> wrapped;
    // Group 1 is the bare name: `c.authState` gives `authState`, while `abc.authState` gives
    // nothing because no word starts at that `c`. Only letters are taken, so a name with a digit
    // in it would not match.
    const std::regex use(R"(\b(?:c|nativeCommands)\.([A-Za-z]+)\b)");
    for (const auto& entry : fs::recursive_directory_iterator(kSource / "web" / "shell")) {
        const std::string name = entry.path().filename().string();
        // The generated list and the tests do not count as wrappers; only a use in the page's
        // other sources does.
        if (!entry.is_regular_file() || name == "commands.ts" || name.find(".test.") != std::string::npos) continue;
        if (!name.ends_with(".ts") && !name.ends_with(".tsx")) continue;
        const std::string text = read_text(entry.path());
        // The iterator points into `text`, which therefore has to be a named string that outlives
        // the loop. A default-constructed iterator marks the end.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), use); it != std::sregex_iterator(); ++it)
            wrapped.insert((*it)[1].str());
    }
    for (const auto& command : declared.commands) {
        // Commands the manifest does not mark for the page need no wrapper.
        if (!command.page) continue;
        EXPECT_TRUE(wrapped.count(gen::camel_case(command.name))) << command.name << " has no wrapper in web/shell";
    }
}

}  // namespace
}  // namespace vantorelle::commands
