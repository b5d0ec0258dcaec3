/*
 * Turns a tool call, given as a name and a JSON argument object, into a ToolOutcome. run_tool maps
 * the name to a Tool through parse_tool and switches to that tool's handler, which reads its
 * arguments with str_arg and does its work through the ToolContext it is given. Bad arguments and
 * failed work come back as an outcome with ok false, built by fail, whose text tells the model
 * what to change. No state is kept between calls. A new tool has to be entered in the Tool enum,
 * the name table, both switches and tool_definitions together.
 */
#include "tools/tools.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>

#include <re2/re2.h>

#include "tools/background.h"
#include "tools/command_runner.h"

namespace vantorelle::runtime {

namespace {

// In bytes: 256 * 1024 = 262144, the number read_file also prints in its truncation note.
constexpr size_t kReadCap = 256 * 1024;
// A larger file is searched by grep in its first 4 MiB.
constexpr size_t kSearchFileCap = 4 * 1024 * 1024;
// Shared by glob and grep, counted over the whole call and not per file.
constexpr size_t kMaxMatches = 200;
// Handed to the folder walk of glob and grep as its bound. The walk's entries include folders,
// which both tools skip.
constexpr size_t kMaxWalk = 20000;
// 16 MiB for RE2's compiled form of one pattern. A pattern that needs more to compile is reported
// as not ok, so grep refuses it before reading a file.
constexpr int64_t kRegexMemory = 16 << 20;

// The brace lists passed for properties and required turn into JSON by shape: pairs with a text
// first become an object, plain texts an array. A tool without required arguments must pass
// json::array(), because {} would become null.
json fn(const char* name, const char* description, json properties, json required) {
    return {{"type", "function"},
            {"function",
             {{"name", name},
              {"description", description},
              {"parameters", {{"type", "object"}, {"properties", properties}, {"required", required}}}}}};
}

// Takes the first of the two keys that holds a text; a key with another type is passed over as if
// absent. Missing, wrongly typed and empty arguments all end as an empty string, so a caller's one
// empty() check covers the three.
std::string str_arg(const json& args, const char* a, const char* b = nullptr) {
    if (args.contains(a) && args[a].is_string()) return args[a];
    if (b && args.contains(b) && args[b].is_string()) return args[b];
    return {};
}

// The text goes to the model as the tool's output, so it should say what to do differently.
ToolOutcome fail(std::string text) { return {false, std::move(text), {}}; }

// Strips leading "./" as often as it occurs: "././a.txt" becomes "a.txt", and "." or "./" becomes
// empty, which list_dir, glob and grep take as the workspace folder itself. It leaves ".." and
// absolute paths as they are; refusing those is up to ConfinedDir.
std::string normalise(std::string p) {
    while (p.rfind("./", 0) == 0) p.erase(0, 2);
    if (p == ".") p.clear();
    return p;
}

ToolOutcome read_file(const json& args, const ToolContext& ctx) {
    std::string path = normalise(str_arg(args, "path", "file_path"));
    if (path.empty()) return fail("read_file needs a path");
    bool truncated = false;
    auto text = ctx.dir->read_file(path, kReadCap, truncated);
    if (!text) return fail(text.error());
    std::string out = *text;
    if (truncated) out += fmt::format("\n[truncated after {} bytes]", kReadCap);
    return {true, out, {}};
}

// An empty text is accepted as content; a missing or non-text one is refused before the folder is
// touched. The size reported is in bytes, not characters.
ToolOutcome write_file(const json& args, const ToolContext& ctx) {
    std::string path = normalise(str_arg(args, "path", "file_path"));
    if (path.empty()) return fail("write_file needs a path");
    if (!args.contains("content") || !args["content"].is_string()) return fail("write_file needs a text content");
    std::string content = args["content"];
    auto rc = ctx.dir->write_file(path, content);
    if (!rc) return fail(rc.error());
    return {true, fmt::format("Wrote {} bytes to {}", content.size(), path), {}};
}

// Works on the whole file in memory and writes once at the end, so an edit refused along the way
// leaves the file as it was. The matches are counted first, because an ambiguous edit has to be
// refused before anything is replaced.
ToolOutcome edit_file(const json& args, const ToolContext& ctx) {
    std::string path = normalise(str_arg(args, "path", "file_path"));
    if (path.empty()) return fail("edit_file needs a path");
    if (!args.contains("old_string") || !args["old_string"].is_string() || !args.contains("new_string") ||
        !args["new_string"].is_string())
        return fail("edit_file needs old_string and new_string texts");
    std::string old_s = args["old_string"], new_s = args["new_string"];
    // An empty text is found at every position and moves the search on by nothing, so the counting
    // loop below would not end.
    if (old_s.empty()) return fail("old_string must not be empty");
    bool all = args.value("replace_all", false);
    bool truncated = false;
    auto text = ctx.dir->read_file(path, 16 * 1024 * 1024, truncated);
    if (!text) return fail(text.error());
    // Writing back a body that was cut at 16 MiB would drop the rest of the file.
    if (truncated) return fail(path + ": too large to edit");
    std::string body = *text;
    size_t count = 0;
    // Steps past the whole match, so overlapping ones are not counted: "aa" occurs twice in
    // "aaaa", at 0 and 2. The replacing loop steps the same way, which keeps the reported count
    // true.
    for (size_t at = body.find(old_s); at != std::string::npos; at = body.find(old_s, at + old_s.size())) ++count;
    if (count == 0) return fail(fmt::format("{}: old_string was not found", path));
    if (count > 1 && !all)
        return fail(fmt::format("{}: old_string occurs {} times; give more context or set replace_all", path, count));
    std::string out;
    size_t last = 0;
    // Searches the old body and builds a new one, so inserted text is not searched again: "a" to
    // "aa" in "a b a" gives "aa b aa".
    for (size_t at = body.find(old_s); at != std::string::npos; at = body.find(old_s, at + old_s.size())) {
        out.append(body, last, at - last);
        out += new_s;
        last = at + old_s.size();
        if (!all) break;
    }
    // The rest after the last match; without it the file would end at the last replacement.
    out.append(body, last, std::string::npos);
    auto rc = ctx.dir->write_file(path, out);
    if (!rc) return fail(rc.error());
    return {true, fmt::format("Edited {} ({} replacement{})", path, all ? count : 1, (all ? count : 1) == 1 ? "" : "s"), {}};
}

// Unlike the file tools, this one accepts an empty path and then lists the workspace folder.
ToolOutcome list_dir(const json& args, const ToolContext& ctx) {
    std::string path = normalise(str_arg(args, "path", "directory"));
    auto entries = ctx.dir->list(path);
    if (!entries) return fail(entries.error());
    std::string out;
    for (const DirEntry& e : *entries) {
        // Entry paths start at the workspace folder, so the listed folder and its slash are cut
        // off: for "sub", "sub/in.txt" loses 4 characters and shows as "in.txt".
        std::string name = e.path.substr(path.empty() ? 0 : path.size() + 1);
        out += e.is_dir ? name + "/\n" : name + "\n";
    }
    if (out.empty()) out = "(empty)";
    return {true, out, {}};
}

bool glob_match(const std::string& pattern, const std::string& path) {
    if (fnmatch(pattern.c_str(), path.c_str(), 0) == 0) return true;
    if (pattern.rfind("**/", 0) == 0) return fnmatch(pattern.c_str() + 3, path.c_str(), 0) == 0;
    // A pattern without a folder part matches the file name anywhere.
    if (pattern.find('/') == std::string::npos) {
        // For "sub/in.txt" the comparison starts at "in.txt"; a path without a slash is compared
        // from its start.
        size_t slash = path.rfind('/');
        return fnmatch(pattern.c_str(), path.c_str() + (slash == std::string::npos ? 0 : slash + 1), 0) == 0;
    }
    return false;
}

ToolOutcome glob_files(const json& args, const ToolContext& ctx) {
    std::string pattern = str_arg(args, "pattern", "query");
    if (pattern.empty()) return fail("glob needs a pattern");
    auto entries = ctx.dir->walk(normalise(str_arg(args, "path")), kMaxWalk);
    if (!entries) return fail(entries.error());
    std::string out;
    size_t n = 0;
    for (const DirEntry& e : *entries) {
        if (e.is_dir || !glob_match(pattern, e.path)) continue;
        out += e.path + "\n";
        if (++n >= kMaxMatches) {
            out += "[more matches left out]\n";
            break;
        }
    }
    if (out.empty()) out = "No files matched";
    return {true, out, {}};
}

// Compiles the pattern first, then walks, filters by the optional glob and searches file by file
// and line by line. Hits are written as path:line: text, with lines counted from 1.
ToolOutcome grep(const json& args, const ToolContext& ctx) {
    std::string pattern = str_arg(args, "pattern", "query");
    if (pattern.empty()) return fail("grep needs a pattern");
    // RE2 matches in time linear in the text: no pattern can make a search take exponential time.
    RE2::Options options;
    // The error goes to the model in the outcome, so RE2 need not also write it to the log.
    options.set_log_errors(false);
    options.set_max_mem(kRegexMemory);
    RE2 re(pattern, options);
    if (!re.ok()) return fail(fmt::format("grep: the pattern is not a valid regular expression ({})", re.error()));
    std::string include = str_arg(args, "glob", "include");
    auto entries = ctx.dir->walk(normalise(str_arg(args, "path")), kMaxWalk);
    if (!entries) return fail(entries.error());
    std::string out;
    size_t matches = 0;
    for (const DirEntry& e : *entries) {
        if (e.is_dir || (!include.empty() && !glob_match(include, e.path))) continue;
        // Looked at before each file that will be read. A cancelled search still returns the hits
        // found so far, with ok true.
        if (ctx.cancelled && ctx.cancelled->load()) break;
        bool truncated = false;
        auto text = ctx.dir->read_file(e.path, kSearchFileCap, truncated);
        // Files that cannot be read are passed over so that one of them does not end the search; a
        // NUL byte marks a file as binary.
        if (!text || text->find('\0') != std::string::npos) continue;
        size_t line_no = 0, start = 0;
        while (start <= text->size() && matches < kMaxMatches) {
            size_t end = text->find('\n', start);
            if (end == std::string::npos) end = text->size();
            ++line_no;
            // Points into text without copying, so it must not be used after this file's turn.
            re2::StringPiece piece(text->data() + start, end - start);
            if (RE2::PartialMatch(piece, re)) {
                std::string line(piece.data(), std::min<size_t>(piece.size(), 300));
                while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
                if (piece.size() > 300) line += "…";
                out += fmt::format("{}:{}: {}\n", e.path, line_no, line);
                ++matches;
            }
            start = end + 1;
        }
        // The line loop stops at the limit only for its own file; this ends the walk over the
        // files.
        if (matches >= kMaxMatches) {
            out += "[more matches left out]\n";
            break;
        }
    }
    if (out.empty()) out = "No matches";
    return {true, out, {}};
}

// The context's timeout, cancel flag and output callback are not passed on, since the task is
// meant to outlive the turn. Both the registry and the store must be present.
ToolOutcome background_command(const std::string& cmd, const ToolContext& ctx) {
    const BackgroundPlace& place = ctx.background;
    if (!place.tasks || !place.store) return fail("run_command: background commands are not offered here");
    auto task = place.tasks->start(*place.store, *ctx.dir, place.thread_id, place.run_id, cmd);
    if (!task) return fail("run_command: " + task.error());
    return {true,
            fmt::format("Started in the background as task {}. It keeps running after this turn; its output goes to {}.",
                        task->id, task->output_file),
            {}};
}

ToolOutcome command(const json& args, const ToolContext& ctx) {
    std::string cmd = str_arg(args, "command", "cmd");
    if (cmd.empty()) return fail("run_command needs a command");
    // Only the JSON value true counts; the text "true" or the number 1 runs the command in the
    // foreground.
    if (args.contains("background") && args["background"] == true) return background_command(cmd, ctx);
    CommandOptions opts;
    opts.dir_fd = ctx.dir->fd();
    opts.timeout_ms = ctx.command_timeout_ms;
    // A given time is held between 1 ms and ten minutes: 0 becomes 1 and 3600000 becomes 600000. A
    // value that is not an integer is ignored and the context's default stays.
    if (args.contains("timeout_ms") && args["timeout_ms"].is_number_integer())
        opts.timeout_ms = std::clamp<int64_t>(args["timeout_ms"].get<int64_t>(), 1, 600000);
    opts.cancelled = ctx.cancelled;
    opts.on_output = ctx.on_output;
    CommandResult r = run_command(cmd, opts);
    if (!r.start_error.empty()) return fail("could not start the command: " + r.start_error);
    std::string out = r.output;
    if (r.truncated) out += "\n[output truncated]";
    // One ending is named, the first that applies in this order: cancelled, timed out, killed by a
    // signal, exit code. What the command printed before is kept in front of it.
    if (r.cancelled) return fail(out + "\n[cancelled]");
    if (r.timed_out) return fail(out + fmt::format("\n[timed out after {} ms]", opts.timeout_ms));
    if (r.signal) return fail(out + fmt::format("\n[killed by signal {}]", r.signal));
    // Added for code 0 as well, so a silent command still gives the model a text.
    out += fmt::format("\n[exit code {}]", r.exit_code);
    return {r.exit_code == 0, out, {}};
}

ToolOutcome write_todos(const json& args) {
    if (!args.contains("todos") || !args["todos"].is_array()) return fail("write_todos needs a todos list");
    json todos = json::array();
    for (const json& t : args["todos"]) {
        if (!t.is_object() || !t.contains("content") || !t["content"].is_string())
            return fail("each to-do needs a content text");
        std::string status = t.value("status", "pending");
        // An unknown status such as "done" is taken as "pending" instead of failing the call.
        if (status != "pending" && status != "in_progress" && status != "completed") status = "pending";
        todos.push_back({{"content", t["content"]}, {"status", status}});
    }
    return {true, fmt::format("Updated the plan ({} items)", todos.size()), todos};
}

}  // namespace

// The names and argument keys here must match parse_tool's table and what the handlers read, or
// the model is offered a call that is then refused.
json tool_definitions() {
    json path = {{"type", "string"}, {"description", "Path relative to the workspace folder"}};
    return json::array({
        fn("read_file", "Read a text file", {{"path", path}}, {"path"}),
        fn("write_file", "Create or replace a file",
           {{"path", path}, {"content", {{"type", "string"}}}}, {"path", "content"}),
        fn("edit_file", "Replace an exact text in a file",
           {{"path", path}, {"old_string", {{"type", "string"}}}, {"new_string", {{"type", "string"}}},
            {"replace_all", {{"type", "boolean"}}}},
           {"path", "old_string", "new_string"}),
        fn("ls", "List a folder", {{"path", path}}, json::array()),
        fn("grep", "Search file contents with a regular expression",
           {{"pattern", {{"type", "string"}}}, {"path", path}, {"glob", {{"type", "string"}}}}, {"pattern"}),
        fn("glob", "Find files by a glob pattern", {{"pattern", {{"type", "string"}}}, {"path", path}}, {"pattern"}),
        fn("run_command", "Run a shell command in the workspace folder",
           {{"command", {{"type", "string"}}},
            {"timeout_ms", {{"type", "integer"}}},
            {"background",
             {{"type", "boolean"},
              {"description", "Start it in the background (a server, a watcher) and go on at once"}}}},
           {"command"}),
        fn("write_todos", "Replace the task plan",
           {{"todos",
             {{"type", "array"},
              {"items",
               {{"type", "object"},
                {"properties",
                 {{"content", {{"type", "string"}}},
                  {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed"}}}}}}}}}}},
           {"todos"}),
    });
}

// The one place that knows the names; the match is exact, including case. "ls" stands for
// Tool::List.
std::optional<Tool> parse_tool(std::string_view name) {
    static constexpr std::pair<std::string_view, Tool> kNames[] = {
        {"read_file", Tool::ReadFile}, {"write_file", Tool::WriteFile},   {"edit_file", Tool::EditFile},
        {"ls", Tool::List},            {"grep", Tool::Grep},              {"glob", Tool::Glob},
        {"run_command", Tool::RunCommand}, {"write_todos", Tool::WriteTodos},
    };
    for (auto& [n, tool] : kNames)
        if (n == name) return tool;
    return std::nullopt;
}

// An unknown name gives false, so false alone does not mean that the tool exists. write_todos
// counts as neither, because it only hands a list back.
bool tool_writes_or_runs(const std::string& name) {
    auto tool = parse_tool(name);
    if (!tool) return false;
    switch (*tool) {
        case Tool::WriteFile:
        case Tool::EditFile:
        case Tool::RunCommand: return true;
        case Tool::ReadFile:
        case Tool::List:
        case Tool::Grep:
        case Tool::Glob:
        case Tool::WriteTodos: return false;
    }
    return false;
}

bool is_known_tool(const std::string& name) { return parse_tool(name).has_value(); }

ToolOutcome run_tool(const std::string& name, const json& args, const ToolContext& ctx) {
    // Checked before the handlers run, since args.value() in edit_file throws on JSON that is not
    // an object.
    if (!args.is_object()) return fail(name + ": the arguments must be a JSON object");
    auto tool = parse_tool(name);
    if (!tool) return fail("unknown tool: " + name);
    switch (*tool) {
        case Tool::ReadFile: return read_file(args, ctx);
        case Tool::WriteFile: return write_file(args, ctx);
        case Tool::EditFile: return edit_file(args, ctx);
        case Tool::List: return list_dir(args, ctx);
        case Tool::Grep: return grep(args, ctx);
        case Tool::Glob: return glob_files(args, ctx);
        case Tool::RunCommand: return command(args, ctx);
        case Tool::WriteTodos: return write_todos(args);
    }
    // Reached only if a Tool value has no case above.
    return fail("unknown tool: " + name);
}

}  // namespace vantorelle::runtime
