/*
 * Talks to one MCP server and turns its answers into tools and texts for a model. connect picks
 * the transport from the entry and completes the handshake before it hands the session over, so
 * list_tools and call_tool start from a session that is ready. Over pipes, a request writes one
 * JSON line and reads lines until the answer with its own id comes, holding the session's mutex
 * throughout. tool_result needs no session: it only reshapes an answer already received. Failures
 * travel back as Err values, mostly through TRY.
 */
#include "mcp/mcp_client.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>

#include "base/base64.h"
#include "base/image_type.h"
#include "mcp/mcp_transport.h"
#include "platform/process.h"

// The process's own environment, which start_stdio copies for the child; POSIX leaves this
// declaration to the program.
extern char** environ;

namespace vantorelle::runtime::mcp {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace transport {

json parse_message(std::string_view text) {
    // Deeper messages are refused before they are parsed, at the depth every outside text is
    // held to: a tool's input schema sits no deeper in a model request than in the server's
    // answer, so what the runtime writes from a message stays within what its readers take.
    return parse_json(text);
}

// An "error" member wins even when a "result" stands beside it. An error of an odd shape still
// fails the request: {"error": {"code": 5}} has no message text, so the fixed wording is used.
McpResult<json> answer_of(const json& message) {
    if (message.contains("error")) {
        const json& e = message["error"];
        std::string text = e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>()
                                                                                              : "the server answered an error";
        return Err{failed(text)};
    }
    // Only presence counts, so a "result" of null is an answer like any other.
    if (!message.contains("result")) return Err{failed("the server answered without a result")};
    return message["result"];
}

// Rounds up to whole seconds: 1500 ms reads as (1500 + 999) / 1000 = 2 s, and 200 ms as 1 s rather
// than 0.
std::string no_answer(const std::string& what, std::chrono::milliseconds timeout) {
    return fmt::format("no answer to {} within {} s", what, (timeout.count() + 999) / 1000);
}

}  // namespace transport

using namespace transport;

namespace {

// Ends the paging in list_tools even if the server hands out a new cursor each time; what was
// gathered by then is returned.
constexpr int kMaxToolPages = 50;

// The capabilities stay empty because the client offers the server nothing to call; StdioSession
// accordingly answers a server's requests, other than ping, with an error.
json initialize_params(const char* version) {
    return {{"protocolVersion", version},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "vantorelle-runtime"}, {"version", "1.0.0"}}}};
}

// Names are kept as written and only values are expanded; the first one that fails ends the whole
// map. A missing key gives an empty list. The entry must have passed check_entry, since get would
// throw on a value that is not a text.
Result<std::vector<std::pair<std::string, std::string>>, std::string> expanded_map(const Target& target, const char* key) {
    const ordered_json& entry = target.entry;
    std::vector<std::pair<std::string, std::string>> out;
    if (!entry.contains(key)) return out;
    for (const auto& [name, value] : entry[key].items()) {
        std::string text = TRY(expand(value.get<std::string>(), target.secrets));
        out.emplace_back(name, std::move(text));
    }
    return out;
}

// ------------------------------------------------------------------ stdio

class StdioSession : public Session {
public:
    StdioSession(platform::ChildProcess child, std::chrono::milliseconds timeout)
        : m_child(std::move(child)), m_timeout(timeout) {}

    // The negative pid addresses the process group the server leads, so helpers it started in that
    // group are killed with it. The kill comes first, so the wait is for a process already told to
    // die and not for one that may run on.
    ~StdioSession() override {
        ::kill(-m_child.pid, SIGKILL);
        platform::wait_process(m_child.pid);
    }

    // Takes no lock on purpose: a request holds m_mutex for its whole wait, so locking here would
    // block until that request was over. The waiting request notices the kill as the end of the
    // server's output.
    void terminate() override { ::kill(-m_child.pid, SIGKILL); }

    // Requests from several threads queue on the mutex, one whole exchange after another, because
    // whoever reads the pipe takes every line from it.
    McpResult<json> request(const std::string& method, const json& params, const std::atomic<bool>* cancelled) override {
        std::lock_guard lock(m_mutex);
        int64_t id = m_next_id++;
        TRY_VOID(send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
        // One deadline for the whole wait, set after the request is written. Notifications and
        // stale answers read on the way do not extend it.
        auto deadline = Clock::now() + m_timeout;
        for (;;) {
            auto message = next_message(deadline, method, cancelled);
            if (!message && message.error().kind == Failure::Kind::Cancelled) {
                // The server may stop its work; a late answer is skipped by its id.
                (void)send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                            {"params", {{"requestId", id}, {"reason", "The run was stopped"}}}});
            }
            if (!message) return Err{std::move(message).error()};
            // Tested before the id, because the server numbers its own requests: its ping with id
            // 1 must not pass for the answer to request 1.
            if (message->contains("method")) {
                // A request of the server's own (ping, roots, sampling): answered, never followed.
                if (message->contains("id")) {
                    // The server's id is sent back as it came, number or text, so that it can
                    // match the reply. Leaving a ping unanswered could make the server think the
                    // client is gone.
                    if ((*message)["method"] == "ping")
                        TRY_VOID(send({{"jsonrpc", "2.0"}, {"id", (*message)["id"]}, {"result", json::object()}}));
                    else
                        TRY_VOID(send({{"jsonrpc", "2.0"}, {"id", (*message)["id"]},
                                       {"error", {{"code", -32601}, {"message", "not supported by this client"}}}}));
                }
                // Notifications, which have a method but no id, also end here, without a reply.
                continue;
            }
            // An answer with another id is dropped and the loop reads on. If request 4 timed out
            // and request 5 is waiting, the late answer to 4 is passed over here.
            if (message->contains("id") && (*message)["id"] == id) return answer_of(*message);
        }
    }

    // Waits for a request in progress to finish, as both share the mutex. Success means only that
    // the line was written; no answer is expected.
    McpResult<void> notify(const std::string& method, const json& params) override {
        std::lock_guard lock(m_mutex);
        return send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    }

private:
    // The caller must hold m_mutex, or the bytes of two messages could mix in the pipe. The
    // newline is what marks the end of a message for the server.
    McpResult<void> send(const json& message) {
        std::string line = dump_json(message) + "\n";
        std::string_view rest = line;
        // A pipe may take only part of a long line, so the rest is offered again until nothing is
        // left.
        while (!rest.empty()) {
            ssize_t n = ::write(m_child.stdin_fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Err{failed(exit_text("the server stopped reading its input"))};
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Adds how the server ended, if it has, without waiting for it. A child's status can be
    // collected only once, so it is kept in m_reaped_status for later calls. A server that ended
    // with code 3 gives "the server exited before it answered (exit status 3)".
    std::string exit_text(const std::string& what) {
        int status = 0;
        if (::waitpid(m_child.pid, &status, WNOHANG) == m_child.pid) {
            m_reaped_status = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                : fmt::format("signal {}", WTERMSIG(status));
        }
        if (!m_reaped_status.empty()) return fmt::format("{} ({})", what, m_reaped_status);
        return what;
    }

    // Takes whole lines from m_buffer first and only then looks at the limits and the pipe. An
    // answer that has already arrived is therefore returned even if the deadline has just passed
    // or the run was cancelled.
    McpResult<json> next_message(Clock::time_point deadline, const std::string& method, const std::atomic<bool>* cancelled) {
        for (;;) {
            auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                // Blank lines are passed over; "\r" is in the set for servers that end their lines
                // with CRLF.
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                json message = parse_message(line);
                // Lines that are not JSON-RPC (a server's own log on its output) are skipped.
                if (message.is_object()) return message;
                continue;
            }
            // Reached only when the buffer holds no newline, so the size is that of a single
            // unfinished line and not of several waiting messages.
            if (m_buffer.size() > kMaxMessage) return Err{failed("the server wrote a message larger than 16 MiB")};
            if (is_cancelled(cancelled)) return Err{cancelled_failure()};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Err{failed(no_answer(method, m_timeout))};
            pollfd p{m_child.stdout_fd.get(), POLLIN, 0};
            // Waits in slices so that the cancel flag is looked at again between them; without a
            // flag a slice is at most a second. With 250 ms left and no flag the slice is 250 ms.
            // The check above keeps the value positive, as a negative one would make poll wait
            // without end.
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, cancelled ? kCancelPoll.count() : 1000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(m_child.stdout_fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // A read of zero bytes is the end of the output: the server has exited or closed the
            // stream.
            if (n <= 0) {
                // Give a crashing server a moment to be reaped, for its status.
                for (int i = 0; i < 20 && m_reaped_status.empty(); ++i) {
                    // Called for its side effect of filling m_reaped_status. Twenty tries 5 ms
                    // apart make about a tenth of a second; a server that closed its output but
                    // still runs is then reported without a status.
                    exit_text("");
                    if (m_reaped_status.empty()) ::usleep(5000);
                }
                return Err{failed(exit_text("the server exited before it answered"))};
            }
            // One read may bring half a line or several lines; the top of the loop sorts that out.
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    platform::ChildProcess m_child;
    std::chrono::milliseconds m_timeout;
    // Held for a whole request or notification; it guards the pipes, the buffer and the id
    // counter.
    std::mutex m_mutex;
    // Bytes read but not yet taken as lines. It outlives a request, so a line cut off by a timeout
    // is completed by the next one.
    std::string m_buffer;
    // Empty until the child's status has been collected.
    std::string m_reaped_status;
    // Ids are not reused within a session, which is what lets late answers be told apart.
    int64_t m_next_id = 1;
};

// Needs an entry that passed check_entry. The command and its arguments are handed on as written;
// only the env values and cwd go through expand.
McpResult<std::unique_ptr<Session>> start_stdio(const Target& target) {
    const ordered_json& e = target.entry;
    platform::SpawnOptions spawn;
    spawn.argv.push_back(e["command"].get<std::string>());
    if (e.contains("args"))
        for (const auto& a : e["args"]) spawn.argv.push_back(a.get<std::string>());
    auto env = expanded_map(target, "env");
    if (!env) return Err{failed(env.error())};
    std::vector<std::string> environment;
    // The inherited environment is copied without the names the entry sets, and the entry's own
    // values follow, so an inherited value cannot stand beside its replacement. With "PATH" in the
    // entry, the old PATH line is left out and the new one added below.
    for (char** v = environ; *v; ++v) {
        std::string_view entry(*v);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : *env) replaced = replaced || key == name;
        if (!replaced) environment.emplace_back(entry);
    }
    for (const auto& [key, value] : *env) environment.push_back(key + "=" + value);
    spawn.environment = std::move(environment);
    fs::path cwd = target.folder;
    if (e.contains("cwd")) {
        // Expanded without the saved values, so a "${secret:KEY}" in cwd is an error. A relative
        // result is taken from the task's folder: "tools" under /work becomes /work/tools.
        auto dir = expand(e["cwd"].get<std::string>());
        if (!dir) return Err{failed(dir.error())};
        cwd = fs::path(*dir).is_absolute() ? fs::path(*dir) : target.folder / *dir;
    }
    spawn.cwd = cwd;
    spawn.stdin_stream = platform::ChildStream::pipe();
    spawn.stdout_stream = platform::ChildStream::pipe();
    // Discarded because nothing here would read it; an unread pipe would fill up and block the
    // server.
    spawn.stderr_stream = platform::ChildStream::null();
    // terminate and the destructor signal the group by the child's pid, which works only if the
    // child leads a group of its own.
    spawn.own_process_group = true;
    spawn.death_signal = SIGKILL;
    auto child = platform::spawn_process(spawn);
    if (!child) return Err{failed(child.error().message)};
    return std::unique_ptr<Session>(new StdioSession(std::move(child).value(), target.timeout));
}

}  // namespace

// A single pass from left to right: inserted values are not scanned again, so a "${" inside a
// value stays as it is. With X=1, "a${X}b" copies "a", adds "1", goes on after the brace and ends
// as "a1b". A "${" without a closing brace is kept as text by the last append.
Result<std::string, std::string> expand(const std::string& text, const std::map<std::string, std::string>& secrets) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto open = text.find("${", i);
        if (open == std::string::npos) break;
        auto close = text.find('}', open + 2);
        if (close == std::string::npos) break;
        out.append(text, i, open - i);
        std::string name = text.substr(open + 2, close - open - 2);
        if (name.starts_with("secret:")) {
            auto kept = secrets.find(name.substr(7));
            if (kept == secrets.end())
                return Err{fmt::format("the secret value {} is not saved on this computer: type it in Edit", name.substr(7))};
            out += kept->second;
        } else if (const char* value = std::getenv(name.c_str())) {
            out += value;
        }
        i = close + 1;
    }
    out.append(text, i, std::string::npos);
    return out;
}

// Needs an entry that passed check_entry. If the handshake fails, the session is destroyed on
// return, which also kills a server that was just started.
McpResult<std::unique_ptr<Session>> connect(const Target& target, const std::atomic<bool>* cancelled) {
    const ordered_json& e = target.entry;
    std::unique_ptr<Session> session;
    const char* version = kProtocolVersion;
    if (e.contains("command")) {
        session = TRY(start_stdio(target));
    } else {
        auto headers = expanded_map(target, "headers");
        if (!headers) return Err{failed(headers.error())};
        bool named = false;
        // Header names ignore case, so an entry's "authorization" also counts and keeps the bearer
        // token from being added as a second one.
        for (const auto& [name, value] : *headers) named = named || strcasecmp(name.c_str(), "authorization") == 0;
        if (!named && !target.bearer.empty()) headers->emplace_back("Authorization", "Bearer " + target.bearer);
        std::string url = e["url"].get<std::string>();
        // Opening the older transport can itself fail or be cancelled, hence the TRY; with plain
        // HTTP the first failure can only show at the initialize request. The protocol version
        // offered changes with the transport.
        if (e.value("type", "") == "sse") {
            session = TRY(sse_session(std::move(url), std::move(headers).value(), target.timeout, cancelled));
            version = kSseProtocolVersion;
        } else {
            session = http_session(std::move(url), std::move(headers).value(), target.timeout);
        }
    }
    // MCP fixes this order: initialize is answered first, then the client says it is initialized,
    // and only then do other requests follow.
    json init = TRY(session->request("initialize", initialize_params(version), cancelled));
    if (!init.is_object()) return Err{failed("the server's initialize answer is not an object")};
    TRY_VOID(session->notify("notifications/initialized", json::object()));
    return session;
}

// Follows nextCursor from page to page. A page that fails discards the earlier ones, so a caller
// does not mistake part of a list for the whole.
McpResult<std::vector<Tool>> list_tools(Session& session, const std::atomic<bool>* cancelled) {
    std::vector<Tool> tools;
    std::string cursor;
    for (int page = 0; page < kMaxToolPages; ++page) {
        json params = json::object();
        if (!cursor.empty()) params["cursor"] = cursor;
        json result = TRY(session.request("tools/list", params, cancelled));
        if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array())
            return Err{failed("the server's tool list is not a list")};
        for (const json& t : result["tools"]) {
            // A tool without a usable name could not be called, so it is left out and the rest of
            // the page is kept.
            if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
            Tool tool;
            tool.name = t["name"];
            if (t.contains("description") && t["description"].is_string()) tool.description = t["description"];
            if (t.contains("inputSchema") && t["inputSchema"].is_object()) tool.input_schema = t["inputSchema"];
            tools.push_back(std::move(tool));
        }
        // A missing, empty or non-text cursor means the last page.
        if (!result.contains("nextCursor") || !result["nextCursor"].is_string() || result["nextCursor"].get<std::string>().empty())
            return tools;
        cursor = result["nextCursor"];
    }
    return tools;
}

namespace {

// How many bytes a base64 text stands for (without decoding it).
std::size_t decoded_size(const json& data) {
    if (!data.is_string()) return 0;
    const std::string& text = data.get_ref<const std::string&>();
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Four characters stand for three bytes, less the padding: 8 characters ending in "==" give 6
    // - 2 = 4. The min keeps a text such as "=" at 0, where the unsigned subtraction would wrap
    // round.
    return text.size() / 4 * 3 - std::min(padding, text.size() / 4 * 3);
}

// Gives an empty text for a missing key, another type or a value that is no object, so a server's
// odd parts can be read without an exception.
std::string text_field(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

bool model_image_type(const std::string& mime) {
    return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp";
}

std::string type_or_unknown(const json& object) {
    std::string mime = text_field(object, "mimeType");
    return mime.empty() ? "unknown type" : mime;
}

// One content part as text: text as it is, anything else named with what the model may need. An
// image kept for the model joins `images` and is named as shown.
std::string part_text(const json& part, Images use, std::vector<ToolImage>& images) {
    // A part that is not an object gets an empty type and falls through to the last line, before
    // the calls to value, which would throw on it.
    std::string type = text_field(part, "type");
    if (type == "text") return text_field(part, "text");
    // The count runs over all parts of one answer, so images past the limit become notes. These
    // checks come before the decoding, which is the costly step.
    if (type == "image" && use == Images::Kept && images.size() < kMaxToolImages && model_image_type(text_field(part, "mimeType"))) {
        auto data = base64_decode(text_field(part, "data"));
        // Data that cannot be decoded, is empty or is too large falls through to the general "not
        // shown" note.
        if (data && !data->empty() && data->size() <= kMaxToolImageBytes) {
            // The type is what the server says; the bytes must say the same.
            const std::string mime = text_field(part, "mimeType");
            if (!image_bytes_match(mime, *data))
                return fmt::format("[image: {}, {} bytes, not shown: its bytes are not a {} image]", mime, data->size(),
                                   image_format_name(mime));
            images.push_back({mime, std::move(*data)});
            // Counted after the push, so the first image is number 1 and the number in the text
            // matches its place in the list.
            return fmt::format("[image {}: {}, {} bytes, shown after the tool results]", images.size(), images.back().mime,
                               images.back().data.size());
        }
    }
    if (type == "image" || type == "audio")
        return fmt::format("[{}: {}, {} bytes, not shown]", type, type_or_unknown(part), decoded_size(part.value("data", json())));
    if (type == "resource_link") {
        std::string name = text_field(part, "name");
        return fmt::format("[resource link: {}{}]", name.empty() ? "" : name + " ", text_field(part, "uri"));
    }
    // Embedded text is given in full under its address; other data is only named. Without a proper
    // "resource" object the part ends as "[resource content]".
    if (type == "resource" && part.contains("resource") && part["resource"].is_object()) {
        const json& r = part["resource"];
        if (r.contains("text") && r["text"].is_string())
            return fmt::format("[resource {}]\n{}", text_field(r, "uri"), r["text"].get<std::string>());
        return fmt::format("[resource {}: {}, {} bytes, not shown]", text_field(r, "uri"), type_or_unknown(r),
                           decoded_size(r.value("blob", json())));
    }
    return fmt::format("[{} content]", type.empty() ? "other" : type);
}

}  // namespace

// Has no failure of its own: a malformed answer becomes an error result with a text the model can
// read.
CallResult tool_result(const json& result, Images images) {
    CallResult out;
    if (!result.is_object()) {
        out.is_error = true;
        out.text = "the server's answer to the tool call is not an object";
        return out;
    }
    // Only the boolean true counts; a text "true" does not.
    out.is_error = result.contains("isError") && result["isError"] == true;
    bool any_text = false;
    if (result.contains("content") && result["content"].is_array()) {
        for (const json& part : result["content"]) {
            // The line break goes in only once there is text, so an empty first part leaves no
            // blank line at the top.
            if (!out.text.empty()) out.text += "\n";
            out.text += part_text(part, images, out.images);
            any_text = any_text || text_field(part, "type") == "text";
        }
    }
    // Structured content normally comes with its text form; without one the model reads it as JSON.
    if (!any_text && result.contains("structuredContent") && !result["structuredContent"].is_null()) {
        if (!out.text.empty()) out.text += "\n";
        out.text += dump_json(result["structuredContent"]);
    }
    // Ensures that the model never gets an empty text.
    if (out.text.empty()) out.text = out.is_error ? "The tool failed without saying why." : "(The tool answered nothing.)";
    return out;
}

// Two kinds of failure stay apart: Err when no usable answer came, and a CallResult with is_error
// when the server answered that the tool failed.
McpResult<CallResult> call_tool(Session& session, const std::string& name, const json& arguments,
                                const std::atomic<bool>* cancelled, Images images) {
    // Arguments that are not an object, such as null for a tool without any, are sent as {}.
    json result = TRY(session.request(
        "tools/call", {{"name", name}, {"arguments", arguments.is_object() ? arguments : json::object()}}, cancelled));
    return tool_result(result, images);
}

}  // namespace vantorelle::runtime::mcp
