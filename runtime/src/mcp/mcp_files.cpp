/*
 * Reads the folder's and the user's mcp.json into one list of servers, decides which of them may
 * run, and edits these files in place. Each file passes through read_bytes, parse and check_entry,
 * the folder's first, so its names hide the user's. blocked_state then judges an entry with the
 * trust the caller looked up through is_trusted. Trusted folders are listed beside the user's
 * file, not in the folder's own mcp.json. Nothing is cached: each call reads the files again.
 */
#include "mcp/mcp_files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/atomic_write.h"
#include "mcp/url_checks.h"

namespace vantorelle::runtime::mcp {

namespace fs = std::filesystem;

namespace {

// 256 KiB. Reading refuses more, and edit_file refuses to write more, so an edit cannot produce a
// file that is too large to open again.
constexpr std::size_t kFileLimit = 262144;
// The same depth as every other JSON text the programs read: what the page's editor, the host's
// configuration commands and this runtime's own edits write can be read back here.
constexpr std::size_t kNestingLimit = kMaxJsonDepth;
// The UTF-8 byte order mark. parse takes it off, as it is no part of the JSON, and edit_file puts
// it back.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// exists tells a missing file from an empty one; both have no bytes.
struct Read {
    bool exists = false;
    std::string bytes;
};

Result<Read, std::string> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A missing file is a normal case and no error. ENOTDIR means that a part of the path is a
        // file, so nothing can exist below it.
        if (errno == ENOENT || errno == ENOTDIR) return Read{};
        return Err{fmt::format("{}: {}", file.string(), std::strerror(errno))};
    }
    std::string bytes;
    char buf[65536];
    // The last read comes up short and fails, yet gcount still tells how much it brought. A file
    // of 70000 bytes gives 65536 and then 4464; the next round brings 0 and ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checked inside the loop, so a huge file is given up soon after the limit and not read to
        // its end.
        if (bytes.size() > kFileLimit) return Err{std::string("larger than 256 KiB")};
    }
    return Read{true, std::move(bytes)};
}

// The parsed file and the form it was written in.
struct Parsed {
    bool bom = false;
    bool crlf = false;
    ordered_json root = ordered_json::object();
};

// Turns a file's text into its root object, or an error that says what is wrong. On success
// "mcpServers" is either missing or an object, which read_files and edit_file rely on.
Result<Parsed, std::string> parse(std::string_view text) {
    Parsed p;
    if (text.starts_with(kBom)) {
        p.bom = true;
        text.remove_prefix(kBom.size());
    }
    // One CRLF anywhere marks the whole file, and an edit then writes every line that way.
    p.crlf = text.find("\r\n") != std::string_view::npos;
    // An empty or blank file counts as {}, so it can be edited like any other; its byte order mark
    // and line ends are already noted.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return p;
    if (!json_nesting_within(text, kNestingLimit))
        return Err{fmt::format("Not valid JSON: nested more than {} levels deep", kNestingLimit)};
    // The reader would stop at a NUL and an edit would then drop what follows it.
    if (holds_nul(text)) return Err{std::string("Not valid JSON: the text holds a NUL byte")};
    try {
        p.root = ordered_json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return Err{fmt::format("Not valid JSON: {}", e.what())};
    }
    if (!p.root.is_object()) return Err{std::string("The file must be a JSON object, e.g. { \"mcpServers\": {} }.")};
    if (p.root.contains("mcpServers") && !p.root["mcpServers"].is_object())
        return Err{std::string("\"mcpServers\" must be an object of servers by name.")};
    return p;
}

// An empty object passes. expanded_map in the client depends on this check when it reads each
// value as a text.
bool string_map(const ordered_json& value) {
    if (!value.is_object()) return false;
    for (const auto& [key, v] : value.items())
        if (!v.is_string()) return false;
    return true;
}

// An empty path stands for "no user folder"; both callers test for it.
fs::path trust_file() {
    auto user = user_file();
    return user ? user->parent_path() / "mcp-trust.json" : fs::path();
}

// Resolves links and ".." so that two spellings of one folder compare equal: /work/a/../b becomes
// /work/b where a is no link. The path need not exist; if it cannot be resolved, it is compared as
// given.
std::string canonical_text(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(folder, ec);
    return (ec ? folder : canonical).string();
}

// A file that is missing or cannot be read gives an empty list, so in doubt no folder is trusted.
std::vector<std::string> trusted_folders() {
    fs::path file = trust_file();
    if (file.empty()) return {};
    auto read = read_bytes(file);
    if (!read || !read->exists) return {};
    // Not const, because the lookup of "folders" below then adds a null for a missing key, which
    // simply fails the array test.
    json root = parse_json(read->bytes);
    std::vector<std::string> out;
    if (root.is_object() && root["folders"].is_array())
        for (const json& f : root["folders"])
            if (f.is_string()) out.push_back(f.get<std::string>());
    return out;
}

Result<void, std::string> write_file(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Err{fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message())};
    // The process id keeps two processes that write the same file from sharing a temporary one:
    // process 4242 uses .mcp.json.4242.tmp.
    std::string temp = fmt::format(".{}.{}.tmp", file.filename().string(), ::getpid());
    return atomic_write(file, bytes, temp, NewFileMode::Shared);
}

}  // namespace

std::string_view scope_name(Scope scope) { return scope == Scope::User ? "user" : "project"; }

// There is no fallback: a folder that is unset, empty or relative is an error. A relative one
// would change its meaning with the working directory.
Result<fs::path, std::string> user_file() {
    // The host decides the folder (the same one its own MCP commands use) and hands it over.
    const char* folder = std::getenv("VANTORELLE_HOME");
    if (!folder || !*folder) return Err{std::string("The app named no folder for the user's mcp.json (VANTORELLE_HOME)")};
    fs::path base(folder);
    if (!base.is_absolute()) return Err{std::string("VANTORELLE_HOME must be an absolute path")};
    return base / "mcp.json";
}

fs::path project_file(const fs::path& folder) { return folder / ".vantorelle" / "mcp.json"; }

// Compares against plain ASCII ranges, so accented letters fail whatever the locale. A name of
// exactly 64 characters still passes.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '_' && c != '-') return false;
    return true;
}

// Returns the first problem found, or an empty text for a good entry. The client reads command,
// args, env, headers and cwd without checking their types again, so a field it starts to use needs
// its check here.
std::string check_entry(const ordered_json& e) {
    if (!e.is_object()) return "an entry must be an object";
    // A type that is not a text becomes "", which the next test refuses because the key is
    // present.
    std::string type = e.contains("type") && e["type"].is_string() ? e["type"].get<std::string>() : "";
    if (e.contains("type") && type != "stdio" && type != "http" && type != "streamable-http" && type != "sse")
        return "type must be stdio, http, streamable-http or sse";
    bool has_command = e.contains("command");
    bool has_url = e.contains("url");
    if (has_command && (!e["command"].is_string() || e["command"].get<std::string>().empty()))
        return "command must be a non-empty text";
    if (has_url) {
        if (!e["url"].is_string()) return "url must be a text";
        if (e["url"].get_ref<const std::string&>().size() > kMaxUrlText) return "url must be at most 8 KiB long";
        if (!is_http_url(e["url"].get_ref<const std::string&>())) return "url must be an http:// or https:// address";
    }
    // The type may be left out, as a command or a url alone settles the transport. If given, it
    // must agree with what is there.
    if (type == "stdio" && !has_command) return "a stdio server needs a command";
    if ((type == "http" || type == "streamable-http" || type == "sse") && !has_url) return fmt::format("a {} server needs a url", type);
    if (!has_command && !has_url) return "give a command or a url";
    // Needed although the type was checked: "http" with both a command and a url gets this far,
    // and connect would take the command.
    if (has_command && has_url) return "give a command or a url, not both";
    if (e.contains("args")) {
        if (!e["args"].is_array()) return "args must be a list of texts";
        for (const auto& a : e["args"])
            if (!a.is_string()) return "args must be a list of texts";
    }
    if (e.contains("env") && !string_map(e["env"])) return "env must be an object of texts";
    if (e.contains("headers") && !string_map(e["headers"])) return "headers must be an object of texts";
    if (e.contains("cwd") && !e["cwd"].is_string()) return "cwd must be a text";
    if (e.contains("enabled") && !e["enabled"].is_boolean()) return "enabled must be true or false";
    if (e.contains("timeout") && (!e["timeout"].is_number() || e["timeout"].get<double>() <= 0))
        return "timeout must be a number of seconds above 0";
    if (e.contains("description") && !e["description"].is_string()) return "description must be a text";
    if (e.contains("oauth") && !e["oauth"].is_object()) return "oauth must be an object";
    return {};
}

// The command is looked at first, in the same order as in connect, so the trust check judges the
// transport that would really be used.
std::string transport_of(const ordered_json& e) {
    if (!e.is_object()) return "";
    if (e.contains("command")) return "stdio";
    if (e.value("type", "") == "sse") return "sse";
    if (e.contains("url")) return "http";
    return "";
}

bool enabled_of(const Entry& s) { return !s.value.is_object() || s.value.value("enabled", true); }

namespace {

// Whether any text in the entry names a value of this computer (`${VAR}` or `${secret:KEY}`).
bool references_values(const ordered_json& v) {
    // A bare "${" is enough, even without a closing brace, so doubtful texts count as references.
    // Only values are searched, not keys, which matches what is expanded.
    if (v.is_string()) return v.get_ref<const std::string&>().find("${") != std::string::npos;
    if (v.is_structured())
        for (const auto& item : v)
            if (references_values(item)) return true;
    return false;
}

}  // namespace

// Gives the first reason that keeps an entry from running, or nothing if it may run. An untrusted
// folder's entry still passes when it is a plain url without references.
std::optional<ServerState> blocked_state(const Entry& s, bool trusted) {
    // Must come first: the later tests read "enabled" and "type" in ways that throw on a value of
    // the wrong type, and check_entry has ruled that out only for valid entries.
    if (!s.invalid.empty()) return ServerState::Invalid;
    if (!enabled_of(s)) return ServerState::Disabled;
    // A folder's own file may come from anyone's repository: until the folder is trusted it may
    // neither start programs here nor send this computer's environment or saved values to an
    // address of its choosing.
    if (s.source == Scope::Project && !trusted && (transport_of(s.value) == "stdio" || references_values(s.value)))
        return ServerState::Untrusted;
    return std::nullopt;
}

std::string blocked_text(const Entry& s, ServerState state) {
    switch (state) {
        case ServerState::Invalid: return s.invalid;
        case ServerState::Untrusted:
            return fmt::format("{} is off until you trust this folder: a folder's own mcp.json may neither start commands "
                               "nor use this computer's values before that.",
                               s.name);
        default: return {};
    }
}

// Also copes with entries that were not checked, using 60 s when the timeout is missing, no number
// or not above 0. 1.5 gives 1500 ms, and 100000 is cut to 86400 s.
std::chrono::milliseconds request_timeout(const ordered_json& e) {
    constexpr double kDefaultSeconds = 60;
    double seconds = e.is_object() && e.contains("timeout") && e["timeout"].is_number() ? e["timeout"].get<double>() : kDefaultSeconds;
    // Written as a negation so that a NaN, for which every comparison is false, also gets the
    // default.
    if (!(seconds > 0)) seconds = kDefaultSeconds;
    // A day at most, so the milliseconds never overflow.
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 86400.0) * 1000));
}

// A file that cannot be used becomes a problem in the listing and does not stop the other one from
// being read.
Listing read_files(const fs::path& folder) {
    Listing out;
    auto add_file = [&](const fs::path& file, Scope scope) {
        auto read = read_bytes(file);
        if (!read) {
            out.problems.push_back({file.string(), "", read.error()});
            return;
        }
        if (!read->exists) return;
        auto parsed = parse(read->bytes);
        if (!parsed) {
            out.problems.push_back({file.string(), "", parsed.error()});
            return;
        }
        if (!parsed->root.contains("mcpServers")) return;
        for (const auto& [name, value] : parsed->root["mcpServers"].items()) {
            bool shadowed = false;
            // The first entry of a name wins, whatever its state: a disabled or invalid server in
            // the folder's file still hides the user's server of that name.
            for (const Entry& seen : out.servers) shadowed = shadowed || seen.name == name;
            if (shadowed) continue;
            Entry entry{name, scope, file, value, check_entry(value)};
            // A bad name replaces whatever check_entry found, as one entry carries one message.
            if (!valid_name(name)) entry.invalid = "the name may contain only letters, digits, _ and - (at most 64)";
            if (!entry.invalid.empty()) out.problems.push_back({file.string(), name, entry.invalid});
            // Invalid entries are listed too, so that blocked_state and blocked_text can say why
            // they are off.
            out.servers.push_back(std::move(entry));
        }
    };
    // The order is the precedence: the folder's entries must be in the list before the user's are
    // compared with them.
    add_file(project_file(folder), Scope::Project);
    if (auto user = user_file()) {
        // A folder whose own file is the user's (the user's home as the folder) lists it once.
        if (canonical_text(*user) != canonical_text(project_file(folder))) add_file(*user, Scope::User);
    } else {
        out.problems.push_back({"mcp.json", "", user.error()});
    }
    return out;
}

// Hands the "mcpServers" object to the callback and writes the file back in its old form. If the
// callback or a limit refuses, the file stays untouched.
Result<void, std::string> edit_file(const fs::path& file,
                                    const std::function<Result<void, std::string>(ordered_json&)>& edit) {
    auto read = read_bytes(file);
    if (!read) return Err{read.error()};
    // A missing file is treated as an empty one, so the first edit creates it. A file that does
    // not parse is refused, so it is not overwritten.
    auto parsed = parse(read->exists ? read->bytes : std::string());
    if (!parsed) return Err{fmt::format("{}: {}", file.string(), parsed.error())};
    ordered_json& root = parsed->root;
    if (!root.contains("mcpServers")) root["mcpServers"] = ordered_json::object();
    TRY_VOID(edit(root["mcpServers"]));
    // Never written deeper than it can be read back.
    if (!json_depth_within(json(root), kNestingLimit))
        return Err{fmt::format("The file would nest more than {} levels deep.", kNestingLimit)};
    // The whole file is laid out afresh with an indent of 2, but keys keep their order and other
    // top-level members stay.
    std::string text = dump_json(root, 2) + "\n";
    if (parsed->crlf) {
        std::string crlf;
        crlf.reserve(text.size() + text.size() / 16);
        // Line breaks inside JSON strings are written as escapes, so each '\n' met here is a real
        // line end and gets one '\r'.
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        text = std::move(crlf);
    }
    if (parsed->bom) text.insert(0, kBom);
    // Measured last, because the added bytes count as well: 260000 bytes with 3000 lines grow to
    // 263000 and are refused.
    if (text.size() > kFileLimit) return Err{std::string("The file may be at most 256 KiB.")};
    return write_file(file, text);
}

// Compares whole paths, so trust does not pass down: with /work trusted, /work/sub is still
// untrusted.
bool is_trusted(const fs::path& folder) {
    std::string want = canonical_text(folder);
    for (const std::string& f : trusted_folders())
        if (f == want) return true;
    return false;
}

// Stores the resolved path, the form is_trusted looks for. A folder already listed is a success
// without a write, so the list gains no duplicates.
Result<void, std::string> trust(const fs::path& folder) {
    fs::path file = trust_file();
    if (file.empty()) return Err{std::string("no home folder to keep the trusted folders in")};
    std::vector<std::string> folders = trusted_folders();
    std::string want = canonical_text(folder);
    for (const std::string& f : folders)
        if (f == want) return {};
    folders.push_back(want);
    json root = {{"folders", folders}};
    return write_file(file, dump_json(root, 2) + "\n");
}

}  // namespace vantorelle::runtime::mcp
