/*
 * Runs the runtime as a child process behind two pipes, exchanges one JSON message per line with
 * it, and checks what comes back against fixture patterns. Requests go out through send; answers
 * come in through recv, which cuts lines out of m_buf, and through recv_until, which parks
 * unwanted lines in m_pending for later reads. request, call, open and follow build on that pair
 * and find their answer by its id. open must succeed before call or follow, since both put its
 * handle into their messages. Nothing here locks, so one thread at a time may use a
 * RuntimeProcess.
 */
#include "harness.h"

#include "base/form.h"
#include "base/url.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace rt_test {

// The result of the transfer is not reported separately: when no response arrives, status is 0 and
// the body stays empty, which is what callers test for.
HttpAnswer http_request(const std::string& url, const char* method, const std::string& body) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    // libcurl keeps the pointer to the body instead of copying it, so body must live until the
    // transfer ends. Without a body neither the content nor the JSON header is sent, yet the
    // header list is freed below in both cases.
    if (!body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs. Returning fewer bytes than were handed over would make libcurl abort
    // the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return answer;
}

std::string make_temp_dir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
    // and the same string is then the answer.
    std::string tmpl = "/tmp/vantorelle-rt-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

json read_fixture(const std::string& relative) {
    std::ifstream in(std::string(PROTOCOL_DIR) + "/" + relative);
    if (!in) throw std::runtime_error("missing fixture " + relative);
    return json::parse(in);
}

RuntimeProcess::RuntimeProcess(std::vector<std::string> extra_env) {
    // Writing to a runtime that has exited must fail with an error in send_raw instead of ending
    // the whole test program. The setting covers the entire process.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other children started later; one that held a copy of
    // the write end would keep this runtime from seeing the end of its input. The copies dup2
    // makes on 0 and 1 do not carry the flag and survive execve.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("VANTORELLE_HOME=")) env_store.push_back(*e);
    env_store.push_back("VANTORELLE_RUNTIME_TEST_MODELS=1");
    // The user's MCP file and trusted folders live in a folder of the test's own, unless it names one.
    bool own_home = std::none_of(extra_env.begin(), extra_env.end(), [](const std::string& e) { return e.starts_with("VANTORELLE_HOME="); });
    if (own_home) {
        m_home = make_temp_dir();
        env_store.push_back("VANTORELLE_HOME=" + m_home);
    }
    for (auto& e : extra_env) env_store.push_back(e);
    // The pointers lead into the strings of env_store, so they are collected after its last
    // push_back; a later one could move the strings. All of this is built before fork, leaving the
    // child only system calls to make.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const char* argv[] = {RUNTIME_EXE, "agent", "serve", "--stdio", nullptr};
        execve(RUNTIME_EXE, const_cast<char* const*>(argv), envp.data());
        // Reached only when execve fails; 127 then comes back through wait_exit. _exit skips the
        // exit handlers and stream buffers the child copied from the test program.
        _exit(127);
    }
    // The parent gives up the child's ends. If it kept out[1], recv would not see the end of
    // output after the runtime exits.
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
}

RuntimeProcess::~RuntimeProcess() {
    // Closing the input first gives the runtime the chance to end by itself. wait_exit sets m_pid
    // to -1 once it has collected the process, so kill_hard runs only if five seconds were not
    // enough. The home folder goes last, when the process can no longer write to it, and only if
    // the constructor made it.
    if (m_in >= 0) close(m_in);
    if (m_pid > 0 && wait_exit(std::chrono::seconds(5)) < -1) {
    }
    if (m_pid > 0) kill_hard();
    if (m_out >= 0) close(m_out);
    if (!m_home.empty()) std::filesystem::remove_all(m_home);
}

void RuntimeProcess::send_raw(const std::string& bytes) {
    size_t off = 0;
    // A pipe may take part of the bytes, so the loop goes on from where the last write stopped. A
    // failed write ends it silently, and the test notices through the answer that does not come.
    while (off < bytes.size()) {
        ssize_t n = write(m_in, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void RuntimeProcess::send(const json& message) { send_raw(vantorelle::dump_json(message) + "\n"); }

void RuntimeProcess::close_input() {
    if (m_in >= 0) close(m_in);
    // With -1 stored, a second call and the destructor leave the descriptor number alone, which
    // may belong to another file by then.
    m_in = -1;
}

json RuntimeProcess::recv(std::chrono::milliseconds timeout) {
    // Parked lines come first, in the order they arrived, and are handed out whatever the timeout
    // is.
    if (!m_pending.empty()) {
        json j = m_pending.front();
        m_pending.erase(m_pending.begin());
        return j;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Only the bytes not searched yet are searched: a long line arrives in many reads.
        size_t nl = m_buf.find('\n', m_scanned);
        // With 5000 bytes buffered and no newline, the next search starts at 5000. Once a line is
        // found, the erase moves the rest to the front, so the search starts at 0 again.
        m_scanned = nl == std::string::npos ? m_buf.size() : 0;
        if (nl != std::string::npos) {
            std::string line = m_buf.substr(0, nl);
            m_buf.erase(0, nl + 1);
            m_longest = std::max(m_longest, line.size());
            json j = vantorelle::parse_json(line);
            if (j.is_discarded()) throw std::runtime_error("runtime wrote a line that is not JSON: " + line);
            return j;
        }
        // The deadline is checked after the buffer, so a complete line already read is returned
        // even when the time is up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return json(json::value_t::discarded);
        struct pollfd p {m_out, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides
        // whether to stop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[1 << 20];
        ssize_t n = read(m_out, buf, sizeof buf);
        // At the end of output, an unfinished last line stays in m_buf and is not returned.
        if (n <= 0) return json(json::value_t::discarded);
        m_buf.append(buf, static_cast<size_t>(n));
    }
}

json RuntimeProcess::recv_until(const std::function<bool(const json&)>& pred, std::vector<json>* skipped,
                                std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<json> passed;
    // The parked lines move to a local list so that recv below finds m_pending empty and reads the
    // pipe. If skipped lines went straight back into m_pending, recv would hand out the same ones
    // again and again.
    std::vector<json> source = std::move(m_pending);
    m_pending.clear();
    size_t next = 0;
    json found(json::value_t::discarded);
    for (;;) {
        json j;
        if (next < source.size()) {
            j = source[next++];
        } else {
            // Each read gets only what is left of the whole timeout, so a stream of unwanted lines
            // cannot extend the wait.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            j = recv(left);
            if (j.is_discarded()) break;
        }
        if (pred(j)) {
            found = j;
            break;
        }
        (skipped ? *skipped : passed).push_back(j);
    }
    // Parked lines not looked at go behind those passed over, which keeps the order of arrival:
    // with A, B, C, D parked and B wanted, A, C, D remain.
    passed.insert(passed.end(), source.begin() + static_cast<std::ptrdiff_t>(next), source.end());
    m_pending = std::move(passed);
    return found;
}

json RuntimeProcess::request(json message) {
    int64_t id = next_id();
    message["id"] = id;
    send(message);
    // Lines with this id but another "t", such as events, are parked. contains comes before the
    // lookup because operator[] on a const object requires the key to exist.
    return recv_until([&](const json& j) {
        return j.contains("id") && j["id"] == id && (j["t"] == "result" || j["t"] == "error" || j["t"] == "end");
    });
}

json RuntimeProcess::call(const std::string& method, json args) {
    return request({{"t", "call"}, {"handle", handle}, {"method", method}, {"args", std::move(args)}});
}

std::string RuntimeProcess::open(const std::string& cwd, const std::string& store, const std::string& gateway) {
    json r = request({{"t", "open"},
                      {"init",
                       {{"local",
                         {{"cwd", cwd}, {"gatewayUrl", gateway}, {"platform", "Desktop"}, {"store", {{"kind", "sqlite"}, {"path", store}}}}}}}});
    if (r["t"] != "result") throw std::runtime_error("open failed: " + r.dump());
    // Later calls and subscriptions use this handle; opening again replaces it.
    handle = r["value"]["handle"];
    return handle;
}

// Also answers -1 when the process was collected before, so its status can be had once. An exit by
// signal is reported as in a shell: SIGKILL, number 9, gives 137.
int RuntimeProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (m_pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t w = waitpid(m_pid, &status, WNOHANG);
        if (w == m_pid) {
            // After waitpid the system may reuse the number, so it is forgotten to keep kill_hard
            // from hitting another process.
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void RuntimeProcess::kill_hard() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status;
    // This wait blocks, which is fine after SIGKILL because it cannot be caught; it also keeps a
    // zombie from staying behind.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// Returning false lets the matcher write `condition || fail(...)`, so `why` changes only on a
// mismatch.
static bool fail(std::string& why, const std::string& where, const std::string& text) {
    why = where + ": " + text;
    return false;
}

// Checks the shape alone: exactly three decimals and a final Z are required, while a month of 99
// would pass.
static const std::regex kIso(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");

json substitute(const json& value, const std::map<std::string, json>& bindings) {
    if (value.is_string()) {
        std::string s = value;
        for (auto& [name, bound] : bindings) {
            std::string key = "${" + name + "}";
            // A text that is nothing but the placeholder takes the bound value with its type. With
            // n bound to 7, "${n}" becomes the number 7, while "run-${n}" becomes the text
            // "run-7".
            if (s == key) return bound;
            std::string text = bound.is_string() ? bound.get<std::string>() : bound.dump();
            // The search resumes after the inserted text; a value containing its own placeholder
            // would otherwise be replaced forever. Unbound placeholders stay as they are.
            for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + text.size())) s.replace(at, key.size(), text);
        }
        return s;
    }
    if (value.is_array()) {
        json out = json::array();
        for (auto& v : value) out.push_back(substitute(v, bindings));
        return out;
    }
    if (value.is_object()) {
        // Member names are copied unchanged; only the values are substituted.
        json out = json::object();
        for (auto& [k, v] : value.items()) out[k] = substitute(v, bindings);
        return out;
    }
    return value;
}

// Walks pattern and value together and stops at the first mismatch. Names bound before it stay in
// `b`, and a "$eq:" works only if its "$bind:" was visited earlier, be it in this call or a
// previous one with the same map.
bool matches(const json& pattern, const json& actual, std::map<std::string, json>& b, std::string& why,
             const std::string& where) {
    if (pattern.is_string()) {
        std::string p = pattern;
        // A leading "$" marks a keyword, except in "${", which begins a placeholder and is left to
        // substitute below.
        if (!p.empty() && p[0] == '$' && (p.size() < 2 || p[1] != '{')) {
            if (p == "$any") return true;
            if (p == "$string") return actual.is_string() || fail(why, where, "expected a text, got " + actual.dump());
            if (p == "$number") return actual.is_number() || fail(why, where, "expected a number, got " + actual.dump());
            if (p == "$integer") return actual.is_number_integer() || fail(why, where, "expected an integer, got " + actual.dump());
            if (p == "$boolean") return actual.is_boolean() || fail(why, where, "expected a boolean, got " + actual.dump());
            if (p == "$iso" || p == "$null|iso") {
                if (p == "$null|iso" && actual.is_null()) return true;
                return (actual.is_string() && std::regex_match(actual.get<std::string>(), kIso)) ||
                       fail(why, where, "expected an ISO time, got " + actual.dump());
            }
            if (p == "$null|string") return actual.is_null() || actual.is_string() || fail(why, where, "expected null or a text");
            if (p == "$null|number") return actual.is_null() || actual.is_number() || fail(why, where, "expected null or a number");
            if (p.rfind("$bind:", 0) == 0) {
                // "$bind:run" stores the value under "run"; binding the same name again overwrites
                // it.
                b[p.substr(6)] = actual;
                return true;
            }
            if (p.rfind("$eq:", 0) == 0) {
                auto it = b.find(p.substr(4));
                if (it == b.end()) return fail(why, where, "unbound name " + p);
                return it->second == actual || fail(why, where, "expected " + it->second.dump() + ", got " + actual.dump());
            }
            // A misspelt keyword fails here instead of being compared as ordinary text.
            return fail(why, where, "unknown pattern " + p);
        }
        json expected = substitute(pattern, b);
        return expected == actual || fail(why, where, "expected " + expected.dump() + ", got " + actual.dump());
    }
    if (pattern.is_array()) {
        if (!actual.is_array()) return fail(why, where, "expected a list, got " + actual.dump());
        // ["$each", P] applies P to every item, so P must be present at index 1. An empty list
        // matches, and a name bound inside P ends up with the last item's value.
        if (!pattern.empty() && pattern[0] == "$each") {
            for (size_t i = 0; i < actual.size(); ++i)
                if (!matches(pattern[1], actual[i], b, why, where + "[" + std::to_string(i) + "]")) return false;
            return true;
        }
        if (pattern.size() != actual.size())
            return fail(why, where, "expected " + std::to_string(pattern.size()) + " items, got " + actual.dump());
        for (size_t i = 0; i < pattern.size(); ++i)
            if (!matches(pattern[i], actual[i], b, why, where + "[" + std::to_string(i) + "]")) return false;
        return true;
    }
    if (pattern.is_object()) {
        if (!actual.is_object()) return fail(why, where, "expected an object, got " + actual.dump());
        // Members must agree in both directions. Even one that may be null, as with
        // "$null|string", has to be present.
        for (auto& [k, v] : actual.items())
            if (!pattern.contains(k)) return fail(why, where, "unexpected member " + k + " = " + v.dump());
        for (auto& [k, v] : pattern.items()) {
            if (!actual.contains(k)) return fail(why, where, "missing member " + k);
            if (!matches(v, actual[k], b, why, where + "." + k)) return false;
        }
        return true;
    }
    return pattern == actual || fail(why, where, "expected " + pattern.dump() + ", got " + actual.dump());
}


bool is_answer(const json& j, const json& id) {
    return j.contains("id") && j["id"] == id && (j["t"] == "result" || j["t"] == "error" || j["t"] == "end");
}

Followed follow(RuntimeProcess& rt, const std::string& thread, const std::string& run, int64_t from,
                const std::function<void(const json&)>& on_event) {
    int64_t id = rt.next_id();
    json sub = {{"t", "subscribe"}, {"id", id}, {"handle", rt.handle}, {"run", {{"id", run}, {"threadId", thread}}}};
    // Zero means no starting point, and the member is then left out of the request.
    if (from) sub["from"] = from;
    rt.send(sub);
    Followed out;
    for (;;) {
        // Lines of other requests stay for later reads.
        json j = rt.recv_until([&](const json& line) { return line.contains("id") && line["id"] == id; });
        // The failure is recorded without ending the test; the caller gets the events so far and a
        // null closing.
        if (j.is_discarded()) {
            ADD_FAILURE() << "no end for the subscription";
            return out;
        }
        if (j["t"] == "event") {
            out.events.push_back(j["event"]);
            if (on_event) on_event(j["event"]);
            continue;
        }
        if (is_answer(j, id)) {
            out.closing = j;
            return out;
        }
    }
}

// The result refers into `envelope`, which must outlive it. An envelope without object data gives
// a shared empty object, so callers can look up members with a default.
const json& data_of(const json& envelope) {
    static const json empty = json::object();
    if (!envelope.is_object() || !envelope.contains("params") || !envelope["params"].is_object() ||
        !envelope["params"].contains("data") || !envelope["params"]["data"].is_object())
        return empty;
    return envelope["params"]["data"];
}
std::string event_of(const json& envelope) { return data_of(envelope).value("event", ""); }

int processes_with(const std::string& marker) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string pid = entry.path().filename();
        // Entries of /proc whose names are all digits are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments are separated by NUL bytes, so a marker has to lie within one argument. A
        // process that ended meanwhile yields an empty text and is not counted.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(marker) != std::string::npos) ++n;
    }
    return n;
}

std::string query_param(const std::string& url, const std::string& name) {
    auto parsed = vantorelle::parse_url(url);
    // An address that cannot be parsed gives the same empty text as a missing parameter; of
    // repeated parameters the first counts.
    if (!parsed) return "";
    for (auto& [k, v] : vantorelle::form_decode(parsed->query))
        if (k == name) return v;
    return "";
}

}  // namespace rt_test
