/*
 * Runs shell commands in the background, each with a thread that follows it to its end. start()
 * opens an output file and a pipe, lets the new thread fork the command, and writes the task's
 * record; pump() then copies the pipe to the file, reaps the process and records how it ended.
 * m_mutex guards the map of running tasks and the flags through which stop() and shutdown() reach
 * a pump. A thread cannot join itself, so a finishing pump leaves its handle in m_done for a later
 * start() or shutdown() to join.
 */
#include "tools/background.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <future>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/crash_handler.h"
#include "store/clock.h"
#include "tools/command_runner.h"

namespace vantorelle::runtime {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(2);
// How long stop() waits for the end to be recorded. It is shorter than kStopGrace, so stop() can
// return while a slow command is still listed as running.
constexpr auto kStopWait = std::chrono::milliseconds(1000);

json iso_or_null(const std::optional<int64_t>& ms) { return ms ? json(iso_time(*ms)) : json(nullptr); }

std::string title_of(const std::string& command) {
    std::string title = command.substr(0, command.find('\n'));
    if (title.size() <= 120) return title;
    // The limit is in bytes, so the cut steps back to the start of a character. With a three-byte
    // character at bytes 119 to 121, title[120] is a continuation byte, cut becomes 119, and the
    // whole character is left out.
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
    return title.substr(0, cut) + "…";
}

// "task_" and 32 hex digits.
std::string new_task_id() {
    std::string uuid = uuid_v4();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return "task_" + uuid;
}

// The folder of the output files beside the store, private to the user.
Result<std::string, std::string> output_folder(const Store& store) {
    std::string path = store.path();
    // "/data/store.db" gives "/data/background"; a path without a slash gives "./background".
    size_t slash = path.rfind('/');
    std::string dir = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/background";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Err{fmt::format("cannot create {}: {}", dir, std::strerror(errno))};
    struct stat st {};
    // An existing entry passes the mkdir above, so its kind and owner are checked here. lstat does
    // not follow a symbolic link, so a link in the folder's place is refused.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Err{fmt::format("{} is not a folder of this user", dir)};
    return dir;
}

// write may take part of the data, so the loop goes on from where it stopped and retries after a
// signal. False means an error or a write of zero bytes; part of the data may be written by then.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Keeps the newer half of an output file that grew past its bound.
void drop_older_half(int fd, int64_t& size) {
    int64_t keep = kMaxTaskOutput / 2;
    std::string tail(static_cast<size_t>(keep), '\0');
    ssize_t n = ::pread(fd, tail.data(), tail.size(), size - keep);
    if (n <= 0) return;
    const char note[] = "[older output was dropped]\n";
    if (::ftruncate(fd, 0) != 0) return;
    ::lseek(fd, 0, SEEK_SET);
    write_all(fd, note, sizeof note - 1);
    write_all(fd, tail.data(), static_cast<size_t>(n));
    size = static_cast<int64_t>(sizeof note - 1) + n;
}

}  // namespace

// Missing values are sent as JSON null rather than left out, so the record has the same keys for
// every task; reason and taskThreadId are null for each shell task.
json task_record(const TaskRow& t) {
    return {{"id", t.id},
            {"kind", "shell"},
            {"threadId", t.thread_id},
            {"title", t.title},
            {"command", t.command},
            {"status", to_text(t.status)},
            {"reason", nullptr},
            {"exitCode", t.exit_code ? json(*t.exit_code) : json(nullptr)},
            {"pid", t.process.pid},
            {"outputFile", t.output_file},
            {"detail", t.detail ? json(*t.detail) : json(nullptr)},
            {"taskThreadId", nullptr},
            {"startedAt", iso_time(t.started_at)},
            {"endedAt", iso_or_null(t.ended_at)}};
}

json task_event_record(const TaskRow& t) {
    return {{"kind", "command"},
            {"taskId", t.id},
            {"title", t.title},
            {"status", to_text(t.status)},
            {"detail", t.detail ? json(*t.detail) : json(nullptr)},
            {"outputFile", t.output_file},
            {"startedAt", iso_time(t.started_at)},
            {"endedAt", iso_or_null(t.ended_at)}};
}

json task_output(const TaskRow& t, int64_t max_chars) {
    json out = {{"id", t.id}, {"available", false}, {"text", ""}, {"truncated", false}, {"outputFile", t.output_file}};
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO. The type is then checked on
    // the open descriptor, so the check and the read concern the same file.
    UniqueFd fd(::open(t.output_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    // A character takes at most four bytes: the tail read holds the last `max_chars` of them.
    int64_t want = std::min<int64_t>(st.st_size, max_chars * 4);
    std::string bytes(static_cast<size_t>(want), '\0');
    ssize_t n = want > 0 ? ::pread(fd.get(), bytes.data(), bytes.size(), st.st_size - want) : 0;
    if (n < 0) return out;
    bytes.resize(static_cast<size_t>(n));
    // With max_chars = 10 and a file of 100 bytes, want is 40, the read starts at offset 60, and
    // the text counts as truncated already. With max_chars = 0 nothing is read, but the output is
    // still reported as available.
    bool truncated = want < st.st_size;
    // The cut may fall inside a character: skip continuation bytes at the start.
    size_t start = 0;
    while (truncated && start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
    std::string text = lossy_utf8(std::string_view(bytes).substr(start));
    // Keep the last `max_chars` code points.
    int64_t chars = 0;
    // Walks back from the end and counts a character at its first byte, so cut lands on a
    // character's start. For "aéb" (four bytes) and max_chars = 2 it passes b, then both bytes of
    // é, and stops at 1: the text is "éb" and truncated is true.
    size_t cut = text.size();
    while (cut > 0 && chars < max_chars) {
        --cut;
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) ++chars;
    }
    if (cut > 0) truncated = true;
    out["available"] = true;
    out["text"] = text.substr(cut);
    out["truncated"] = truncated;
    return out;
}

// Destroying a std::thread that is still joinable ends the process, so the pumps have to be joined
// before the members go.
BackgroundTasks::~BackgroundTasks() { shutdown(); }

void BackgroundTasks::set_on_update(OnUpdate fn) {
    std::lock_guard lock(m_mutex);
    m_on_update = std::move(fn);
}

void BackgroundTasks::set_on_idle(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_on_idle = std::move(fn);
}

size_t BackgroundTasks::running() const {
    std::lock_guard lock(m_mutex);
    return m_running.size();
}

// Returns an Err if the folder, file, pipe or process cannot be made; an exception from the store
// passes through. On success the command is running and its record is stored.
Result<TaskRow, std::string> BackgroundTasks::start(Store& store, const ConfinedDir& dir, const std::string& thread_id,
                                                    const std::string& run_id, const std::string& command) {
    std::string folder = TRY(output_folder(store));
    TaskRow t;
    t.id = new_task_id();
    t.thread_id = thread_id;
    t.run_id = run_id;
    t.title = title_of(command);
    t.command = command;
    t.owner = m_self;
    t.output_file = folder + "/" + t.id + ".log";
    UniqueFd file(::open(t.output_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return Err{fmt::format("cannot create {}: {}", t.output_file, std::strerror(errno))};
    int pipefd[2];
    // Close-on-exec keeps other commands started by this process from inheriting the write end; a
    // copy held there would delay the end of file that pump() waits for.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return Err{std::string(std::strerror(errno))};
    UniqueFd read_end(pipefd[0]), write_end(pipefd[1]);
    // The task's own thread starts it: a child's death signal follows the thread that forked it,
    // and this thread lives exactly as long as the task (the run's thread ends long before).
    std::promise<pid_t> started;
    auto spawned = started.get_future();
    std::string error;
    {
        std::lock_guard lock(m_mutex);
        for (auto& done : m_done)
            if (done.joinable()) done.join();
        m_done.clear();
        Running& r = m_running[t.id];
        // A plain pointer that the pump uses until it has recorded the end, so the store must
        // outlive the task.
        r.store = &store;
        // The lambda takes over the three descriptors. It may hold `started` and `error` by
        // reference because start() blocks on the future and the lambda does not touch them after
        // set_value. m_mutex is held here and the thread needs it to reach the map, so r.pump is
        // assigned before the thread can move it away.
        r.pump = std::thread([this, id = t.id, command, dir_fd = dir.fd(), &started, &error,
                              read = read_end.release(), write = write_end.release(), file_fd = file.release()] {
            platform::prepare_thread_for_crashes();
            pid_t pid = spawn_shell(command, dir_fd, write, error);
            ::close(write);
            {
                std::lock_guard lock(m_mutex);
                m_running[id].group = pid;
            }
            started.set_value(pid);
            // No process exists, so nothing is recorded and neither callback runs. The handle must
            // leave the entry before the erase, since a joinable thread may not be destroyed.
            if (pid < 0) {
                ::close(read);
                ::close(file_fd);
                std::lock_guard lock(m_mutex);
                auto it = m_running.find(id);
                m_done.push_back(std::move(it->second.pump));
                m_running.erase(it);
                return;
            }
            pump(id, read, file_fd);
        });
    }
    pid_t pid = spawned.get();
    if (pid < 0) return Err{"could not start the command: " + error};
    // The pid still belongs to this command even if it has already exited: the pump reaps it only
    // after `recorded` is set.
    t.process = ProcessIdentity::of(pid);
    t.started_at = now_ms();
    try {
        store.add_task(t);
    } catch (...) {
        // Without its record nobody could see or stop it: it goes at once.
        ::kill(-pid, SIGKILL);
        {
            std::lock_guard lock(m_mutex);
            // Set although there is no record, because the pump waits for this flag before it
            // reaps the process; without it the pump would wait forever and shutdown() would hang
            // in its join.
            m_running[t.id].recorded = true;
        }
        m_recorded.notify_all();
        throw;
    }
    OnUpdate on_update;
    {
        std::lock_guard lock(m_mutex);
        m_running[t.id].recorded = true;
        // Copied under the lock and called after it, so the callback can use this object without
        // blocking on m_mutex.
        on_update = m_on_update;
    }
    m_recorded.notify_all();
    if (on_update) on_update(store, t);
    return t;
}

void BackgroundTasks::pump(const std::string& id, int pipe_fd, int file_fd) {
    UniqueFd pipe(pipe_fd), file(file_fd);
    Store* store;
    pid_t group;
    {
        std::lock_guard lock(m_mutex);
        store = m_running[id].store;
        group = m_running[id].group;
    }
    {
        // The task's record is written before its end can be.
        std::unique_lock lock(m_mutex);
        // One condition variable serves all pumps, so each checks the flag of its own task when
        // woken.
        m_recorded.wait(lock, [&] { return m_running[id].recorded; });
    }
    int64_t size = 0;
    char buf[65536];
    int status = 0;
    bool exited = false;
    std::optional<std::chrono::steady_clock::time_point> kill_at;
    while (!exited) {
        bool stop_now = false;
        {
            std::lock_guard lock(m_mutex);
            // kill_at is empty until the first pass that sees the request, so this branch runs
            // once for a task.
            stop_now = m_running[id].stopping && !kill_at;
        }
        if (stop_now) {
            // Asked to stop (possibly before the group existed): TERM now, KILL after the grace.
            kill_at = std::chrono::steady_clock::now() + kStopGrace;
            ::kill(-group, SIGTERM);
        }
        if (kill_at && std::chrono::steady_clock::now() >= *kill_at) ::kill(-group, SIGKILL);
        pollfd p{pipe.get(), POLLIN, 0};
        // The timeout makes a quiet command's loop come round about every 100 ms to look at the
        // stop flag and the exit.
        int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
            ssize_t n = ::read(pipe.get(), buf, sizeof buf);
            if (n > 0) {
                write_all(file.get(), buf, static_cast<size_t>(n));
                size += n;
                if (size > kMaxTaskOutput) drop_older_half(file.get(), size);
                // A pass that read data skips waitpid, so output queued in the pipe is copied
                // ahead of the check for an exit.
                continue;
            }
            if (n == 0) pipe.reset();  // every writer has closed it; wait for the exit below
        }
        // While the pipe is open this must not block, or output would go unread; once it is closed
        // there is nothing left to copy and the call waits for the exit.
        pid_t w = ::waitpid(group, &status, pipe ? WNOHANG : 0);
        if (w == group) exited = true;
        if (w < 0 && errno != EINTR) exited = true;
    }
    // The group goes with its leader, as for any command: nothing it started outlives it.
    ::kill(-group, SIGKILL);
    forget_command_group(group);
    bool stopping;
    bool with_runtime;
    OnUpdate on_update;
    std::function<void()> on_idle;
    {
        std::lock_guard lock(m_mutex);
        with_runtime = m_shutting_down;
        stopping = m_running[id].stopping || m_shutting_down;
    }
    auto row = store->task_by_id(id);
    // Covers a stop asked by another process whose signal ended the command before
    // on_remote_change() set `stopping` here.
    if (row && row->stop_requested) stopping = true;
    std::optional<int64_t> code;
    std::optional<std::string> detail;
    TaskStatus result = TaskStatus::Failed;
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    // A requested stop outranks the exit code: a command that catches SIGTERM and exits with 0 is
    // Stopped with code 0. Otherwise 0 is Completed, 3 is Failed with code 3, and a death by
    // SIGKILL is Failed without a code and with "killed by signal 9".
    if (stopping) {
        result = TaskStatus::Stopped;
        if (with_runtime) detail = "stopped with the local runtime";
    } else if (code && *code == 0) {
        result = TaskStatus::Completed;
    } else if (WIFSIGNALED(status)) {
        detail = fmt::format("killed by signal {}", WTERMSIG(status));
    }
    try {
        store->finish_task(id, result, code, detail);
        // Read again so that the callback gets the row as stored, with its end time.
        row = store->task_by_id(id);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "background task %s: %s\n", id.c_str(), e.what());
    }
    {
        std::lock_guard lock(m_mutex);
        // The entry goes after the attempt to record the end, so until then stop() still treats
        // the task as this process's own. If shutdown() has already taken the handle, an empty one
        // lands in m_done, which is why the joins test joinable().
        auto it = m_running.find(id);
        if (it != m_running.end()) {
            m_done.push_back(std::move(it->second.pump));
            m_running.erase(it);
        }
        on_update = m_on_update;
        if (m_running.empty()) on_idle = m_on_idle;
    }
    if (row && on_update) on_update(*store, *row);
    if (on_idle) on_idle();
}

// A repeated call does nothing. The pump sees `stopping` on a later pass, sends a SIGTERM of its
// own and starts the grace period.
void BackgroundTasks::signal_stop(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_running.find(id);
    if (it == m_running.end() || it->second.stopping) return;
    it->second.stopping = true;
    // A task still starting has no group yet: its pump sees `stopping` once it has one.
    if (it->second.group > 0) ::kill(-it->second.group, SIGTERM);
}

bool BackgroundTasks::stop(Store& store, const TaskRow& task) {
    if (task.status != TaskStatus::Running) return false;
    // The request is stored before any signal goes out, so whichever process records the end finds
    // it and writes Stopped instead of Failed.
    store.request_task_stop(task.id);
    bool ours;
    {
        std::lock_guard lock(m_mutex);
        ours = m_running.count(task.id) > 0;
    }
    if (ours) {
        signal_stop(task.id);
    } else if (task.process.pid > 0 && ProcessIdentity::alive(task.process.pid, task.process.start)) {
        // Another runtime's task: its group is signalled here, that runtime records the end.
        ::kill(-static_cast<pid_t>(task.process.pid), SIGTERM);
    } else {
        // Neither this process nor a living command is left to report the end, so it is recorded
        // here; the result is false if the end was recorded in the meantime.
        return store.finish_task(task.id, TaskStatus::Stopped, std::nullopt, std::nullopt);
    }
    // Most commands end at once: the answer then already finds the task stopped.
    auto deadline = std::chrono::steady_clock::now() + kStopWait;
    // Reads the row about every 10 ms for up to a second. True means that the stop was asked for,
    // even if the row still says running at the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        auto row = store.task_by_id(task.id);
        if (!row || row->status != TaskStatus::Running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The ids are gathered under m_mutex and the store is read without it. A task may end in between,
// which signal_stop() allows for by looking the id up again.
void BackgroundTasks::on_remote_change(Store& store) {
    std::vector<std::string> ours;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, r] : m_running)
            if (r.store == &store && !r.stopping) ours.push_back(id);
    }
    for (const std::string& id : ours)
        if (auto row = store.task_by_id(id); row && row->stop_requested) signal_stop(id);
}

void BackgroundTasks::shutdown() {
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(m_mutex);
        // Set before the kills, so that a pump woken by them records its task as stopped with the
        // runtime.
        m_shutting_down = true;
        for (auto& [id, r] : m_running) {
            r.stopping = true;
            if (r.group > 0) ::kill(-r.group, SIGKILL);
        }
        // The handles are moved out and joined without the lock, because each pump needs m_mutex
        // to finish.
        for (auto& [id, r] : m_running) pumps.push_back(std::move(r.pump));
        for (auto& d : m_done) pumps.push_back(std::move(d));
        m_done.clear();
    }
    for (auto& t : pumps)
        if (t.joinable()) t.join();
    // Pumps that ended during the joins have put their emptied handles into m_done; they are
    // cleared here. A second call, such as the destructor's after an explicit shutdown(), then
    // finds nothing to join.
    std::lock_guard lock(m_mutex);
    for (auto& d : m_done)
        if (d.joinable()) d.join();
    m_done.clear();
}

}  // namespace vantorelle::runtime
