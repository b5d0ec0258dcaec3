// Pseudo-terminals on Linux: posix_openpt for the pair, posix_spawn for the child, so nothing
// runs between fork and exec but what glibc does itself (setsid, opening the terminal side as
// the controlling tty, chdir, closing every other descriptor, default signal handling).

#include "platform/pseudo_terminal.h"

#include "base/unique_fd.h"
#include "platform/crash_handler.h"
#include "platform/environment.h"
#include "platform/user.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace vantorelle::platform {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Reads what the non-blocking descriptor holds without waiting, until `size` bytes or nothing is
// left. An error stops the reading here; the next read meets it again and reports it.
std::size_t read_ready(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return got;
}

// Accepts null, so getenv()'s result can go in unchecked. Only absolute paths pass, since a
// relative one would depend on the working directory, and access() alone would also accept a
// searchable directory.
bool is_executable_file(const char* path) {
    if (path == nullptr || path[0] != '/') return false;
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path, X_OK) == 0;
}

std::optional<std::string> passwd_shell() {
    auto user = current_user();
    if (!user || !is_executable_file(user->shell.c_str())) return std::nullopt;
    return user->shell;
}

// The environment the host's children get with `overrides` set on top, as NAME=VALUE strings.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> result;
    auto overridden = [&](std::string_view entry) {
        auto eq = entry.find('=');
        std::string_view name = entry.substr(0, eq);
        for (const auto& [key, value] : overrides)
            if (key == name) return true;
        return false;
    };
    for (auto& entry : child_environment())
        if (!overridden(entry)) result.push_back(std::move(entry));
    for (std::size_t i = 0; i < overrides.size(); ++i) {
        // When a name occurs twice in the overrides the last one wins: {A=1, B=2, A=3} adds B=2
        // and A=3, because A=1 sees a later A. The child thus gets one entry per overridden name.
        bool later = false;
        for (std::size_t j = i + 1; j < overrides.size(); ++j) later = later || overrides[j].first == overrides[i].first;
        if (!later) result.push_back(overrides[i].first + "=" + overrides[i].second);
    }
    return result;
}

// Builds the null-terminated array that posix_spawnp() wants. The pointers lead into `strings`, so
// that vector must outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}


// Follows the shell convention of 128 plus the signal number: exit(3) gives 3, death by SIGKILL
// (9) gives 137. A child that itself exits with 137 looks the same.
std::uint32_t exit_code_of(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 1;
}

}  // namespace

// Tries $SHELL, then the passwd entry, and takes the first that is_executable_file() accepts;
// /bin/sh is the unchecked last resort, so the result is never empty.
std::string login_shell() {
    const char* shell = std::getenv("SHELL");
    if (is_executable_file(shell)) return shell;
    if (auto from_passwd = passwd_shell()) return *from_passwd;
    return "/bin/sh";
}

// Pairs in the form build_environment() takes as overrides. spawn() does not add them by itself;
// they reach a child only through the options' env.
std::vector<std::pair<std::string, std::string>> terminal_environment() {
    return {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Vantorelle"}};
}

// `mutex` guards the input queue and the closed and ended flags, `reap_mutex` guards `reaped`, and
// `wait_mutex` guards `waited` and `exit_code`. wait() takes `wait_mutex` first and the other two
// one after the other inside it, so code holding either of those must not ask for `wait_mutex`, or
// it can deadlock.
struct PseudoTerminal::Impl {
    UniqueFd master;
    UniqueFd wake;  // eventfd: readable once close() ran
    pid_t pid = -1;

    // Input queue and the closed/ended flags.
    mutable std::mutex mutex;
    std::condition_variable input_ready;
    std::string input;
    // Bytes the writer has taken out of `input` but not finished writing; they still count against
    // the queue limit.
    std::size_t in_flight = 0;
    bool is_closed = false;
    std::optional<std::string> ended;  // why input is refused from now on
    std::thread writer;

    // Reaping: the pid is signalled only while it has not been reaped.
    std::mutex reap_mutex;
    bool reaped = false;
    std::mutex wait_mutex;  // one waiter at a time
    bool waited = false;
    std::optional<std::uint32_t> exit_code;

    void write_loop();
    // Waits until the master is writable or close() ran; false for the latter.
    bool wait_writable();
    // Keeps the first reason, so a write error noted by the writer outlives the later news of the
    // child's exit. Takes `mutex` itself; the caller must then notify `input_ready`.
    void end_input(std::string why) {
        std::lock_guard lock(mutex);
        if (!ended) ended = std::move(why);
        input.clear();
    }
};

bool PseudoTerminal::Impl::wait_writable() {
    for (;;) {
        pollfd fds[2] = {{master.get(), POLLOUT, 0}, {wake.get(), POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        if (fds[1].revents != 0) return false;
        // POLLERR and POLLHUP arrive unasked and also end up here; the write() that follows then
        // finds out what is wrong.
        return true;
    }
}

void PseudoTerminal::Impl::write_loop() {
    std::unique_lock lock(mutex);
    for (;;) {
        input_ready.wait(lock, [&] { return is_closed || ended || !input.empty(); });
        if (is_closed || ended) return;
        std::string batch;
        // Taking the whole queue lets the lock go during slow writes, so write_input() and close()
        // need not wait for the terminal. A single writer thread keeps the bytes in order.
        batch.swap(input);
        in_flight = batch.size();
        lock.unlock();
        std::size_t offset = 0;
        std::optional<std::string> failure;
        while (offset < batch.size()) {
            ssize_t n = ::write(master.get(), batch.data() + offset, batch.size() - offset);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The master's buffer is full, so sleep in poll() rather than spin. After close() the
            // rest of the batch is dropped and the check at the top of the loop ends the thread.
            if (n < 0 && errno == EAGAIN) {
                if (!wait_writable()) break;
                continue;
            }
            failure = errno_text(n < 0 ? errno : EIO);
            break;
        }
        lock.lock();
        in_flight = 0;
        if (failure && !ended) ended = std::move(*failure);
    }
}

PseudoTerminal::PseudoTerminal(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<std::shared_ptr<PseudoTerminal>, std::string> PseudoTerminal::spawn(const PtySpawnOptions& options) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0) return Err{fmt::format("cannot open a pseudo-terminal: {}", errno_text(errno))};
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return Err{fmt::format("cannot unlock the pseudo-terminal: {}", errno_text(errno))};
    char name[128];
    if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
        return Err{fmt::format("cannot name the pseudo-terminal: {}", errno_text(rc))};

    // Held until the child has it open, so the terminal side never counts as hung up.
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0) return Err{fmt::format("cannot open {}: {}", name, errno_text(errno))};
    termios modes {};
    if (::tcgetattr(slave.get(), &modes) == 0) {
        modes.c_iflag |= IUTF8;
        ::tcsetattr(slave.get(), TCSANOW, &modes);
    }
    winsize size {};
    size.ws_col = options.size.cols;
    size.ws_row = options.size.rows;
    if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0)
        return Err{fmt::format("cannot size the pseudo-terminal: {}", errno_text(errno))};
    int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return Err{fmt::format("cannot configure the pseudo-terminal: {}", errno_text(errno))};

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return Err{fmt::format("cannot create an event descriptor: {}", errno_text(errno))};

    std::vector<std::string> argv = options.argv;
    if (argv.empty()) argv.push_back(login_shell());
    std::vector<std::string> env = build_environment(options.env);
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> env_pointers = pointers(env);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // The child would inherit the calling thread's blocked signals and the host's ignored ones, so
    // it starts with an empty mask and default handling.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Opened after setsid and without O_NOCTTY: the terminal becomes the controlling tty.
    posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
    // File actions run in the order added: 0 is opened first, then copied to 1 and 2, and closing
    // from 3 upward comes last.
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // A name without a slash is looked up in the host's PATH, not the one in `env`. glibc also
    // reports a failed exec or chdir through rc, so a bad command is caught here.
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argv_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Err{fmt::format("cannot start {}: {}", argv[0], errno_text(rc))};
    // If the host kept this copy, the terminal side would stay open after the child's end and
    // read() would never get the EIO that marks the end of output.
    slave.reset();

    auto impl = std::make_unique<Impl>();
    impl->master = std::move(master);
    impl->wake = std::move(wake);
    impl->pid = pid;
    // The Impl keeps its heap address when the unique_ptr moves, and the destructor joins the
    // thread before freeing it, so the thread can use a plain pointer.
    Impl* raw = impl.get();
    std::shared_ptr<PseudoTerminal> terminal(new PseudoTerminal(std::move(impl)));
    // If no thread can be started, returning drops `terminal`, whose destructor kills and reaps
    // the child that is already running.
    try {
        raw->writer = std::thread([raw] {
            prepare_thread_for_crashes();
            raw->write_loop();
        });
    } catch (const std::system_error& error) {
        return Err{fmt::format("cannot start the terminal's input writer: {}", error.what())};
    }
    return terminal;
}

PseudoTerminal::~PseudoTerminal() {
    // close() must come first: it wakes the writer from either of its waits, and without it join()
    // could block forever. The final wait() keeps the killed child from staying a zombie.
    close();
    if (m_impl->writer.joinable()) m_impl->writer.join();
    bool reaped;
    {
        std::lock_guard lock(m_impl->reap_mutex);
        reaped = m_impl->reaped;
    }
    if (!reaped) {
        (void)kill();
        (void)wait();
    }
}

Result<std::size_t, std::string> PseudoTerminal::read(char* buffer, std::size_t size) {
    for (;;) {
        pollfd fds[2] = {{m_impl->master.get(), POLLIN, 0}, {m_impl->wake.get(), POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return Err{errno_text(errno)};
        // close() takes precedence over pending output: once it has run, read() returns 0 even if
        // the master still holds bytes.
        if (fds[1].revents != 0) return std::size_t{0};
        ssize_t n = ::read(m_impl->master.get(), buffer, size);
        if (n > 0) {
            // One read gives at most the line discipline's buffer (4 KiB); what a fast writer
            // has queued behind it is taken now, so its output leaves in a few large pieces.
            auto first = static_cast<std::size_t>(n);
            return first + read_ready(m_impl->master.get(), buffer + first, size - first);
        }
        if (n == 0) return std::size_t{0};
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == EIO) return std::size_t{0};  // every terminal-side descriptor is closed
        return Err{errno_text(errno)};
    }
}

Result<void, PseudoTerminal::InputRefused> PseudoTerminal::write_input(std::string_view bytes) {
    using Why = InputRefused::Why;
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->ended) return Err{InputRefused{Why::Ended, *m_impl->ended}};
    if (m_impl->is_closed) return Err{InputRefused{Why::Ended, "the terminal is closed"}};
    // All or nothing: input that does not fit is refused whole. If the limit were 100, with 60
    // bytes queued and 30 in flight, 10 more would pass and 11 would be Busy.
    if (m_impl->input.size() + m_impl->in_flight + bytes.size() > max_queued_input)
        return Err{InputRefused{Why::Busy, "the terminal is not taking input"}};
    m_impl->input.append(bytes);
    m_impl->input_ready.notify_one();
    return {};
}

Result<void, std::string> PseudoTerminal::resize(TerminalSize size) {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->is_closed) return Err{std::string("the terminal is closed")};
    winsize ws {};
    ws.ws_col = size.cols;
    ws.ws_row = size.rows;
    if (::ioctl(m_impl->master.get(), TIOCSWINSZ, &ws) != 0) return Err{errno_text(errno)};
    return {};
}

Result<void, std::string> PseudoTerminal::kill() {
    std::lock_guard lock(m_impl->reap_mutex);
    if (m_impl->reaped) return {};
    // Asked before the child dies, since the terminal loses its foreground group when its session
    // leader exits.
    pid_t foreground = ::tcgetpgrp(m_impl->master.get());
    // After setsid the child leads a process group numbered like its pid, so -pid reaches that
    // whole group. ESRCH means nothing is left to kill and counts as success. With child 500 and
    // job group 620 in front, group 500 gets SIGKILL and group 620 SIGHUP.
    if (::kill(-m_impl->pid, SIGKILL) != 0 && ::kill(m_impl->pid, SIGKILL) != 0 && errno != ESRCH)
        return Err{errno_text(errno)};
    if (foreground > 0 && foreground != m_impl->pid) ::kill(-foreground, SIGHUP);
    return {};
}

std::optional<std::uint32_t> PseudoTerminal::wait() {
    std::lock_guard waiting(m_impl->wait_mutex);
    if (m_impl->waited) return m_impl->exit_code;
    // Wait without reaping, then reap under the lock kill() takes, so kill() never signals a
    // pid that the system may already have handed to another process.
    siginfo_t info {};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(m_impl->pid), &info, WEXITED | WNOWAIT);
    while (rc != 0 && errno == EINTR);
    std::optional<std::uint32_t> code;
    {
        std::lock_guard lock(m_impl->reap_mutex);
        // When waitid() fails the code stays empty, yet the pid is still marked reaped so that
        // kill() leaves it alone.
        if (rc == 0) {
            int status = 0;
            pid_t done;
            do done = ::waitpid(m_impl->pid, &status, 0);
            while (done < 0 && errno == EINTR);
            if (done == m_impl->pid) code = exit_code_of(status);
        }
        m_impl->reaped = true;
    }
    m_impl->waited = true;
    m_impl->exit_code = code;
    m_impl->end_input("the shell has exited");
    m_impl->input_ready.notify_all();
    return code;
}

// Only flags and wakes; the descriptors stay open until destruction, so a read() or write in
// progress cannot meet a reused descriptor number.
void PseudoTerminal::close() {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->is_closed) return;
    m_impl->is_closed = true;
    // Nothing reads the counter back, so the eventfd stays readable and each later poll() in
    // read() or wait_writable() returns at once.
    std::uint64_t one = 1;
    (void)!::write(m_impl->wake.get(), &one, sizeof one);
    m_impl->input_ready.notify_all();
}

bool PseudoTerminal::closed() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->is_closed;
}

int PseudoTerminal::pid() const { return m_impl->pid; }

}  // namespace vantorelle::platform
