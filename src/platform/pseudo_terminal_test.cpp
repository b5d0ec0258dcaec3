/*
 * Runs real programs in pseudo-terminals and judges them by the bytes they print and the status
 * they end with. A typical test spawns a shell, hands it to a collector whose thread keeps
 * reading, writes command lines and waits for a text in the growing output. Collector and test
 * share that output under one mutex and a condition variable. Tests that need control over single
 * reads, or over a blocked reader, call read themselves.
 */
#include "platform/pseudo_terminal.h"
#include "base/patience.h"

#include "platform/environment.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantorelle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bound for a shell to answer; only reached when something is broken.
constexpr auto patience = test_support::kPatience;

// Drains a terminal's output on a thread of its own, as the host's reader does.
class OutputCollector {
public:
    explicit OutputCollector(std::shared_ptr<PseudoTerminal> pty) : m_pty(std::move(pty)) {
        // Started in the constructor body, when the mutex, the condition variable and the output
        // already exist for the thread to use.
        m_thread = std::thread([this] {
            char buffer[65536];
            for (;;) {
                // The blocking read runs without the mutex, so waiters can search the output
                // meanwhile.
                auto n = m_pty->read(buffer, sizeof buffer);
                std::lock_guard lock(m_mutex);
                // A read error ends the collection just as the end of output does; waiters see
                // only m_ended.
                if (!n.ok() || n.value() == 0) {
                    m_ended = true;
                    m_changed.notify_all();
                    return;
                }
                m_output.append(buffer, n.value());
                m_changed.notify_all();
            }
        });
    }
    ~OutputCollector() {
        // close must come first: it makes a blocked read return 0, which ends the loop. Joining
        // first could wait forever on a program that is still running.
        m_pty->close();
        m_thread.join();
    }
    // Waits until `text` appears after `from`; returns its position, or npos.
    std::size_t wait_for(std::string_view text, std::size_t from = 0) {
        std::unique_lock lock(m_mutex);
        std::size_t at = std::string::npos;
        // Each wake-up searches the whole text from `from`, so a match split across two reads is
        // still found. Once the output has ended no more can come, so the wait stops early.
        m_changed.wait_for(lock, patience, [&] {
            at = m_output.find(text, from);
            return at != std::string::npos || m_ended;
        });
        // Still under the lock, this gives npos both after a timeout and after an end without the
        // text.
        return m_output.find(text, from);
    }
    bool wait_ended() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] { return m_ended; });
    }
    std::string output() {
        std::lock_guard lock(m_mutex);
        return m_output;
    }

private:
    std::shared_ptr<PseudoTerminal> m_pty;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    bool m_ended = false;
    std::thread m_thread;
};

std::shared_ptr<PseudoTerminal> spawn_or_fail(PtySpawnOptions options) {
    auto pty = PseudoTerminal::spawn(options);
    // ADD_FAILURE records the error without returning, as the ASSERT macros need a void function.
    // Callers get null and stop on it themselves.
    if (!pty.ok()) ADD_FAILURE() << pty.error();
    return pty.ok() ? pty.value() : nullptr;
}

std::shared_ptr<PseudoTerminal> shell(TerminalSize size = {80, 24}, fs::path cwd = {}) {
    return spawn_or_fail({.argv = {"/bin/sh"}, .cwd = std::move(cwd), .size = size, .env = terminal_environment()});
}

TEST(PseudoTerminal, EchoRoundTrip) {
    auto pty = shell();
    ASSERT_TRUE(pty);
    OutputCollector out(pty);
    ASSERT_TRUE(pty->write_input("echo round'-'trip\n").ok());
    // The typed line echoes with its quotes; only the command's output has none.
    EXPECT_NE(out.wait_for("round-trip"), std::string::npos) << out.output();
}

TEST(PseudoTerminal, EnvironmentAndWorkingFolder) {
    fs::path dir = fs::temp_directory_path() / fmt::format("vantorelle-pty-{}", getpid());
    fs::create_directories(dir);
    auto pty = shell({80, 24}, dir);
    ASSERT_TRUE(pty);
    OutputCollector out(pty);
    ASSERT_TRUE(pty->write_input("printf '<%s|%s|%s|%s>\\n' \"$TERM\" \"$COLORTERM\" \"$TERM_PROGRAM\" \"$(pwd)\"\n").ok());
    // The typed line echoes the format and the variable names, so only printf's own output can
    // match. canonical resolves symbolic links, in case the temporary folder is reached through
    // one.
    std::string expected = fmt::format("<xterm-256color|truecolor|Vantorelle|{}>", fs::canonical(dir).string());
    EXPECT_NE(out.wait_for(expected), std::string::npos) << out.output();
    fs::remove_all(dir);
}

TEST(PseudoTerminal, TheShellGetsTheUsersVariablesNotTheHostsOwn) {
    ::unsetenv("VANTORELLE_PTY_TEST_OWN");
    ::setenv("VANTORELLE_PTY_TEST_USERS", "user", 1);
    // Setting succeeds for the absent name and is refused for the one already present, so the
    // first counts as the host's own and the second stays the user's.
    ASSERT_TRUE(set_own_variable("VANTORELLE_PTY_TEST_OWN", "host"));
    ASSERT_FALSE(set_own_variable("VANTORELLE_PTY_TEST_USERS", "host"));
    auto pty = shell();
    ::unsetenv("VANTORELLE_PTY_TEST_OWN");
    ::unsetenv("VANTORELLE_PTY_TEST_USERS");
    ASSERT_TRUE(pty);
    OutputCollector out(pty);
    // The "-unset" default applies only to an absent variable; one passed on with an empty value
    // would print nothing there and fail the match.
    ASSERT_TRUE(pty->write_input("printf '<%s|%s>\\n' \"${VANTORELLE_PTY_TEST_OWN-unset}\" \"$VANTORELLE_PTY_TEST_USERS\"\n").ok());
    EXPECT_NE(out.wait_for("<unset|user>"), std::string::npos) << out.output();
}

TEST(PseudoTerminal, ResizeIsVisibleToTheShell) {
    auto pty = shell({100, 30});
    ASSERT_TRUE(pty);
    OutputCollector out(pty);
    ASSERT_TRUE(pty->write_input("echo \"<$(stty size)>\"\n").ok());
    // stty prints rows before columns, so the size {100, 30} reads "30 100".
    std::size_t first = out.wait_for("<30 100>");
    ASSERT_NE(first, std::string::npos) << out.output();
    ASSERT_TRUE(pty->resize({132, 43}).ok());
    ASSERT_TRUE(pty->write_input("echo \"<$(stty size)>\"\n").ok());
    EXPECT_NE(out.wait_for("<43 132>", first), std::string::npos) << out.output();
}

TEST(PseudoTerminal, ExitCodes) {
    struct Case {
        const char* script;
        std::uint32_t code;
    };
    // A signal's number is added to 128: SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        auto pty = spawn_or_fail({.argv = {"/bin/sh", "-c", c.script}});
        ASSERT_TRUE(pty);
        OutputCollector out(pty);
        EXPECT_EQ(pty->wait(), std::optional<std::uint32_t>(c.code)) << c.script;
        // The first call reaped the child, so the system no longer has its status and the answer
        // must have been kept.
        EXPECT_EQ(pty->wait(), std::optional<std::uint32_t>(c.code)) << "a second wait gives the same";
    }
}

TEST(PseudoTerminal, KillEndsTheShellWithSignalNine) {
    auto pty = shell();
    ASSERT_TRUE(pty);
    OutputCollector out(pty);
    // The shell's answer, not the echo of the typed line (which reads re''ady).
    ASSERT_TRUE(pty->write_input("echo re''ady\n").ok());
    // The terminal sends a newline as carriage return plus newline. Seeing the answer proves that
    // the shell is running before it is killed.
    ASSERT_NE(out.wait_for("ready\r\n"), std::string::npos);
    ASSERT_TRUE(pty->kill().ok());
    EXPECT_EQ(pty->wait(), std::optional<std::uint32_t>(128 + 9));
    // Once reaped: input is refused and a second kill signals nothing.
    auto input = pty->write_input("echo late\n");
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error().text, "the shell has exited");
    EXPECT_EQ(input.error().why, PseudoTerminal::InputRefused::Why::Ended);
    EXPECT_TRUE(pty->kill().ok());
    // Reading ends without close(), because the killed shell no longer holds the terminal side
    // open.
    EXPECT_TRUE(out.wait_ended());
}

TEST(PseudoTerminal, ChildStartsWithCleanSignalsAndNoInheritedDescriptors) {
    // Block and ignore signals in this thread and leak a descriptor without close-on-exec: the
    // child must see none of it.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A blocked mask and ignored dispositions survive exec, so the child would inherit both if
    // spawn did not reset them. The mask belongs to this thread, which is also the one that calls
    // spawn.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_action);
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // dup2 gives the copy a fixed number the script can look up, and the copy does not have
    // close-on-exec set.
    ASSERT_EQ(::dup2(leaked, 57), 57);

    // The pattern Sig[BI]* picks the SigBlk and SigIgn lines. ps prints "?" for a process without
    // a controlling terminal, and the session id equals the pid only for a session leader.
    auto pty = spawn_or_fail({.argv = {"/bin/sh", "-c",
                                       // Read by the shell itself: a shell waiting for a child
                                       // it started blocks every signal while it waits.
                                       "while read -r line; do case $line in Sig[BI]*) echo \"$line\";; esac; "
                                       "done < /proc/$$/status; "
                                       "[ -e /proc/$$/fd/57 ] && echo fd:leaked || echo fd:clean; "
                                       "[ \"$(ps -o tty= -p $$)\" != '?' ] && echo tty:yes || echo tty:no; "
                                       "[ \"$(ps -o sid= -p $$)\" -eq $$ ] && echo session:own || echo session:shared"}});
    // Mask and disposition are restored before the first check of the result, so a failed spawn
    // does not leave them changed for later tests.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGUSR2, &old_action, nullptr);
    ::close(57);
    ::close(leaked);
    ASSERT_TRUE(pty);
    OutputCollector out(pty);
    // Each check ends in an echo whichever way it goes, so status 0 means only that the script
    // reached its end; the text below tells the results.
    EXPECT_EQ(pty->wait(), std::optional<std::uint32_t>(0));
    // wait() can return before the collector has taken the last bytes, so the text is read only
    // after the output has ended.
    ASSERT_TRUE(out.wait_ended());
    std::string text = out.output();
    EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
    // Every disposition is the default, except glibc's two reserved signals (32 and 33), which
    // its posix_spawn leaves ignored on purpose; programs that use them install their own.
    std::size_t ign = text.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << text;
    // The label with its tab is 8 characters long; the 16 hex digits after it are the mask.
    std::uint64_t ignored = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
    // Signal n is bit n - 1, so signals 32 and 33 make 0x180000000. A leaked SIGUSR2 would stay
    // after masking: as signal 12 it is bit 11, 0x800.
    const std::uint64_t reserved = (1ull << (32 - 1)) | (1ull << (33 - 1));
    EXPECT_EQ(ignored & ~reserved, 0u) << text;
    EXPECT_NE(text.find("fd:clean"), std::string::npos) << text;
    EXPECT_NE(text.find("tty:yes"), std::string::npos) << text;
    EXPECT_NE(text.find("session:own"), std::string::npos) << text;
}

TEST(PseudoTerminal, CtrlCReachesTheForegroundJobWhileOutputFlows) {
    auto pty = shell();
    ASSERT_TRUE(pty);
    OutputCollector out(pty);
    ASSERT_TRUE(pty->write_input("yes\n").ok());
    // The echo of the typed "yes" cannot match three lines of a single y, so the job is known to
    // be running.
    std::size_t flowing = out.wait_for("y\r\ny\r\ny\r\n");
    ASSERT_NE(flowing, std::string::npos);
    auto interrupted = std::chrono::steady_clock::now();
    // Byte 3 is Ctrl-C. The terminal turns it into SIGINT for the foreground job, so `yes` ends
    // and the shell reads its next line.
    ASSERT_TRUE(pty->write_input("\x03").ok());
    ASSERT_TRUE(pty->write_input("echo back$((40+2))\n").ok());
    // The typed line holds the sum unevaluated, so "back42" appears only when the shell has run
    // it.
    std::size_t back = out.wait_for("back42", flowing);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - interrupted);
    ASSERT_NE(back, std::string::npos);
    // Reported, not asserted: the figure depends on the machine.
    RecordProperty("ctrl_c_to_prompt_ms", static_cast<int>(elapsed.count()));
    std::printf("[ figure   ] Ctrl-C during `yes` to the next command's output: %lld ms\n",
                static_cast<long long>(elapsed.count()));
}

TEST(PseudoTerminal, QueuedInputOf64KiBArrivesWhole) {
    // Raw mode lifts the limit on the length of an unfinished line, which 64 KiB without a newline
    // would exceed. READY is printed after stty, so no input is sent in the old mode. head stops
    // after its count and needs no end-of-file character.
    auto pty = spawn_or_fail({.argv = {"/bin/sh", "-c", "stty raw -echo; echo READY; head -c 65536 | wc -c"}});
    ASSERT_TRUE(pty);
    OutputCollector out(pty);
    ASSERT_NE(out.wait_for("READY"), std::string::npos);
    std::string data(65536, 'k');
    ASSERT_TRUE(pty->write_input(data).ok());  // returns before the shell has read it
    // Echo is off, so the number can come only from wc, and a lost byte would change it.
    EXPECT_NE(out.wait_for("65536"), std::string::npos) << out.output().substr(0, 200);
    EXPECT_EQ(pty->wait(), std::optional<std::uint32_t>(0));
}

TEST(PseudoTerminal, AReadTakesWhatIsQueuedInOrderWithinItsBuffer) {
    // `seq` writes 8 893 bytes, which the terminal holds while nobody reads (it takes about 12 KiB
    // before a writer waits); then a mark says they are written.
    std::string expected;
    for (int i = 1; i <= 2000; ++i) expected += fmt::format("{}\n", i);
    fs::path mark = fs::temp_directory_path() / fmt::format("vantorelle-pty-written-{}", getpid());
    struct Case {
        std::size_t buffer;
        std::size_t first_read_over;  // the first read returns more than this
    };
    // More than one line-discipline buffer (4 KiB) at once; never more than the buffer.
    for (Case c : {Case{65536, 4096}, Case{1000, 999}}) {
        SCOPED_TRACE(c.buffer);
        // A mark left from the previous round would end the wait below before seq has written
        // anything.
        fs::remove(mark);
        // The path after the script becomes $0, and the redirection creates that file once seq is
        // done. Raw mode also stops newline translation, so the output equals the expected text
        // byte for byte. sleep keeps the terminal side open.
        auto pty = spawn_or_fail(
            {.argv = {"/bin/sh", "-c", "stty raw -echo; seq 1 2000; : > \"$0\"; sleep 60", mark.string()}});
        ASSERT_TRUE(pty);
        auto until = std::chrono::steady_clock::now() + patience;
        while (!fs::exists(mark) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(fs::exists(mark));
        std::vector<char> buffer(c.buffer);
        std::string output;
        std::vector<std::size_t> reads;
        // Counts bytes instead of reading until 0: the sleeping program holds the terminal open,
        // so one more read would block.
        while (output.size() < expected.size()) {
            auto n = pty->read(buffer.data(), buffer.size());
            ASSERT_TRUE(n.ok()) << n.error();
            ASSERT_GT(n.value(), 0u) << output.size();
            ASSERT_LE(n.value(), c.buffer);
            reads.push_back(n.value());
            output.append(buffer.data(), n.value());
        }
        EXPECT_EQ(output, expected);
        EXPECT_GT(reads.front(), c.first_read_over) << "reads: " << reads.size();
        // Without the kill, wait() would last until the sleep ends.
        ASSERT_TRUE(pty->kill().ok());
        (void)pty->wait();
    }
    fs::remove(mark);
}

TEST(PseudoTerminal, CloseWakesABlockedReader) {
    auto pty = shell();
    ASSERT_TRUE(pty);
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            auto n = pty->read(buffer, sizeof buffer);
            if (!n.ok() || n.value() == 0) return;
        }
    });
    // Nothing orders this against the reader, so close() may come before a read or during one;
    // either way the reader must get its 0 and return.
    pty->close();
    reader.join();  // hangs here if close() did not wake it
    EXPECT_TRUE(pty->closed());
    EXPECT_FALSE(pty->resize({10, 10}).ok());
    EXPECT_FALSE(pty->write_input("x").ok());
    // close() does not signal the shell, so it is still there to be killed and reaped.
    ASSERT_TRUE(pty->kill().ok());
    EXPECT_EQ(pty->wait(), std::optional<std::uint32_t>(128 + 9));
}

TEST(PseudoTerminal, StartFailuresAreErrors) {
    struct Case {
        PtySpawnOptions options;
        const char* contains;
    };
    // A folder that cannot be entered is reported under the program's name too, so both rows look
    // for the same wording.
    const Case cases[] = {
        {{.argv = {"/nonexistent/program"}}, "cannot start /nonexistent/program"},
        {{.argv = {"/bin/sh"}, .cwd = "/nonexistent/folder"}, "cannot start /bin/sh"},
    };
    for (const Case& c : cases) {
        auto pty = PseudoTerminal::spawn(c.options);
        ASSERT_FALSE(pty.ok()) << c.contains;
        EXPECT_NE(pty.error().find(c.contains), std::string::npos) << pty.error();
    }
}

TEST(PseudoTerminal, LoginShellFollowsShellThenPasswd) {
    const char* saved = std::getenv("SHELL");
    // Copied because setenv below may invalidate the pointer; afterwards `saved` serves only as a
    // null check.
    std::string saved_value = saved ? saved : "";
    struct Case {
        const char* shell;
        bool expect_given;
    };
    // The rows that expect the given shell need that file to be present and executable on the
    // machine.
    const Case cases[] = {
        {"/bin/sh", true},
        {"/usr/bin/bash", true},
        {"sh", false},                  // not absolute
        {"/nonexistent/shell", false},  // not there
        {"/etc/passwd", false},         // not executable
        {"", false},
    };
    for (const Case& c : cases) {
        setenv("SHELL", c.shell, 1);
        std::string shell = login_shell();
        if (c.expect_given) EXPECT_EQ(shell, c.shell);
        else {
            // Which fallback is chosen depends on the machine, so only its properties are checked:
            // another path, absolute and executable.
            EXPECT_NE(shell, c.shell);
            EXPECT_EQ(shell.front(), '/') << shell;
            EXPECT_EQ(::access(shell.c_str(), X_OK), 0) << shell;
        }
    }
    if (saved) setenv("SHELL", saved_value.c_str(), 1);
    else unsetenv("SHELL");

    // With no program given, the login shell runs.
    setenv("SHELL", "/bin/sh", 1);
    // argv stays empty, so the program comes from SHELL as it is set at this moment. The child has
    // started when this returns, so SHELL can be restored at once.
    auto pty = spawn_or_fail({.env = terminal_environment()});
    if (saved) setenv("SHELL", saved_value.c_str(), 1);
    else unsetenv("SHELL");
    ASSERT_TRUE(pty);
    OutputCollector out(pty);
    ASSERT_TRUE(pty->write_input("echo \"<$0>\"\n").ok());
    EXPECT_NE(out.wait_for("</bin/sh>"), std::string::npos) << out.output();
}

}  // namespace
}  // namespace vantorelle::platform
