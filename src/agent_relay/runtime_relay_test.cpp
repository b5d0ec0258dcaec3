/*
 * Exercises the relay, the run registry and the message policy with real processes, pipes and
 * threads. A test builds options around a Page, starts a session directly or through the registry,
 * sends lines, and reads back what the script echoed, so the echo also shows what the host wrote
 * on the runtime's input. The session thread fills the Page while the test thread waits on it.
 * Sinks and flags are captured by reference, so a session has to end before they go out of scope.
 * Leaked descriptors and leftover processes are looked up in /proc, which ties the tests to Linux.
 */
#include "agent_relay/runtime_relay.h"
#include "base/temp_folder.h"
#include "base/path.h"
#include "base/patience.h"

#include "app/app_state.h"
#include "agent_relay/message_policy.h"
#include "agent_relay/runtime_locator.h"
#include "base/json.h"
#include "framework/async_runtime.h"
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::kPatience;

// A stand-in for vantorelle-runtime: a shell script whose behaviour FAKE_MODE picks. It checks its
// arguments, announces itself with its pid and gateway, and then:
//   echo      writes back every input line; "grandchild" starts a sleeping child and names its
//             pid; "quit" ends the program
//   tokens    asks for tokens with several ids, forwards a host.other line, then echoes
//   big       writes lines of 16 MiB, 16 MiB + 1, 16 MiB with CRLF, then {"t":"after"}, and exits
//   badutf8   writes a line, a line of bad UTF-8, another line, then sleeps
//   exit      writes a line and exits on its own, leaving a grandchild in its group
//   stubborn  ignores SIGTERM and its input, and sleeps
//   record    appends every input line to the file $FAKE_OUT
//   leave     echoes, but ends by itself when told that its page is closed (echo answers host.idle)
constexpr const char* kFakeRuntime = R"SH(#!/bin/bash
if [ "$#" -ne 3 ] || [ "$1" != agent ] || [ "$2" != serve ] || [ "$3" != --stdio ]; then
  echo "bad arguments: $*" >&2; exit 2
fi
printf '{"gateway":"%s","pid":%d,"t":"ready"}\n' "$VANTORELLE_GATEWAY_URL" $$
echo "calling gateway with Authorization: Bearer sekrit.Token-123" >&2
case "$FAKE_MODE" in
  tokens)
    printf '{"t":"host.token-request","id":7}\n'
    printf '{"t":"host.token-request","id":"a\\"b"}\n'
    printf '{"t":"host.token-request","id":{"z":1,"a":[true,null]}}\n'
    printf '{"t":"host.token-request"}\n'
    printf '{"t":"host.other","x":1}\n'
    printf '{"t": "host.token-request", broken\n'
    ;;
  big)
    head -c 16777216 /dev/zero | tr '\0' a; printf '\n'
    head -c 16777217 /dev/zero | tr '\0' b; printf '\n'
    head -c 16777216 /dev/zero | tr '\0' c; printf '\r\n'
    printf '{"t":"after"}\n'
    exit 0
    ;;
  badutf8)
    printf '{"t":"one"}\n'
    printf '{"t":"\xff\xfe"}\n'
    printf '{"t":"never"}\n'
    exec sleep 300
    ;;
  exit)
    sleep 300 &
    printf '{"pid":%d,"t":"child"}\n' $!
    printf '{"t":"bye"}\n'
    exit 0
    ;;
  stubborn)
    trap '' TERM
    exec sleep 300
    ;;
  record)
    while IFS= read -r line; do printf '%s\n' "$line" >> "$FAKE_OUT"; done
    exit 0
    ;;
esac
while IFS= read -r line; do
  case "$line" in
    *grandchild*) sleep 300 & printf '{"pid":%d,"t":"child"}\n' $! ;;
    *quit*) exit 0 ;;
    *host.page-closed*) [ "$FAKE_MODE" = leave ] && exit 0; printf '{"t":"host.idle"}\n' ;;
    *) printf '%s\n' "$line" ;;
  esac
done
)SH";

class TempDir : public test_support::TempFolder {
public:
    // The base is built before the member, so its path() can already be called here. The public
    // field then hides that method, which is why the tests write dir.path without parentheses.
    TempDir() : TempFolder("vantorelle-relay"), path(TempFolder::path()) {}
    const fs::path path;
};

// Both statics are built once, on the first call, and shared by the tests after that. `dir` has to
// come before `program`: the lambda writes into the folder, and statics are destroyed in reverse
// order.
const fs::path& fake_runtime() {
    static TempDir dir;
    static fs::path program = [] {
        fs::path p = dir.path / "vantorelle-runtime";
        // The temporary stream closes at the end of this statement. That flushes the script and
        // leaves no write descriptor open; Linux refuses to execute a file that is still open for
        // writing ("Text file busy").
        std::ofstream(p) << kFakeRuntime;
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }();
    return program;
}

// The page's end of a session, collected.
class Page {
public:
    // The returned function holds a bare `this` and runs on the session thread, so the Page must
    // outlive the session's last message and every access goes through m_lock.
    RuntimeMessageSink sink() {
        return [this](std::string message) {
            std::lock_guard lock(m_lock);
            // Tested before m_exited is set below, so the first exit notice does not count as
            // coming after itself, while a second notice or any later line does.
            if (m_exited) m_after_exit = true;
            if (message == R"({"t":"exit"})") m_exited = true;
            m_messages.push_back(std::move(message));
            m_cv.notify_all();
        };
    }
    // Waits until at least n messages arrived; returns them all.
    std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds timeout = kPatience) {
        // On a timeout this returns whatever has arrived, possibly fewer than n messages. Callers
        // therefore check the size before they index into the result.
        std::unique_lock lock(m_lock);
        m_cv.wait_for(lock, timeout, [&] { return m_messages.size() >= n; });
        return m_messages;
    }
    bool wait_exit(std::chrono::milliseconds timeout = kPatience) {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, timeout, [&] { return m_exited; });
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(m_lock);
        return m_messages;
    }
    // The exit notice came, last and once.
    bool exit_last() {
        // Looking at the last message alone would not do: for "ready, exit, exit" the last one is
        // the notice, but the second notice has set m_after_exit, so the result is false.
        std::lock_guard lock(m_lock);
        return m_exited && !m_after_exit && !m_messages.empty() && m_messages.back() == R"({"t":"exit"})";
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::string> m_messages;
    // Set by the first exit notice and not cleared again, so one Page serves one session. Tests
    // that open several sessions use a Page for each.
    bool m_exited = false;
    bool m_after_exit = false;
};

std::vector<std::string> env_with_mode(const std::string& mode) {
    auto env = runtime_environment("https://gateway.example");
    env.push_back("FAKE_MODE=" + mode);
    return env;
}

// The page is captured by reference through its sink. The default arguments stay in place because
// the script checks them and exits with 2 on others; page_behind and page_alive stay unset unless
// a test fills them in.
RuntimeRelayOptions options_for(Page& page, const std::string& mode, RuntimeTokenSource token = {}) {
    RuntimeRelayOptions o;
    o.program = fake_runtime();
    o.environment = env_with_mode(mode);
    o.on_message = page.sink();
    o.token = std::move(token);
    return o;
}

// Each entry pairs the number with its target, as in "5 /dev/null", so a number that was closed
// and reused for something else counts as a different descriptor.
std::set<std::string> open_fds() {
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor may close between the listing and this call. The error_code overload then
        // yields an empty target where the other overload would throw.
        fds.insert(e.path().filename().string() + " " + fs::read_symlink(e.path(), ec).string());
    }
    return fds;
}

// The descriptors open now that were not open at `before`. Those that closed meanwhile do not
// count: other tests' threads may still be closing their own while this one runs.
std::vector<std::string> opened_since(const std::set<std::string>& before) {
    // set_difference needs both ranges sorted, which std::set provides. With {"3 a", "5 b"} before
    // and {"3 a", "6 c"} now, the result is {"6 c"}; the closed 5 is not reported.
    const auto now = open_fds();
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
}

// The process state letter from /proc, or 0 when the process is gone.
char process_state(pid_t pid) {
    std::string stat;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    // One read of 1024 bytes is enough: the state letter comes right after the pid and the short
    // command name, so a cut-off tail would not matter.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // The process can vanish between open and read; the read then fails, and that counts as gone
    // too.
    if (n <= 0) return 0;
    stat.assign(buffer, static_cast<std::size_t>(n));
    // The command name stands in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. For "42 (a) b) S 1" the last ')' is the one before " S", and two
    // characters further on is the state letter.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// A zombie counts as dead. A killed grandchild is reaped by whichever process adopted it, at a
// time the test cannot control, so waiting for its /proc entry to disappear would be unreliable.
bool alive(pid_t pid) {
    char s = process_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One more check after the deadline, so a condition that came true during the last sleep still
    // counts, and a zero timeout still tests once.
    return condition();
}

// A message without a usable pid records a failure but does not end the test. The result is then
// 0, and since /proc has no process 0, alive(0) is false.
pid_t pid_of(const std::string& message) {
    json value = parse_json(message);
    EXPECT_TRUE(value.is_object() && value.contains("pid")) << message;
    return value.is_object() ? value.value("pid", pid_t{0}) : 0;
}

// The table fixes the matching rules: "bearer" in any letter case, as a whole word ("unbearer" is
// left alone), with the white space after it kept as it was. The extra secret is replaced wherever
// it occurs, with no "bearer" needed.
TEST(RuntimeLog, RedactsBearerTokens) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Authorization: Bearer abc.DEF-123_~+/=", "Authorization: Bearer [redacted]"},
        {"bearer   xyz and more", "bearer   [redacted] and more"},
        {"BEARER\ttok", "BEARER\t[redacted]"},
        {"two Bearer a1 and Bearer b2", "two Bearer [redacted] and Bearer [redacted]"},
        {"it ends with bearer", "it ends with bearer"},
        // Any word after "bearer" is taken for a token: too much hidden beats a token in the log.
        {"bearer alone", "bearer [redacted]"},
        {"Bearer", "Bearer"},
        {"unbearer x", "unbearer x"},
        {"token leaked: secret-token-9 twice secret-token-9", "token leaked: [redacted] twice [redacted]"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_runtime_log_line(in, {"secret-token-9"}), out) << in;
}

// A stale gateway is set first, so the test can tell replacing from appending: with two entries of
// one name, which one the child sees would depend on how it reads its environment.
TEST(RuntimeEnvironment, SetsTheGatewayAndKeepsTheRest) {
    ::setenv("VANTORELLE_GATEWAY_URL", "https://stale.example", 1);
    ::setenv("VANTORELLE_RELAY_TEST_KEEP", "kept", 1);
    // The result is a snapshot, so the variables can be removed right after the call and do not
    // leak into later tests.
    auto env = runtime_environment("https://api.example:8443");
    ::unsetenv("VANTORELLE_GATEWAY_URL");
    ::unsetenv("VANTORELLE_RELAY_TEST_KEEP");
    EXPECT_EQ(std::count(env.begin(), env.end(), "VANTORELLE_GATEWAY_URL=https://api.example:8443"), 1);
    // Counts the entries by name whatever their value. Together with the exact match above, this
    // shows that the stale entry is gone and not merely joined by a new one.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("VANTORELLE_GATEWAY_URL=", 0) == 0; }), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "VANTORELLE_RELAY_TEST_KEEP=kept"), 1);
}

TEST(RuntimeEnvironment, LeavesOutWhatTheHostSetForItselfAndKeepsTheUsersOwn) {
    ::unsetenv("VANTORELLE_RELAY_TEST_OWN");
    ::setenv("VANTORELLE_RELAY_TEST_USERS", "user", 1);
    ASSERT_TRUE(platform::set_own_variable("VANTORELLE_RELAY_TEST_OWN", "1"));
    // Refused because the user already set this variable. It therefore does not count as the
    // host's own, and the entry reaches the runtime with the value "user".
    ASSERT_FALSE(platform::set_own_variable("VANTORELLE_RELAY_TEST_USERS", "1"));
    auto env = runtime_environment("https://api.example");
    ::unsetenv("VANTORELLE_RELAY_TEST_OWN");
    ::unsetenv("VANTORELLE_RELAY_TEST_USERS");
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("VANTORELLE_RELAY_TEST_OWN="); }), 0);
    EXPECT_EQ(std::count(env.begin(), env.end(), "VANTORELLE_RELAY_TEST_USERS=user"), 1);
}

TEST(RuntimeEnvironment, HandsOverTheHostsFolderForTheUsersMcpFileInPlaceOfItsOwnValue) {
    ::setenv("VANTORELLE_HOME", "relative/home", 1);
    auto given = runtime_environment("https://api.example", std::filesystem::path("/decided/by/the/host"));
    // Without a folder, the value inherited from the host's environment must go as well. Otherwise
    // the runtime would take "relative/home" for a folder the host had decided on.
    auto none = runtime_environment("https://api.example", std::nullopt);
    ::unsetenv("VANTORELLE_HOME");
    // Collects every entry of that name, so a duplicate fails the comparison just as a wrong value
    // does.
    auto homes = [](const std::vector<std::string>& env) {
        std::vector<std::string> out;
        for (const auto& e : env)
            if (e.rfind("VANTORELLE_HOME=", 0) == 0) out.push_back(e);
        return out;
    };
    EXPECT_EQ(homes(given), std::vector<std::string>{"VANTORELLE_HOME=/decided/by/the/host"});
    EXPECT_TRUE(homes(none).empty());
}

// ---------------------------------------------------------------------------------------------
// The real process

TEST(RuntimeRelay, StartFailuresCarryTheSystemText) {
    TempDir dir;
    fs::path not_a_program = dir.path / "vantorelle-runtime";
    std::ofstream(not_a_program) << "this is no program\n";
    // The execute bit has to be set, or the start would fail with "Permission denied" before the
    // system looked at the file's format.
    fs::permissions(not_a_program, fs::perms::owner_all);
    Page page;
    struct Case {
        fs::path program;
        std::string text;
    };
    // One case for each way exec refuses: a file that is neither a binary nor starts with "#!", a
    // path that does not exist, and a folder, which cannot be executed even with its x bits set.
    const std::vector<Case> cases = {
        {not_a_program, "could not start the local runtime: Exec format error"},
        {dir.path / "missing", "could not start the local runtime: No such file or directory"},
        {dir.path, "could not start the local runtime: Permission denied"},
    };
    auto before = open_fds();
    for (const auto& c : cases) {
        // Options are built anew for each case because start takes them over by move.
        RuntimeRelayOptions o = options_for(page, "echo");
        o.program = c.program;
        auto started = RuntimeRelay::start(std::move(o));
        ASSERT_FALSE(started.ok()) << c.program;
        EXPECT_EQ(started.error(), c.text);
    }
    // Checked without polling: by the time a failed start returns, it must have closed the pipes
    // it opened.
    EXPECT_EQ(opened_since(before), std::vector<std::string>{});
    // A session that never started sends nothing, not even the exit notice.
    EXPECT_TRUE(page.messages().empty());
}

TEST(RuntimeRelay, LocatorFindsOnlyAnInstalledRuntime) {
    TempDir dir;
    EXPECT_FALSE(runtime_command_in(dir.path).has_value());  // "The local runtime is not installed with this build"
    // The result is compared with the script's full path, so this holds only while fake_runtime
    // names its file the way the locator expects.
    EXPECT_EQ(runtime_command_in(fake_runtime().parent_path()), fake_runtime());
}

TEST(RuntimeRelay, RelaysLinesInOrderAndEndsWithExit) {
    auto fds_before = open_fds();
    // A descriptor the host holds without close-on-exec must not reach the runtime.
    int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 0);
    Page page;
    auto started = RuntimeRelay::start(options_for(page, "echo"));
    ASSERT_TRUE(started.ok()) << started.error();
    auto session = started.value();
    auto ready = page.wait_for(1);
    ASSERT_EQ(ready.size(), 1u);
    json hello = parse_json(ready[0]);
    EXPECT_EQ(hello.at("gateway"), "https://gateway.example");
    pid_t pid = session->pid();
    // The script prints its own $$, so equality shows that the program was executed directly,
    // without a shell or helper process in between.
    EXPECT_EQ(hello.at("pid"), pid);

    // Own process group; only the three pipes (and the script bash reads) are open in it.
    std::string text;
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        text.assign((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    }
    // Skips ") " after the command name, so the first three fields read are the state, the parent
    // and the process group. A group equal to the pid makes the runtime its group's leader, which
    // lets one kill reach its children too.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state, ppid, pgrp;
    fields >> state >> ppid >> pgrp;
    EXPECT_EQ(pgrp, std::to_string(pid));
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        int fd = std::stoi(e.path().filename().string());
        std::error_code gone;
        std::string target = fs::read_symlink(e.path(), gone).string();
        // The script's own descriptors come and go while it runs; one closed since the listing
        // holds nothing of the host.
        if (gone) continue;
        if (fd <= 2) {
            EXPECT_EQ(target.rfind("pipe:", 0), 0u) << fd << " " << target;
            continue;
        }
        // Besides its script, bash keeps pipes of its own at 10 and above while it runs a
        // command substitution; nothing of the host (here /dev/null) may be there.
        if (fd >= 10 && target.rfind("pipe:", 0) == 0) continue;
        // Whatever is left must be the script that bash is reading. The /dev/null opened above
        // without close-on-exec would show up here if it had been inherited.
        EXPECT_EQ(fs::path(target), fake_runtime()) << fd << " " << target;
    }
    ::close(inheritable);

    std::vector<std::string> sent;
    // The script reads with `IFS= read -r` and prints with '%s', so a line comes back byte for
    // byte and can be compared as a string.
    for (int i = 0; i < 200; ++i) sent.push_back(R"({"n":)" + std::to_string(i) + R"(,"t":"echo"})");
    for (const auto& line : sent) ASSERT_EQ(session->push(line), RuntimeRelay::Push::Queued);
    // 201 is the ready line plus the 200 echoes; the comparison below skips the ready line.
    auto got = page.wait_for(201);
    ASSERT_EQ(got.size(), 201u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), sent);

    session->stop();
    EXPECT_TRUE(page.wait_exit());
    ASSERT_TRUE(session->wait_finished(kPatience));
    EXPECT_TRUE(page.exit_last());
    EXPECT_EQ(session->push("{}"), RuntimeRelay::Push::Stopped);
    // No polling is needed: wait_finished returned true, and that happens only after the process
    // has been reaped.
    EXPECT_EQ(process_state(pid), 0) << "reaped, no zombie";
    // Two handles refer to the session, this one and the one inside `started`. Both have to go
    // before the descriptors are compared, hence the Err assigned over the result.
    session.reset();
    started = Err{std::string("released")};
    EXPECT_TRUE(eventually([&] { return opened_since(fds_before).empty(); }));
    // Asks the same as the line before, but on a failure it prints which descriptors were left
    // open.
    EXPECT_EQ(opened_since(fds_before), std::vector<std::string>{});
}

// The script echoes its input once it has made its requests, so the host's replies come back as
// ordinary messages. It starts reading only after it has printed everything, which is why
// host.other and the broken line have fixed places ahead of the replies.
TEST(RuntimeRelay, AnswersTokenRequestsItselfWithTheirIds) {
    Page page;
    std::atomic<int> asked{0};
    auto started = RuntimeRelay::start(options_for(page, "tokens", [&]() -> std::optional<std::string> {
        // Atomic because the token source is called off the session thread.
        ++asked;
        return std::string("tok-1");
    }));
    ASSERT_TRUE(started.ok()) << started.error();
    auto session = started.value();
    // ready, host.other, the broken line, then the four replies echoed back in any order.
    auto got = page.wait_for(7);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[1], R"({"t":"host.other","x":1})");
    EXPECT_EQ(got[2], R"({"t": "host.token-request", broken)");
    std::multiset<std::string> replies(got.begin() + 3, got.end());
    // The id is returned as the JSON value it was: a number, a string with its escape, an object
    // (its keys now sorted), and null where the request had none.
    std::multiset<std::string> expected = {
        R"({"id":7,"t":"host.token","token":"tok-1"})",
        R"({"id":"a\"b","t":"host.token","token":"tok-1"})",
        R"({"id":{"a":[true,null],"z":1},"t":"host.token","token":"tok-1"})",
        R"({"id":null,"t":"host.token","token":"tok-1"})",
    };
    EXPECT_EQ(replies, expected);
    // Four and not five: the broken line is not valid JSON, so it is relayed as it stands and asks
    // for no token.
    EXPECT_EQ(asked.load(), 4);
    for (const auto& m : got) {
        json value = parse_json(m);
        // The is_object test lets the broken line through. It contains the request's name as text,
        // but it is no request.
        EXPECT_FALSE(value.is_object() && value.value("t", "") == "host.token-request") << m;
    }
    session->stop();
    ASSERT_TRUE(session->wait_finished(kPatience));
    EXPECT_TRUE(page.exit_last());
}

// A token source that throws is treated like one that has no token. The runtime still gets a reply
// with its id, so it is not left waiting, and the session goes on.
TEST(RuntimeRelay, SignedOutRuntimeGetsANullToken) {
    Page page;
    auto started = RuntimeRelay::start(options_for(page, "tokens", []() -> std::optional<std::string> {
        throw std::runtime_error("refresh failed");
    }));
    ASSERT_TRUE(started.ok()) << started.error();
    auto got = page.wait_for(7);
    ASSERT_EQ(got.size(), 7u);
    std::multiset<std::string> replies(got.begin() + 3, got.end());
    EXPECT_EQ(replies.count(R"({"id":7,"t":"host.token","token":null})"), 1u);
    EXPECT_EQ(replies.count(R"({"id":null,"t":"host.token","token":null})"), 1u);
    started.value()->stop();
    ASSERT_TRUE(started.value()->wait_finished(kPatience));
}

// The script exits by itself, so the page ends up with five messages: ready, the line of 'a', the
// line of 'c', after, and exit. The line that is too long disappears without ending the output.
TEST(RuntimeRelay, LinesOfSixteenMebibytesPassAndOneByteMoreIsDropped) {
    Page page;
    auto started = RuntimeRelay::start(options_for(page, "big"));
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(page.wait_exit());
    auto got = page.messages();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1].size(), kMaxRuntimeLine);
    EXPECT_EQ(got[1].find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(got[2].size(), kMaxRuntimeLine);  // the 16 MiB + 1 line of 'b' is gone
    // The third line came with CRLF. That it holds nothing but 'c' at exactly 16 MiB shows that
    // the '\r' is removed and does not count towards the limit.
    EXPECT_EQ(got[2].find_first_not_of('c'), std::string::npos);
    EXPECT_EQ(got[3], R"({"t":"after"})");
    EXPECT_TRUE(page.exit_last());
    EXPECT_TRUE(started.value()->wait_finished(kPatience));
}

// The bad line is not passed on, and neither is the valid one after it, which leaves ready, one
// and exit.
TEST(RuntimeRelay, BadUtf8EndsTheOutputWithExit) {
    Page page;
    auto started = RuntimeRelay::start(options_for(page, "badutf8"));
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(page.wait_exit());
    auto got = page.messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], R"({"t":"one"})");
    pid_t pid = started.value()->pid();
    // The script replaced itself with sleep through exec, so the pid is still the same process.
    EXPECT_TRUE(alive(pid));  // only the output ended
    started.value()->stop();
    ASSERT_TRUE(started.value()->wait_finished(kPatience));
    // Asked again after the stop: the notice went out when the output ended, and the end of the
    // process must not send a second one.
    EXPECT_TRUE(page.exit_last());
    EXPECT_EQ(process_state(pid), 0);
}

// The background sleep inherits the script's output pipe and keeps it open for 300 seconds after
// the script is gone. A session that waited only for end of file would not finish in time, so it
// has to act on the exit of the process itself.
TEST(RuntimeRelay, ARuntimeThatExitsIsReapedAndTakesItsGroupAlong) {
    auto fds_before = open_fds();
    Page page;
    auto started = RuntimeRelay::start(options_for(page, "exit"));
    ASSERT_TRUE(started.ok()) << started.error();
    auto session = started.value();
    ASSERT_TRUE(page.wait_exit());
    auto got = page.messages();
    ASSERT_EQ(got.size(), 4u);
    pid_t grandchild = pid_of(got[1]);
    EXPECT_EQ(got[2], R"({"t":"bye"})");
    // Nobody stopped it: the session still ends, reaps its process and sends nothing more.
    ASSERT_TRUE(session->wait_finished(kPatience));
    EXPECT_EQ(process_state(session->pid()), 0);
    EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
    EXPECT_EQ(session->push(R"({"t":"late"})"), RuntimeRelay::Push::Stopped);
    EXPECT_TRUE(page.exit_last());
    session.reset();
    started = Err{std::string("released")};
    EXPECT_TRUE(eventually([&] { return opened_since(fds_before).empty(); }));
    EXPECT_EQ(opened_since(fds_before), std::vector<std::string>{});
}

TEST(RuntimeRelay, StopKillsTheGroupAtOnce) {
    struct Case {
        const char* mode;
        bool grandchild;
    };
    for (const Case& c : {Case{"echo", true}, Case{"stubborn", false}}) {
        Page page;
        auto started = RuntimeRelay::start(options_for(page, c.mode));
        ASSERT_TRUE(started.ok()) << started.error();
        auto session = started.value();
        page.wait_for(1);
        pid_t grandchild = 0;
        if (c.grandchild) {
            // push sends the line as it is. The message policy is applied by send_runtime_message,
            // so plain words that are not JSON reach the script.
            session->push("grandchild");
            auto got = page.wait_for(2);
            ASSERT_EQ(got.size(), 2u) << c.mode;
            grandchild = pid_of(got[1]);
            EXPECT_TRUE(alive(grandchild));
        }
        // The stubborn runtime ignores SIGTERM and sleeps longer than the wait: only a kill ends it in time.
        session->stop();
        ASSERT_TRUE(session->wait_finished(kPatience)) << c.mode;
        EXPECT_TRUE(page.exit_last()) << c.mode;
        EXPECT_EQ(process_state(session->pid()), 0) << c.mode;
        if (grandchild) {
            // The runtime is reaped by the session, but the grandchild is not the host's child, so
            // its end can only be polled for.
            EXPECT_TRUE(eventually([&] { return !alive(grandchild); })) << c.mode;
        }
    }
}

TEST(RuntimeRelay, DroppingTheLastHandleStopsTheProcess) {
    Page page;
    // Kept outside the block because no handle is left afterwards to ask for it, or to call
    // wait_finished on.
    pid_t pid;
    {
        auto started = RuntimeRelay::start(options_for(page, "stubborn"));
        ASSERT_TRUE(started.ok()) << started.error();
        pid = started.value()->pid();
        page.wait_for(1);
    }
    // The exit notice is the sink's last call, so once it has arrived the Page may go out of
    // scope.
    EXPECT_TRUE(page.wait_exit());
    EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; }));
}

// ---------------------------------------------------------------------------------------------
// Registry and relay with the policy

struct RunFixture : ::testing::Test {
    TempDir dir;
    RunRegistry runs = std::make_shared<RunRegistryState>();
    LocalFolderSet folders = std::make_shared<LocalFolderSetState>();
    RuntimePolicyContext context;
    fs::path linked, library, unlinked;

    void SetUp() override {
        linked = dir.path / "linked";
        library = dir.path / "library";
        unlinked = dir.path / "unlinked";
        // The folders must exist before canonical_path below is dereferenced, since resolving a
        // path that is missing can fail.
        for (auto& p : {linked, library, unlinked}) fs::create_directories(p);
        fs::create_directories(linked / "sub");
        folders->folders.push_back(LocalFolder{*canonical_path(linked), "linked", ApprovalMode::Manual, 0});
        context = RuntimePolicyContext{"https://gateway.example", library, dir.path / "local" / "agent.db"};
    }
    // Returns a handle of its own, so a test can go on asking about a session after the registry
    // has dropped it. For the same reason, the process is not stopped by the registry's release
    // alone while the test holds this. The result is null for an unknown id.
    std::shared_ptr<RuntimeRelay> session(const std::string& id) {
        std::lock_guard lock(runs->lock);
        auto it = runs->runs.find(id);
        return it == runs->runs.end() ? nullptr : std::dynamic_pointer_cast<RuntimeRelay>(it->second);
    }
    // Stops a run and waits until its session thread is done with the test's page and flags.
    void stop_and_wait(const std::string& id) {
        // Fetched before the stop, because stopping takes the id out of the registry and there
        // would be nothing left to wait on.
        auto relay = session(id);
        ASSERT_TRUE(relay) << id;
        stop_local_run(runs, id);
        ASSERT_TRUE(relay->wait_finished(kPatience)) << id;
    }
    std::uint64_t last_used() {
        std::lock_guard lock(folders->lock);
        return folders->folders.at(0).last_used_at;
    }
};

TEST_F(RunFixture, ASessionWhosePageIsGoneEndsWhenItsRuntimeIdlesOrEnds) {
    // The two ways an orphaned session may end: "echo" answers the news with host.idle and keeps
    // running until it is stopped, while "leave" exits by itself.
    for (const char* mode : {"echo", "leave"}) {
        SCOPED_TRACE(mode);
        Page page;
        std::atomic<bool> page_alive{true};
        RuntimeRelayOptions o = options_for(page, mode);
        o.page_alive = [&page_alive] { return page_alive.load(); };
        ASSERT_TRUE(start_and_register(runs, "p", std::move(o)).ok());
        auto relay = session("p");
        page.wait_for(1);
        // Gives the session time to ask for its page while the page is still there, so that ending
        // too early would show up here.
        std::this_thread::sleep_for(700ms);
        EXPECT_NE(session("p"), nullptr) << "a session with its page is kept";
        page_alive = false;
        EXPECT_TRUE(page.wait_exit());
        EXPECT_TRUE(eventually([&] { return session("p") == nullptr; })) << "the orphaned session stayed registered";
        ASSERT_TRUE(relay->wait_finished(kPatience));
        EXPECT_EQ(process_state(relay->pid()), 0);
        // Neither the host's own message nor the runtime's host.idle may show up on the page's
        // side.
        for (const std::string& m : page.messages()) EXPECT_EQ(m.find("host."), std::string::npos) << m;
    }
}

TEST_F(RunFixture, ReopeningAnIdStopsTheFirstSession) {
    Page first, second, raced;
    ASSERT_TRUE(start_and_register(runs, "A", options_for(first, "echo")).ok());
    auto a1 = session("A");
    first.wait_for(1);
    // The open path: stop what is registered under the id, then start and register.
    stop_local_run(runs, "A");
    ASSERT_TRUE(start_and_register(runs, "A", options_for(second, "echo")).ok());
    EXPECT_TRUE(first.wait_exit());
    ASSERT_TRUE(a1->wait_finished(kPatience));
    EXPECT_EQ(process_state(a1->pid()), 0);
    // An open that registers over a session without stopping it first (a race) stops it too.
    auto a2 = session("A");
    ASSERT_TRUE(start_and_register(runs, "A", options_for(raced, "echo")).ok());
    EXPECT_TRUE(second.wait_exit());
    ASSERT_TRUE(a2->wait_finished(kPatience));
    {
        std::lock_guard lock(runs->lock);
        // The third session took the second one's place under the id; it was not added beside it.
        EXPECT_EQ(runs->runs.size(), 1u);
    }
    raced.wait_for(1);
    // The replacement must stop the old session and not the one that has just been registered.
    EXPECT_FALSE(raced.exit_last());
    stop_and_wait("A");
    EXPECT_TRUE(raced.wait_exit());
}

TEST_F(RunFixture, SendsTheHostsRewriteAndMarksTheFolderAfterQueuing) {
    Page page;
    ASSERT_TRUE(start_and_register(runs, "s", options_for(page, "echo")).ok());
    page.wait_for(1);
    // The page's line carries fields it has no say in: a token, a platform and a gateway address.
    // The expected echo further down has no auth, the host's platform and gateway in place of the
    // page's, a store path from the context, and sorted keys.
    std::string open = R"({ "t" : "open", "id" : 1, "init" : { "local" : { "cwd" : ")" + (linked / "sub").string() +
                       R"(", "auth" : {"token":"page-secret"}, "platform":"Web", "gatewayUrl":"https://evil" } } })";
    ASSERT_TRUE(send_runtime_message(runs, *folders, context, "s", open).ok());
    auto got = page.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], R"({"id":1,"init":{"local":{"cwd":")" + (linked / "sub").string() +
                          R"(","gatewayUrl":"https://gateway.example","platform":"Desktop","store":{"kind":"sqlite","path":")" +
                          (dir.path / "local" / "agent.db").string() + R"("}}},"t":"open"})");
    // The run opens in linked/sub, yet it is the linked folder above it that gets marked as used.
    EXPECT_GT(last_used(), 0u);

    // A refused line reaches no runtime and marks nothing.
    {
        std::lock_guard lock(folders->lock);
        // Back to 0, so that a mark made by one of the next lines cannot be mistaken for the one
        // just checked.
        folders->folders[0].last_used_at = 0;
    }
    auto refused = send_runtime_message(runs, *folders, context, "s",
                                        R"({"t":"open","init":{"local":{"cwd":")" + unlinked.string() + R"("}}})");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "choose this folder in Vantorelle before running in it");
    // The library folder is accepted for an open and marks nothing.
    ASSERT_TRUE(send_runtime_message(runs, *folders, context, "s",
                                     R"({"t":"open","init":{"local":{"cwd":")" + library.string() + R"("}}})")
                    .ok());
    EXPECT_EQ(last_used(), 0u);
    ASSERT_TRUE(send_runtime_message(runs, *folders, context, "s", R"({"z":2,"t":"subscribe","a":1})").ok());
    // Four messages: ready, the first open, the library open and subscribe. The refused open would
    // have come before these last two, so its absence shows that it was not sent.
    got = page.wait_for(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[2].find(R"("cwd":")" + library.string()), std::string::npos);
    EXPECT_EQ(got[3], R"({"a":1,"t":"subscribe","z":2})");

    // Unknown ids fail, after the policy: a line it refuses is answered with its reason.
    auto missing = send_runtime_message(runs, *folders, context, "other", R"({"t":"subscribe"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "the local runtime is not running");
    auto unlinked_open = send_runtime_message(runs, *folders, context, "other",
                                              R"({"t":"open","init":{"local":{"cwd":")" + unlinked.string() + R"("}}})");
    ASSERT_FALSE(unlinked_open.ok());
    EXPECT_EQ(unlinked_open.error(), "choose this folder in Vantorelle before running in it");
    auto host_type = send_runtime_message(runs, *folders, context, "other", R"({"t":"host.token"})");
    ASSERT_FALSE(host_type.ok());
    EXPECT_EQ(host_type.error(), "host messages come from the app only");
    // A queue that cannot take the line marks nothing.
    auto thread = R"({"t":"call","method":"createThread","args":[{"workspace":{"cwd":")" + linked.string() + R"("}}]})";
    ASSERT_TRUE(send_runtime_message(runs, *folders, context, "s", thread).ok());
    EXPECT_GT(last_used(), 0u);
    {
        std::lock_guard lock(folders->lock);
        folders->folders[0].last_used_at = 0;
    }
    auto s = session("s");
    ASSERT_TRUE(s);
    // Pushed past the policy, which would refuse a bare word as "not JSON".
    s->push("quit");
    ASSERT_TRUE(page.wait_exit());
    ASSERT_TRUE(s->wait_finished(kPatience));
    // The runtime exited: sends fail as stopped until the page closes the session.
    auto stopped = send_runtime_message(runs, *folders, context, "s", thread);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "the local runtime stopped");
    EXPECT_EQ(last_used(), 0u);
    stop_local_run(runs, "s");
    auto closed = send_runtime_message(runs, *folders, context, "s", thread);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "the local runtime is not running");
    EXPECT_EQ(last_used(), 0u);
    auto closed_refused = send_runtime_message(runs, *folders, context, "s", "not json");
    ASSERT_FALSE(closed_refused.ok());
    EXPECT_EQ(closed_refused.error(), "not JSON");
    stop_local_run(runs, "s");  // closing an id that is not registered is nothing
}

TEST_F(RunFixture, ThePagesLinesAreCheckedOffTheCallersThreadAndArriveInTheirOrder) {
    Page page;
    ASSERT_TRUE(start_and_register(runs, "o", options_for(page, "echo")).ok());
    page.wait_for(1);
    // A big line first: the small ones after it must not overtake it.
    std::vector<std::string> sent;
    // 256u << 10 is 262144 bytes of 'x'. The keys of these lines are already in sorted order, so
    // the policy's rewrite gives back the same text and the echoes can be compared with `sent`.
    sent.push_back(R"({"p":")" + std::string(256u << 10, 'x') + R"(","t":"big"})");
    for (int i = 0; i < 20; ++i) sent.push_back(R"({"i":)" + std::to_string(i) + R"(,"t":"small"})");
    const auto caller = std::this_thread::get_id();
    std::mutex lock;
    std::vector<std::thread::id> worked_on;
    std::atomic<int> answered{0};
    for (const auto& line : sent) {
        // The callback refers to locals of this test, so the wait below has to see every answer
        // before the test may leave this scope.
        send_runtime_message_in_order(runs, folders, context, "o", line, [&](Result<void, std::string> result) {
            EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
            std::lock_guard guard(lock);
            worked_on.push_back(std::this_thread::get_id());
            // Counted after the id is stored. Once the count reaches the number of lines, every id
            // is in the vector, and the loop below can read it without the lock.
            ++answered;
        });
    }
    ASSERT_TRUE(eventually([&] { return answered == static_cast<int>(sent.size()); }));
    for (const auto& id : worked_on) EXPECT_NE(id, caller);
    auto got = page.wait_for(1 + sent.size());
    ASSERT_EQ(got.size(), 1 + sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[1 + i], sent[i]) << i;
    // An id that is not running is answered at once, the policy's refusal first.
    struct Unregistered {
        std::string line;
        std::string answer;
    };
    const Unregistered unregistered[] = {
        {R"({"t":"subscribe"})", "the local runtime is not running"},
        {"{}", "no message type"},
        {R"({"t":"open","init":{}})", "open without local options"},
    };
    for (const auto& c : unregistered) {
        std::optional<std::string> missing;
        send_runtime_message_in_order(runs, folders, context, "nobody", c.line,
                                      [&](Result<void, std::string> r) { missing = r.ok() ? "ok" : r.error(); });
        // Read without waiting, which requires the callback to have run before the function
        // returned. An answer that had not come would leave the optional empty and fail the
        // comparison.
        EXPECT_EQ(missing, c.answer) << c.line;
    }
    stop_and_wait("o");
}

TEST_F(RunFixture, WhileThePageIsBehindTheRuntimesInputStillFlows) {
    Page page;
    // True before the session starts, so even the ready line has to wait.
    std::atomic<bool> behind{true};
    const fs::path out = dir.path / "recorded.txt";
    RuntimeRelayOptions o = options_for(page, "record");
    o.environment.push_back("FAKE_OUT=" + out.string());
    o.page_behind = [&] { return behind.load(); };
    ASSERT_TRUE(start_and_register(runs, "b", std::move(o)).ok());
    ASSERT_TRUE(send_runtime_message(runs, *folders, context, "b", R"({"t":"subscribe","n":1})").ok());
    auto recorded = [&] {
        // Opened anew on each poll. Until the script has written its first line the file does not
        // exist, and the result is an empty string.
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(eventually([&] { return recorded().find(R"("n":1)") != std::string::npos; }));
    // Its output waited meanwhile, and comes once the page has caught up.
    EXPECT_TRUE(page.messages().empty());
    // The script printed its ready line before it began to read, so when the recorded input
    // appeared that output was already waiting in the pipe. The empty page above was therefore no
    // matter of timing.
    behind = false;
    EXPECT_EQ(page.wait_for(1).size(), 1u);
    stop_and_wait("b");
}

TEST(RuntimeRelay, TokenRepliesDoNotWaitForABusyBlockingPool) {
    // Every thread of the blocking pool is taken (long file work, terminal close waits).
    struct Hold {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        int done = 0;
    };
    // Shared with the tasks so that it stays valid for a task that is still running when the test
    // gives up waiting.
    auto hold = std::make_shared<Hold>();
    constexpr int kTasks = 8;
    for (int i = 0; i < kTasks; ++i)
        framework::AsyncRuntime::instance().spawn_blocking([hold] {
            std::unique_lock guard(hold->lock);
            // Held longer than the test waits for the reply: a reply only after the pool frees is too late.
            hold->changed.wait_for(guard, 2 * kPatience, [&] { return hold->released; });
            ++hold->done;
            hold->changed.notify_all();
        });
    auto page = std::make_shared<Page>();
    auto relay = RuntimeRelay::start(options_for(*page, "tokens", [] { return std::optional<std::string>("tok"); }));
    ASSERT_TRUE(relay.ok()) << relay.error();
    // The outcome is kept and checked at the end, so the pool's threads are freed even when no
    // reply came.
    const bool replied = eventually([&] {
        for (const auto& m : page->messages())
            if (m.find(R"("t":"host.token")") != std::string::npos) return true;
        return false;
    });
    relay.value()->stop();
    ASSERT_TRUE(relay.value()->wait_finished(kPatience));
    std::unique_lock guard(hold->lock);
    hold->released = true;
    hold->changed.notify_all();
    // The wait gives up the lock that the tasks need in order to wake and count themselves, and it
    // keeps them from running on into the next test.
    hold->changed.wait_for(guard, kPatience, [&] { return hold->done == kTasks; });
    EXPECT_TRUE(replied) << "no token reply while the blocking pool was busy";
}

TEST_F(RunFixture, StopLocalActivityEndsEveryRun) {
    auto fds_before = open_fds();
    LocalRuntimeState local;
    // The fixture's own registry, so the test can watch it being emptied; the terminals and
    // watchers are new and empty.
    local.runs = runs;
    local.folders = folders;
    local.terminals = std::make_shared<TerminalRegistryState>();
    local.watchers = std::make_shared<WatcherRegistryState>();
    Page pages[3];
    std::vector<pid_t> pids, grandchildren;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(start_and_register(runs, "run" + std::to_string(i), options_for(pages[i], "echo")).ok());
        pages[i].wait_for(1);
        // This handle ends with the loop's pass, so the registry is the one place that still holds
        // the session. A handle kept here could keep descriptors open and upset the last check.
        auto s = session("run" + std::to_string(i));
        pids.push_back(s->pid());
        s->push("grandchild");
        auto got = pages[i].wait_for(2);
        ASSERT_EQ(got.size(), 2u);
        grandchildren.push_back(pid_of(got[1]));
    }
    stop_local_activity(local);
    {
        std::lock_guard lock(runs->lock);
        // The registry is empty as soon as the call returns, while the processes may take a little
        // longer to end and are polled for below.
        EXPECT_TRUE(runs->runs.empty());
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pages[i].wait_exit());
        EXPECT_TRUE(eventually([&] { return process_state(pids[i]) == 0; }));
        EXPECT_TRUE(eventually([&] { return !alive(grandchildren[i]); }));
    }
    EXPECT_TRUE(eventually([&] { return opened_since(fds_before).empty(); })) << ::testing::PrintToString(opened_since(fds_before));
}

}  // namespace
}  // namespace vantorelle
