#pragma once
// One running instance per user and data folder. The first instance owns a Linux abstract-namespace
// Unix socket; a later one hands its arguments and working folder to the first over that socket
// and exits. The first instance serves the socket from the GLib main loop and runs the handler on
// the main thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantorelle::framework {

struct InstanceError {
    enum class Kind {
        AlreadyRunning,  // another instance took our arguments: exit with code 0
        Failed,          // the check itself failed (message says why)
    };
    Kind kind;
    std::string message;
};

// The socket name for `identifier` and a data folder: "<identifier>-<16 hex digits>", so two
// homes (or two test folders) never share an instance.
std::string instance_name(std::string_view identifier, const std::filesystem::path& data_dir);

class SingleInstance {
public:
    using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // Largest message a second instance may send (arguments and folder together).
    static constexpr std::size_t max_message_bytes = 64 * 1024;

    // Becomes the first instance under `name`, or hands this process's arguments
    // (/proc/self/cmdline) and working folder to the running one.
    static Result<std::unique_ptr<SingleInstance>, InstanceError> acquire(std::string name, Handler on_second);

    // The same with explicit arguments and folder.
    static Result<std::unique_ptr<SingleInstance>, InstanceError> acquire(std::string name, Handler on_second,
                                                                        std::vector<std::string> args,
                                                                        std::string cwd);

    // Main thread only: removes the main-loop sources and closes the socket.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::string& name() const { return m_name; }

private:
    struct Connection;

    SingleInstance(std::string name, int listen_fd, Handler on_second);
    static int on_listen_ready(int fd, unsigned condition, void* self);
    static int on_connection_ready(int fd, unsigned condition, void* connection);
    static int on_connection_deadline(void* connection);
    void accept_pending();
    // Reads what is available; true when the connection is finished (complete, bad or closed).
    bool read_connection(Connection& connection);
    void drop_connection(int fd);

    std::string m_name;
    int m_listen_fd;
    unsigned m_listen_source = 0;
    Handler m_on_second;
    std::map<int, std::unique_ptr<Connection>> m_connections;
};

}  // namespace vantorelle::framework
