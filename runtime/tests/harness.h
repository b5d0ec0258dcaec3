#pragma once
// Test helpers: the runtime executable behind pipes, a JSON pattern matcher for the protocol
// fixtures, temporary folders.

#include "base/patience.h"
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace rt_test {

using vantorelle::json;

std::string make_temp_dir();
// How many processes have `marker` in their command line.
int processes_with(const std::string& marker);
json read_fixture(const std::string& relative);

// One request to a test server on this computer (redirects not followed): its status and body.
// A `body` is sent as JSON.
struct HttpAnswer {
    long status = 0;
    std::string body;
    json parsed() const { return vantorelle::parse_json(body); }
};
HttpAnswer http_request(const std::string& url, const char* method = "GET", const std::string& body = "");

class RuntimeProcess {
public:
    // Starts `vantorelle-runtime agent serve --stdio` with the test models on.
    explicit RuntimeProcess(std::vector<std::string> extra_env = {});
    ~RuntimeProcess();

    void send(const json& message);
    void send_raw(const std::string& bytes);
    void close_input();
    // The next line, parsed; a discarded value after the timeout or at the end of output.
    json recv(std::chrono::milliseconds timeout = vantorelle::test_support::kPatience);
    // Reads lines until one satisfies `pred`; the others are kept in `skipped` when given, else
    // left for later recv calls (so nested requests lose no events).
    json recv_until(const std::function<bool(const json&)>& pred, std::vector<json>* skipped = nullptr,
                    std::chrono::milliseconds timeout = vantorelle::test_support::kPatience);
    // Sends a request with the next id and waits for its result/error/end.
    json request(json message);
    json call(const std::string& method, json args);
    // Waits for the process to exit; answers its status or -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout);
    void kill_hard();
    pid_t pid() const { return m_pid; }
    int64_t next_id() { return m_next_id++; }
    // The longest line the runtime has written so far, in bytes (without its newline).
    size_t longest_line() const { return m_longest; }

    std::string handle;
    std::string open(const std::string& cwd, const std::string& store, const std::string& gateway = "");

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buf;
    std::vector<json> m_pending;  // lines read past by recv_until, handed out again by recv
    int64_t m_next_id = 1;
    size_t m_longest = 0;
    size_t m_scanned = 0;  // bytes of m_buf known to hold no newline
    std::string m_home;    // the VANTORELLE_HOME made for this process, removed with it
};

// A run's events from a subscription, to its end, and the message that closed it.
struct Followed {
    std::vector<json> events;
    json closing;
};
// Subscribes to a run (from the event after `from`) and follows it to the end.
Followed follow(RuntimeProcess& rt, const std::string& thread, const std::string& run, int64_t from = 0,
                const std::function<void(const json&)>& on_event = {});
bool is_answer(const json& line, const json& id);
// An event envelope's data, and its "event" member.
const json& data_of(const json& envelope);
std::string event_of(const json& envelope);

// The value of the query parameter `name` of `url`, or "" when it has none.
std::string query_param(const std::string& url, const std::string& name);

// Matches `actual` against a fixture pattern, binding `$bind:` names; `why` says where it failed.
bool matches(const json& pattern, const json& actual, std::map<std::string, json>& bindings, std::string& why,
             const std::string& where = "$");
// Replaces ${NAME} in every text of `value` by the bound values.
json substitute(const json& value, const std::map<std::string, json>& bindings);

}  // namespace rt_test
