#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/patience.h"
#include "base/unique_fd.h"
#include "platform/process.h"

namespace rt_test {

// The dev service on free ports, started with `extra` arguments; it ends with this object or, at
// the latest, with this test program (its standard input closes).
class DevServiceProcess {
public:
    explicit DevServiceProcess(const std::vector<std::string>& extra) {
        vantorelle::platform::SpawnOptions spawn;
        spawn.argv = {"node", std::string(DEV_SERVICE_DIR) + "/server.mjs", "--port", "0", "--tls-port", "0"};
        spawn.argv.insert(spawn.argv.end(), extra.begin(), extra.end());
        spawn.argv.push_back("--exit-with-stdin");
        spawn.stdin_stream = vantorelle::platform::ChildStream::pipe();
        spawn.stdout_stream = vantorelle::platform::ChildStream::pipe();
        auto child = vantorelle::platform::spawn_process(spawn);
        if (!child) std::abort();
        m_pid = child->pid;
        m_stdin = std::move(child->stdin_fd);
        // A first start on a cold or busy machine is slow: the wait for the ready line is a guard.
        m_stdout = std::move(child->stdout_fd);
        auto line = vantorelle::test_support::ready_line(m_stdout.get(), "DEV_SERVICE_READY ");
        if (line) m_ready = vantorelle::parse_json(line->substr(18));
        if (!m_ready.is_object()) {
            std::fprintf(stderr, "the dev service printed no ready line in 120 s, or ended first\n");
            std::abort();
        }
        origin = "http://127.0.0.1:" + std::to_string(m_ready["port"].get<int>());
    }
    ~DevServiceProcess() {
        m_stdin.reset();
        kill(m_pid, SIGTERM);
        vantorelle::platform::wait_process(m_pid);
    }
    DevServiceProcess(const DevServiceProcess&) = delete;
    DevServiceProcess& operator=(const DevServiceProcess&) = delete;

    // What the service printed when it was ready (its ports, its test address).
    const vantorelle::json& ready() const { return m_ready; }
    std::string origin;

private:
    pid_t m_pid = -1;
    vantorelle::UniqueFd m_stdin;
    vantorelle::UniqueFd m_stdout;  // kept open: a closed pipe could end the service
    vantorelle::json m_ready;
};

// The dev service that the tests of one program share for `extra` arguments (one service for
// each set of them), started on first use; it ends with the program.
inline DevServiceProcess& shared_dev_service(const std::vector<std::string>& extra) {
    static std::map<std::vector<std::string>, std::unique_ptr<DevServiceProcess>> services;
    auto& service = services[extra];
    if (!service) service = std::make_unique<DevServiceProcess>(extra);
    return *service;
}

}  // namespace rt_test
