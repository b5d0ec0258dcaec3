#include "agent_relay/runtime_relay.h"
#include "platform/crash_handler.h"

#include "base/line_splitter.h"
#include "framework/async_runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include "platform/environment.h"
#include "platform/process.h"
#include "base/log.h"
#include "base/json.h"
#include "base/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace vantorelle {

namespace {

constexpr std::string_view kLogTarget = "local-runtime";
constexpr std::size_t kOutputBuffer = 64 * 1024;
constexpr std::size_t kErrorBuffer = 8 * 1024;
constexpr int kDrainRounds = 32;  // 2 MiB of output: more than a pipe holds

std::string system_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The process-wide SIGPIPE disposition: a write to a runtime that has gone must fail with EPIPE,
// never end the host.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Token replies may wait on the network for a refresh: they have threads of their own, so that
// neither they nor the blocking pool's file work (or a terminal's close wait) starve the other.
boost::asio::thread_pool& token_replies() {
    // Never destroyed: a reply may still be under way while the process ends.
    static auto* const pool = new boost::asio::thread_pool(2);
    return *pool;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::string> runtime_environment(std::string_view gateway_url,
                                             const std::optional<std::filesystem::path>& user_folder) {
    constexpr std::string_view kName = "VANTORELLE_GATEWAY_URL=";
    constexpr std::string_view kHome = "VANTORELLE_HOME=";
    std::vector<std::string> env;
    for (auto& entry : platform::child_environment()) {
        if (entry.starts_with(kName) || entry.starts_with(kHome)) continue;
        env.push_back(std::move(entry));
    }
    env.push_back(std::string(kName) + std::string(gateway_url));
    if (user_folder) env.push_back(std::string(kHome) + user_folder->string());
    return env;
}

std::string redact_runtime_log_line(std::string_view line, const std::vector<std::string>& secrets) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    auto token_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
    };
    std::string out;
    out.reserve(line.size());
    constexpr std::string_view kBearer = "bearer";
    std::size_t i = 0;
    while (i < line.size()) {
        bool match = i + kBearer.size() < line.size();
        for (std::size_t k = 0; match && k < kBearer.size(); ++k) match = lower(line[i + k]) == kBearer[k];
        if (match && (i == 0 || !token_char(line[i - 1]))) {
            std::size_t j = i + kBearer.size();
            std::size_t spaces = j;
            while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
            std::size_t start = j;
            while (j < line.size() && token_char(line[j])) ++j;
            if (j > spaces && start > spaces && j > start) {
                out.append(line.substr(i, start - i));
                out.append("[redacted]");
                i = j;
                continue;
            }
        }
        out.push_back(line[i]);
        ++i;
    }
    for (const auto& secret : secrets) {
        if (secret.size() < 4) continue;
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10))
            out.replace(at, secret.size(), "[redacted]");
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The session's shared core: the input queue, the process and the session thread's pipes.

class RuntimeRelayCore : public std::enable_shared_from_this<RuntimeRelayCore> {
public:
    RuntimeRelayCore(RuntimeMessageSink sink, RuntimePageBehind page_behind, RuntimeTokenSource token,
                     std::function<bool()> page_alive, std::function<void()> on_orphaned)
        : m_sink(std::move(sink)),
          m_page_behind(std::move(page_behind)),
          m_token(std::move(token)),
          m_page_alive(std::move(page_alive)),
          m_on_orphaned(std::move(on_orphaned)),
          m_order(boost::asio::make_strand(framework::AsyncRuntime::instance().io())) {}
    ~RuntimeRelayCore() {
        close_fd(m_in);
        close_fd(m_out);
        close_fd(m_err);
        close_fd(m_pidfd);
        close_fd(m_wake);
    }

    pid_t pid = -1;
    int m_in = -1, m_out = -1, m_err = -1, m_pidfd = -1, m_wake = -1;

    RuntimeRelay::Push push(std::string line) {
        {
            std::lock_guard lock(m_queue_lock);
            if (m_writer_ended || (!m_registry_end && !m_output_end)) return RuntimeRelay::Push::Stopped;
            m_queue.push_back(std::move(line));
        }
        wake();
        return RuntimeRelay::Push::Queued;
    }

    void stop() {
        {
            std::lock_guard lock(m_process_lock);
            // A process that has not been reaped still owns its pid and group id, so this signal
            // cannot reach anyone else.
            if (!m_reaped) ::kill(-pid, SIGKILL);
        }
        {
            std::lock_guard lock(m_queue_lock);
            m_registry_end = false;
        }
        wake();
    }

    bool wait_finished(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_finished_lock);
        return m_finished_cv.wait_for(lock, timeout, [&] { return m_finished; });
    }

    void run();

private:
    void wake() {
        std::uint64_t one = 1;
        ssize_t ignored = ::write(m_wake, &one, sizeof one);
        (void)ignored;
    }
    bool on_output_line(std::string&& line);
    void on_error_line(std::string&& line);
    // Tells the runtime once that its page is gone.
    void check_page();
    void orphaned();
    void start_token_reply(json id);
    void end_output();
    void end_writer();
    void reap();
    // Reads what the pipe holds now; false at the end of the stream, an error, or a stop by the line.
    bool read_output(bool drain);
    bool read_errors(bool drain);
    bool fill_write_buffer();
    void write_input();

    RuntimeMessageSink m_sink;
    RuntimePageBehind m_page_behind;
    RuntimeTokenSource m_token;
    std::function<bool()> m_page_alive;
    std::function<void()> m_on_orphaned;
    bool m_page_gone = false;  // session thread only
    bool m_orphaned = false;

public:
    // The page's lines, checked and queued one at a time in the order they came.
    boost::asio::strand<boost::asio::io_context::executor_type> m_order;

private:

    std::mutex m_queue_lock;
    std::deque<std::string> m_queue;
    bool m_registry_end = true;  // the registry's sending end
    bool m_output_end = true;    // the output reader's sending end
    bool m_writer_ended = false;

    std::mutex m_process_lock;
    bool m_reaped = false;

    std::mutex m_secrets_lock;
    std::vector<std::string> m_secrets;  // tokens handed to this runtime, kept out of the log

    std::mutex m_finished_lock;
    std::condition_variable m_finished_cv;
    bool m_finished = false;

    BoundedLineSplitter m_out_lines{kMaxRuntimeLine};
    BoundedLineSplitter m_err_lines{kMaxRuntimeLine};
    std::string m_read_buffer = std::string(kOutputBuffer, '\0');
    std::string m_pending;  // the line being written, with its "\n"
    std::size_t m_pending_at = 0;
};

bool RuntimeRelayCore::on_output_line(std::string&& line) {
    // Bad UTF-8 ends the output like the end of the stream.
    if (!is_valid_utf8(line)) return false;
    if (line.find("\"host.") != std::string::npos && json_nesting_within(line, kMaxJsonDepth)) {
        json value = parse_json(line);
        if (value.is_object()) {
            auto t = value.find("t");
            if (t != value.end() && t->is_string() && t->get_ref<const std::string&>() == "host.token-request") {
                auto id = value.find("id");
                start_token_reply(id == value.end() ? json(nullptr) : *id);
                return true;
            }
            if (t != value.end() && t->is_string() && t->get_ref<const std::string&>() == "host.idle") {
                if (m_page_gone) orphaned();
                return true;
            }
        }
    }
    try {
        m_sink(std::move(line));
    } catch (...) {
        // A sink that fails loses this message; the relay goes on.
    }
    return true;
}

void RuntimeRelayCore::on_error_line(std::string&& line) {
    std::vector<std::string> secrets;
    {
        std::lock_guard lock(m_secrets_lock);
        secrets = m_secrets;
    }
    std::string text = is_valid_utf8(line) ? std::move(line) : lossy_path_text(std::filesystem::path(std::move(line)));
    log_info(kLogTarget, "{}", redact_runtime_log_line(text, secrets));
}

void RuntimeRelayCore::start_token_reply(json id) {
    std::weak_ptr<RuntimeRelayCore> weak = weak_from_this();
    RuntimeTokenSource source = m_token;
    auto task = [weak, source, id = std::move(id)]() mutable {
        std::optional<std::string> token;
        if (source) {
            try {
                token = source();
            } catch (...) {
                token.reset();
            }
        }
        auto core = weak.lock();
        if (!core) return;
        json reply = json::object();
        reply["id"] = std::move(id);
        reply["t"] = "host.token";
        reply["token"] = token ? json(*token) : json(nullptr);
        if (token) {
            std::lock_guard lock(core->m_secrets_lock);
            if (std::find(core->m_secrets.begin(), core->m_secrets.end(), *token) == core->m_secrets.end())
                core->m_secrets.push_back(*token);
        }
        core->push(dump_json(reply));  // a closed queue drops it
    };
    try {
        boost::asio::post(token_replies(), std::move(task));
    } catch (...) {
        // No thread for the reply: the runtime's request stays unanswered, as for a closed queue.
    }
}

void RuntimeRelayCore::check_page() {
    if (m_page_gone || !m_page_alive) return;
    bool alive = true;
    try {
        alive = m_page_alive();
    } catch (...) {
    }
    if (alive) return;
    m_page_gone = true;
    push(R"({"t":"host.page-closed"})");
}

void RuntimeRelayCore::orphaned() {
    if (m_orphaned) return;
    m_orphaned = true;
    if (!m_on_orphaned) return;
    try {
        m_on_orphaned();
    } catch (...) {
    }
}

void RuntimeRelayCore::end_output() {
    if (m_page_gone) orphaned();
    close_fd(m_out);
    try {
        m_sink(R"({"t":"exit"})");
    } catch (...) {
    }
    {
        std::lock_guard lock(m_queue_lock);
        m_output_end = false;
    }
}

void RuntimeRelayCore::end_writer() {
    close_fd(m_in);
    std::lock_guard lock(m_queue_lock);
    m_writer_ended = true;
    m_queue.clear();
    std::string().swap(m_pending);
    m_pending_at = 0;
}

void RuntimeRelayCore::reap() {
    std::lock_guard lock(m_process_lock);
    if (m_reaped) return;
    // The runtime has ended but is not reaped yet, so its group id is still its own: whatever it
    // left running in its group goes with it.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
}

bool RuntimeRelayCore::read_output(bool drain) {
    // A drain after the runtime's exit takes at most what a pipe can hold, so a descendant that
    // keeps writing cannot hold the session open.
    for (int rounds = 0; !drain || rounds < kDrainRounds; ++rounds) {
        ssize_t n = ::read(m_out, m_read_buffer.data(), m_read_buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return !drain;
        if (n <= 0) {
            m_out_lines.finish([&](std::string&& line) { return on_output_line(std::move(line)); });
            return false;
        }
        if (!m_out_lines.feed(std::string_view(m_read_buffer.data(), static_cast<std::size_t>(n)),
                              [&](std::string&& line) { return on_output_line(std::move(line)); }))
            return false;
        if (!drain) return true;
    }
    return false;
}

bool RuntimeRelayCore::read_errors(bool drain) {
    char buffer[kErrorBuffer];
    auto log_line = [&](std::string&& line) {
        on_error_line(std::move(line));
        return true;
    };
    for (int rounds = 0; !drain || rounds < kDrainRounds * 8; ++rounds) {
        ssize_t n = ::read(m_err, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return !drain;
        if (n <= 0) {
            m_err_lines.finish(log_line);
            return false;
        }
        m_err_lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), log_line);
        if (!drain) return true;
    }
    return false;
}

bool RuntimeRelayCore::fill_write_buffer() {
    if (m_pending_at < m_pending.size()) return true;
    std::lock_guard lock(m_queue_lock);
    if (m_queue.empty()) return false;
    m_pending = std::move(m_queue.front());
    m_queue.pop_front();
    m_pending.push_back('\n');
    m_pending_at = 0;
    return true;
}

void RuntimeRelayCore::write_input() {
    while (fill_write_buffer()) {
        ssize_t n = ::write(m_in, m_pending.data() + m_pending_at, m_pending.size() - m_pending_at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) return end_writer();
        m_pending_at += static_cast<std::size_t>(n);
    }
}

void RuntimeRelayCore::run() {
    bool exited = false;
    while (true) {
        // The writer ends when its queue has closed and nothing is left to write.
        if (m_in >= 0) {
            bool closed;
            bool idle;
            {
                std::lock_guard lock(m_queue_lock);
                closed = !m_registry_end && !m_output_end;
                idle = m_queue.empty() && m_pending_at >= m_pending.size();
            }
            if (closed && idle) end_writer();
        }
        if (exited) {
            // Once the runtime is gone, what its pipes hold now is all it wrote; a descendant that
            // escaped its group cannot keep the session open.
            if (m_out >= 0) {
                read_output(true);
                end_output();
            }
            if (m_err >= 0) {
                read_errors(true);
                close_fd(m_err);
            }
            if (m_in >= 0) end_writer();
            break;
        }

        pollfd fds[5];
        nfds_t count = 0;
        auto add = [&](int fd, short events) {
            fds[count] = pollfd{fd, events, 0};
            return static_cast<int>(count++);
        };
        int wake_at = add(m_wake, POLLIN);
        // While the page is behind, the output waits in its pipe; input and the exit are served.
        const bool page_behind = m_page_behind && m_page_behind();
        int out_at = m_out >= 0 && !page_behind ? add(m_out, POLLIN) : -1;
        int err_at = m_err >= 0 ? add(m_err, POLLIN) : -1;
        int pid_at = m_pidfd >= 0 ? add(m_pidfd, POLLIN) : -1;
        int in_at = -1;
        if (m_in >= 0 && fill_write_buffer()) in_at = add(m_in, POLLOUT);
        // While a page is watched, its going is noticed within half a second.
        int timeout = page_behind ? 10 : m_pidfd < 0 ? 50 : m_page_alive && !m_page_gone ? 500 : -1;
        int ready = ::poll(fds, count, timeout);
        check_page();
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0 && m_pidfd >= 0 && !page_behind) continue;

        if (fds[wake_at].revents & POLLIN) {
            std::uint64_t value;
            ssize_t ignored = ::read(m_wake, &value, sizeof value);
            (void)ignored;
        }
        if (out_at >= 0 && fds[out_at].revents) {
            if (!read_output(false)) end_output();
        }
        if (err_at >= 0 && fds[err_at].revents) {
            if (!read_errors(false)) close_fd(m_err);
        }
        if (in_at >= 0 && fds[in_at].revents) {
            if (fds[in_at].revents & (POLLERR | POLLHUP)) end_writer();
            else write_input();
        }
        if (pid_at >= 0 && fds[pid_at].revents) {
            reap();
            exited = true;
        } else if (m_pidfd < 0) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
                reap();
                exited = true;
            }
        }
    }
    if (m_out >= 0) end_output();
    close_fd(m_err);
    if (m_in >= 0) end_writer();
    reap();
    close_fd(m_pidfd);
    {
        std::lock_guard lock(m_finished_lock);
        m_finished = true;
    }
    m_finished_cv.notify_all();
}

// ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<RuntimeRelay>, std::string> RuntimeRelay::start(RuntimeRelayOptions options) {
    auto failed = [](int error) { return Err{"could not start the local runtime: " + system_text(error)}; };
    ignore_sigpipe_once();

    platform::SpawnOptions spawn;
    spawn.argv.push_back(options.program.string());
    for (auto& a : options.args) spawn.argv.push_back(a);
    spawn.environment = std::move(options.environment);
    spawn.stdin_stream = platform::ChildStream::pipe();
    spawn.stdout_stream = platform::ChildStream::pipe();
    spawn.stderr_stream = platform::ChildStream::pipe();
    // Own process group, so that stop can kill the runtime together with what it started; it
    // dies with the host even if the host is killed without running its stop path.
    spawn.own_process_group = true;
    spawn.death_signal = SIGKILL;

    auto core = std::make_shared<RuntimeRelayCore>(std::move(options.on_message), std::move(options.page_behind),
                                                   std::move(options.token), std::move(options.page_alive),
                                                   std::move(options.on_orphaned));
    core->m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->m_wake < 0) return failed(errno);
    auto child = platform::spawn_process(spawn);
    if (!child) return failed(child.error().code);
    core->pid = child->pid;
    core->m_in = child->stdin_fd.release();
    core->m_out = child->stdout_fd.release();
    core->m_err = child->stderr_fd.release();
    set_nonblocking(core->m_in);
    set_nonblocking(core->m_out);
    set_nonblocking(core->m_err);
    core->m_pidfd = open_pidfd(core->pid);

    try {
        std::thread([core] {
            platform::prepare_thread_for_crashes();
            core->run();
        }).detach();
    } catch (const std::system_error& e) {
        core->stop();
        (void)platform::wait_process(core->pid);
        core->pid = -1;
        return failed(e.code().value());
    }
    return std::shared_ptr<RuntimeRelay>(new RuntimeRelay(std::move(core)));
}

Result<void, std::string> start_and_register(const RunRegistry& runs, const std::string& id, RuntimeRelayOptions options) {
    // A session whose page is gone leaves the registry once its runtime idles or ends.
    auto self = std::make_shared<std::weak_ptr<RunSession>>();
    options.on_orphaned = [runs, id, self, then = std::move(options.on_orphaned)] {
        if (auto session = self->lock()) stop_local_run_if(runs, id, session.get());
        if (then) then();
    };
    auto started = RuntimeRelay::start(std::move(options));
    if (!started) return Err{std::move(started).error()};
    std::shared_ptr<RunSession> replaced;
    {
        std::lock_guard lock(runs->lock);
        auto& slot = runs->runs[id];
        replaced = std::move(slot);
        slot = std::move(started).value();
        *self = slot;
    }
    if (replaced) replaced->stop();
    return {};
}

RuntimeRelay::~RuntimeRelay() { m_core->stop(); }

void RuntimeRelay::stop() { m_core->stop(); }

RuntimeRelay::Push RuntimeRelay::push(std::string line) { return m_core->push(std::move(line)); }

void RuntimeRelay::post_in_order(std::function<void()> work) {
    boost::asio::post(m_core->m_order, [work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // The work answers its own call; a throw loses only that answer's detail.
        }
    });
}

pid_t RuntimeRelay::pid() const { return m_core->pid; }

bool RuntimeRelay::wait_finished(std::chrono::milliseconds timeout) const { return m_core->wait_finished(timeout); }

}  // namespace vantorelle
