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
        FILE* out = fdopen(child->stdout_fd.release(), "r");
        char line[65536];
        while (fgets(line, sizeof line, out)) {
            std::string text(line);
            if (text.rfind("DEV_SERVICE_READY ", 0) != 0) continue;
            m_ready = vantorelle::parse_json(text.substr(18));
            break;
        }
        if (!m_ready.is_object()) std::abort();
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
