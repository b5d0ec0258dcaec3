#include "mcp/mcp_client.h"

#include <curl/curl.h>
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

#include "platform/process.h"

extern char** environ;

namespace vantorelle::runtime::mcp {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
// Deeper messages are refused before they are parsed: the parser recurses, and a server's answer
// must not be able to exhaust the stack.
constexpr std::size_t kMaxNesting = 256;
constexpr int kCancelPollMs = 100;
constexpr int kMaxToolPages = 50;
constexpr const char* kProtocolVersion = "2025-06-18";

Failure failed(std::string message) { return {Failure::Kind::Failed, std::move(message)}; }

bool is_cancelled(const std::atomic<bool>* cancelled) { return cancelled && cancelled->load(); }

// One JSON-RPC message of a server; discarded when it is not JSON or nests too deeply.
json parse_message(std::string_view text) {
    if (!json_nesting_within(text, kMaxNesting)) return json(json::value_t::discarded);
    return parse_json(text);
}

json initialize_params() {
    return {{"protocolVersion", kProtocolVersion},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "vantorelle-runtime"}, {"version", "1.0.0"}}}};
}

// The answer of a JSON-RPC response: its result, or its error's message.
McpResult<json> answer_of(const json& message) {
    if (message.contains("error")) {
        const json& e = message["error"];
        std::string text = e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>()
                                                                                              : "the server answered an error";
        return Err{failed(text)};
    }
    if (!message.contains("result")) return Err{failed("the server answered without a result")};
    return message["result"];
}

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

    ~StdioSession() override {
        ::kill(-m_child.pid, SIGKILL);
        platform::wait_process(m_child.pid);
    }

    void terminate() override { ::kill(-m_child.pid, SIGKILL); }

    McpResult<json> request(const std::string& method, const json& params, const std::atomic<bool>* cancelled) override {
        std::lock_guard lock(m_mutex);
        int64_t id = m_next_id++;
        TRY_VOID(send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}));
        auto deadline = Clock::now() + m_timeout;
        for (;;) {
            auto message = next_message(deadline, method, cancelled);
            if (!message && message.error().message == kCancelled) {
                // The server may stop its work; a late answer is skipped by its id.
                (void)send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                            {"params", {{"requestId", id}, {"reason", "The run was stopped"}}}});
            }
            if (!message) return Err{std::move(message).error()};
            if (message->contains("method")) {
                // A request of the server's own (ping, roots, sampling): answered, never followed.
                if (message->contains("id")) {
                    if ((*message)["method"] == "ping")
                        TRY_VOID(send({{"jsonrpc", "2.0"}, {"id", (*message)["id"]}, {"result", json::object()}}));
                    else
                        TRY_VOID(send({{"jsonrpc", "2.0"}, {"id", (*message)["id"]},
                                       {"error", {{"code", -32601}, {"message", "not supported by this client"}}}}));
                }
                continue;
            }
            if (message->contains("id") && (*message)["id"] == id) return answer_of(*message);
        }
    }

    McpResult<void> notify(const std::string& method, const json& params) override {
        std::lock_guard lock(m_mutex);
        return send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    }

private:
    McpResult<void> send(const json& message) {
        std::string line = dump_json(message) + "\n";
        std::string_view rest = line;
        while (!rest.empty()) {
            ssize_t n = ::write(m_child.stdin_fd.get(), rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Err{failed(exit_text("the server stopped reading its input"))};
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    std::string exit_text(const std::string& what) {
        int status = 0;
        if (::waitpid(m_child.pid, &status, WNOHANG) == m_child.pid) {
            m_reaped_status = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                                : fmt::format("signal {}", WTERMSIG(status));
        }
        if (!m_reaped_status.empty()) return fmt::format("{} ({})", what, m_reaped_status);
        return what;
    }

    McpResult<json> next_message(Clock::time_point deadline, const std::string& method, const std::atomic<bool>* cancelled) {
        for (;;) {
            auto newline = m_buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                json message = parse_message(line);
                // Lines that are not JSON-RPC (a server's own log on its output) are skipped.
                if (message.is_object()) return message;
                continue;
            }
            if (m_buffer.size() > kMaxMessage) return Err{failed("the server wrote a message larger than 16 MiB")};
            if (is_cancelled(cancelled)) return Err{failed(kCancelled)};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return Err{failed(fmt::format("no answer to {} within {} s", method, (m_timeout.count() + 999) / 1000))};
            pollfd p{m_child.stdout_fd.get(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, cancelled ? kCancelPollMs : 1000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(m_child.stdout_fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Give a crashing server a moment to be reaped, for its status.
                for (int i = 0; i < 20 && m_reaped_status.empty(); ++i) {
                    exit_text("");
                    if (m_reaped_status.empty()) ::usleep(5000);
                }
                return Err{failed(exit_text("the server exited before it answered"))};
            }
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    platform::ChildProcess m_child;
    std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    std::string m_buffer;
    std::string m_reaped_status;
    int64_t m_next_id = 1;
};

McpResult<std::unique_ptr<Session>> start_stdio(const Target& target) {
    const ordered_json& e = target.entry;
    platform::SpawnOptions spawn;
    spawn.argv.push_back(e["command"].get<std::string>());
    if (e.contains("args"))
        for (const auto& a : e["args"]) spawn.argv.push_back(a.get<std::string>());
    auto env = expanded_map(target, "env");
    if (!env) return Err{failed(env.error())};
    std::vector<std::string> environment;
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
        auto dir = expand(e["cwd"].get<std::string>());
        if (!dir) return Err{failed(dir.error())};
        cwd = fs::path(*dir).is_absolute() ? fs::path(*dir) : target.folder / *dir;
    }
    spawn.cwd = cwd;
    spawn.stdin_stream = platform::ChildStream::pipe();
    spawn.stdout_stream = platform::ChildStream::pipe();
    spawn.stderr_stream = platform::ChildStream::null();
    spawn.own_process_group = true;
    spawn.death_signal = SIGKILL;
    auto child = platform::spawn_process(spawn);
    if (!child) return Err{failed(child.error().message)};
    return std::unique_ptr<Session>(new StdioSession(std::move(child).value(), target.timeout));
}

// ------------------------------------------------------------------- HTTP

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    std::string body;
    std::string content_type;
    std::string session_id;
    bool too_large = false;
    const std::atomic<bool>* cancelled = nullptr;
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return is_cancelled(static_cast<Exchange*>(user)->cancelled) ? 1 : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (x->body.size() + n > kMaxMessage) {
        x->too_large = true;
        return 0;
    }
    x->body.append(data, n);
    return n;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        auto last = value.find_last_not_of(" \t\r\n");
        value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        if (name == "content-type") x->content_type = lower(value);
        if (name == "mcp-session-id") x->session_id = value;
    }
    return size * count;
}

// The JSON-RPC messages of an event stream's "data" fields.
std::vector<json> stream_messages(const std::string& body) {
    std::vector<json> out;
    std::string data;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('\n', start);
        std::string line = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            if (!data.empty()) out.push_back(parse_message(data));
            data.clear();
        } else if (line.starts_with("data:")) {
            std::string_view value = std::string_view(line).substr(5);
            if (value.starts_with(' ')) value.remove_prefix(1);
            if (!data.empty()) data += '\n';
            data += value;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!data.empty()) out.push_back(parse_message(data));
    return out;
}

class HttpSession : public Session {
public:
    HttpSession(std::string url, std::vector<std::pair<std::string, std::string>> headers, std::chrono::milliseconds timeout)
        : m_url(std::move(url)), m_headers(std::move(headers)), m_timeout(timeout) {}

    ~HttpSession() override {
        if (m_session_id.empty()) return;
        // Ends the server's session; its answer does not matter, so an unresponsive server holds
        // up the runtime's end a moment at most.
        m_timeout = std::min(m_timeout, std::chrono::milliseconds(2000));
        Exchange x;
        (void)post_raw("", &x, "DELETE");
    }

    McpResult<json> request(const std::string& method, const json& params, const std::atomic<bool>* cancelled) override {
        std::lock_guard lock(m_mutex);
        int64_t id = m_next_id++;
        Exchange x;
        x.cancelled = cancelled;
        long status = TRY(post_raw(dump_json(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}), &x));
        if (method == "initialize" && !x.session_id.empty()) m_session_id = x.session_id;
        if (status == 401 || status == 403) return Err{Failure{Failure::Kind::Unauthorized, "the server asks to sign in"}};
        if (status >= 400) return Err{failed(fmt::format("the server answered HTTP {}", status))};
        std::vector<json> messages;
        if (x.content_type.starts_with("text/event-stream")) {
            messages = stream_messages(x.body);
        } else {
            json body = parse_message(x.body);
            if (body.is_array()) messages.assign(body.begin(), body.end());
            else messages.push_back(body);
        }
        for (const json& m : messages)
            if (m.is_object() && m.contains("id") && m["id"] == id && !m.contains("method")) return answer_of(m);
        return Err{failed(fmt::format("the server's answer to {} held no response", method))};
    }

    McpResult<void> notify(const std::string& method, const json& params) override {
        std::lock_guard lock(m_mutex);
        Exchange x;
        long status = TRY(post_raw(dump_json(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}), &x));
        if (status >= 400) return Err{failed(fmt::format("the server answered HTTP {}", status))};
        return {};
    }

private:
    McpResult<long> post_raw(const std::string& body, Exchange* x, const char* verb = nullptr) {
        init_curl();
        CURL* curl = curl_easy_init();
        if (!curl) return Err{failed("could not start an HTTP transfer")};
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
        headers = curl_slist_append(headers, fmt::format("MCP-Protocol-Version: {}", kProtocolVersion).c_str());
        if (!m_session_id.empty()) headers = curl_slist_append(headers, fmt::format("Mcp-Session-Id: {}", m_session_id).c_str());
        for (const auto& [name, value] : m_headers) {
            // Header names and values with line breaks would split the request: refused.
            if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
            headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
        }
        curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        if (verb) {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb);
        } else {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, x);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, x);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeout.count()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        if (x->cancelled) {
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, x);
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        }
        // TLS verification stays on (libcurl's default); no redirects are followed.
        CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        if (x->too_large) return Err{failed("the server's answer is larger than 16 MiB")};
        if (code == CURLE_ABORTED_BY_CALLBACK) return Err{failed(kCancelled)};
        if (code == CURLE_OPERATION_TIMEDOUT)
            return Err{failed(fmt::format("no answer within {} s", (m_timeout.count() + 999) / 1000))};
        if (code != CURLE_OK) return Err{failed(curl_easy_strerror(code))};
        return status;
    }

    std::string m_url;
    std::vector<std::pair<std::string, std::string>> m_headers;
    std::chrono::milliseconds m_timeout;
    std::mutex m_mutex;
    std::string m_session_id;
    int64_t m_next_id = 1;
};

}  // namespace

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

McpResult<std::unique_ptr<Session>> connect(const Target& target, const std::atomic<bool>* cancelled) {
    const ordered_json& e = target.entry;
    std::unique_ptr<Session> session;
    if (e.contains("command")) {
        session = TRY(start_stdio(target));
    } else {
        if (e.value("type", "") == "sse")
            return Err{failed("SSE servers (the older transport) are not connected by this runtime: use the server's streamable HTTP URL")};
        auto headers = expanded_map(target, "headers");
        if (!headers) return Err{failed(headers.error())};
        bool named = false;
        for (const auto& [name, value] : *headers) named = named || strcasecmp(name.c_str(), "authorization") == 0;
        if (!named && !target.bearer.empty()) headers->emplace_back("Authorization", "Bearer " + target.bearer);
        session = std::make_unique<HttpSession>(e["url"].get<std::string>(), std::move(headers).value(), target.timeout);
    }
    json init = TRY(session->request("initialize", initialize_params(), cancelled));
    if (!init.is_object()) return Err{failed("the server's initialize answer is not an object")};
    TRY_VOID(session->notify("notifications/initialized", json::object()));
    return session;
}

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
            if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
            Tool tool;
            tool.name = t["name"];
            if (t.contains("description") && t["description"].is_string()) tool.description = t["description"];
            if (t.contains("inputSchema") && t["inputSchema"].is_object()) tool.input_schema = t["inputSchema"];
            tools.push_back(std::move(tool));
        }
        if (!result.contains("nextCursor") || !result["nextCursor"].is_string() || result["nextCursor"].get<std::string>().empty())
            return tools;
        cursor = result["nextCursor"];
    }
    return tools;
}

namespace {

// About how many bytes a base64 text stands for.
std::size_t decoded_size(const json& data) {
    return data.is_string() ? data.get_ref<const std::string&>().size() / 4 * 3 : 0;
}

std::string text_field(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

// One content part as text: text as it is, anything else named with what the model may need.
std::string part_text(const json& part) {
    std::string type = text_field(part, "type");
    if (type == "text") return text_field(part, "text");
    if (type == "image" || type == "audio")
        return fmt::format("[{}: {}, {} bytes, not shown]", type, text_field(part, "mimeType").empty() ? "unknown type" : text_field(part, "mimeType"),
                           decoded_size(part.value("data", json())));
    if (type == "resource_link") {
        std::string name = text_field(part, "name");
        return fmt::format("[resource link: {}{}]", name.empty() ? "" : name + " ", text_field(part, "uri"));
    }
    if (type == "resource" && part.contains("resource") && part["resource"].is_object()) {
        const json& r = part["resource"];
        if (r.contains("text") && r["text"].is_string())
            return fmt::format("[resource {}]\n{}", text_field(r, "uri"), r["text"].get<std::string>());
        return fmt::format("[resource {}: {}, {} bytes, not shown]", text_field(r, "uri"),
                           text_field(r, "mimeType").empty() ? "unknown type" : text_field(r, "mimeType"),
                           decoded_size(r.value("blob", json())));
    }
    return fmt::format("[{} content]", type.empty() ? "other" : type);
}

}  // namespace

CallResult tool_result(const json& result) {
    CallResult out;
    if (!result.is_object()) {
        out.is_error = true;
        out.text = "the server's answer to the tool call is not an object";
        return out;
    }
    out.is_error = result.contains("isError") && result["isError"] == true;
    bool any_text = false;
    if (result.contains("content") && result["content"].is_array()) {
        for (const json& part : result["content"]) {
            if (!out.text.empty()) out.text += "\n";
            out.text += part_text(part);
            any_text = any_text || text_field(part, "type") == "text";
        }
    }
    // Structured content normally comes with its text form; without one the model reads it as JSON.
    if (!any_text && result.contains("structuredContent") && !result["structuredContent"].is_null()) {
        if (!out.text.empty()) out.text += "\n";
        out.text += dump_json(result["structuredContent"]);
    }
    if (out.text.empty()) out.text = out.is_error ? "The tool failed without saying why." : "(The tool answered nothing.)";
    return out;
}

McpResult<CallResult> call_tool(Session& session, const std::string& name, const json& arguments,
                                const std::atomic<bool>* cancelled) {
    json result = TRY(session.request(
        "tools/call", {{"name", name}, {"arguments", arguments.is_object() ? arguments : json::object()}}, cancelled));
    return tool_result(result);
}

}  // namespace vantorelle::runtime::mcp
