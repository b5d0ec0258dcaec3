#pragma once
// The development service for integration tests: started once per test binary on free loopback
// ports, ended when the binary exits (its standard input closes).
#include "net/http_client.h"
#include "base/json.h"
#include "base/patience.h"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <cstdlib>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vantorelle::testing {

class DevService {
public:
    static DevService& get() {
        static DevService service;
        return service;
    }
    json info;
    HttpClient http = HttpClient::build(HttpClientSettings{}).value();

    std::string test_url(const std::string& path) const { return info["testUrl"].get<std::string>() + path; }
    json post(const std::string& path, const std::string& body) {
        auto r = http.request(test_url(path), {}, std::pair{std::string("application/json"), body});
        return r ? parse_json(r->body) : json();
    }
    json get_json(const std::string& path) {
        auto r = http.request(test_url(path), {});
        return r ? parse_json(r->body) : json();
    }
    json stats() { return get_json("stats"); }

private:
    DevService() {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        std::string server = std::string(VANTORELLE_SOURCE_DIR) + "/tools/dev-service/server.mjs";
        std::vector<std::string> args{"node", server, "--port", "0", "--tls-port", "0", "--access-ttl", "3600", "--exit-with-stdin"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        m_stdin = to_child[1];
        // A first start on a cold or busy machine is slow: the wait for the ready line is a guard.
        std::string printed;
        auto end = std::chrono::steady_clock::now() + test_support::kPatience;
        for (;;) {
            auto newline = printed.find('\n');
            if (newline != std::string::npos) {
                std::string text = printed.substr(0, newline);
                printed.erase(0, newline + 1);
                if (text.rfind("DEV_SERVICE_READY ", 0) == 0) {
                    info = parse_json(text.substr(18));
                    break;
                }
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{from_child[0], POLLIN, 0};
            int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready <= 0) fail("printed no ready line in 120 s");
            char chunk[4096];
            ssize_t n = read(from_child[0], chunk, sizeof chunk);
            if (n <= 0) fail("exited before it was ready");
            printed.append(chunk, static_cast<std::size_t>(n));
        }
        // The read end stays open: the service may print more, and a closed pipe would end it.
        if (!info.is_object()) fail("printed a ready line that is not JSON");
    }
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "the dev service (tools/dev-service/server.mjs) %s\n", what);
        std::fflush(stderr);
        std::abort();
    }
    ~DevService() {
        close(m_stdin);
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    pid_t m_pid = -1;
    int m_stdin = -1;
};

}  // namespace vantorelle::testing
