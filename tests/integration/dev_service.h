#pragma once
// The development service for integration tests: started once per test binary on free loopback
// ports, ended when the binary exits (its standard input closes).
#include "net/http_client.h"
#include "base/json.h"
#include "base/patience.h"

#include <cstdio>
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
        // The read end stays open: the service may print more, and a closed pipe would end it.
        auto line = test_support::ready_line(from_child[0], "DEV_SERVICE_READY ");
        if (!line) fail("printed no ready line in 120 s, or ended first");
        info = parse_json(line->substr(18));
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
