// The local agent runtime end to end: the real host relay (relay + message policy) runs the
// runtime executable against the dev service's scripted model gateway with a token from the real
// identity provider. One task reads README.md, asks to edit it, edits it, runs `cat README.md`;
// after a restart on the same store the transcript holds every step.
#include "app/sign_in.h"
#include "auth/auth_service.h"
#include "dev_service.h"
#include "shared_credential_store.h"
#include "folders/folders.h"
#include "agent_relay/message_policy.h"
#include "base/path.h"
#include "agent_relay/run_registry.h"
#include "agent_relay/runtime_relay.h"
#include "platform/credential_store.h"
#include "auth/token_store.h"
#include "base/patience.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevService;
using test_support::kPatience;

// The trailing newline matters: the edited file is expected to be this text, then the mark, then a
// newline. The scripted edit also uses the whole text as its old_string, so a change here must
// match the service's script.
constexpr const char* kReadme = "# Demo\n\nA small project.\n";
constexpr const char* kEditMark = "Edited by the scripted model.";

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The page's end of a session: every line the relay hands over, parsed. The sink keeps the page
// alive, as the session thread may still be delivering the exit notice when a test ends.
struct PageSink : std::enable_shared_from_this<PageSink> {
    // Guards `lines`, which the relay's thread appends to while the test thread searches it.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<json> lines;

    // shared_from_this needs the page to be owned by a shared pointer already, and throws
    // otherwise. That is why the tests create pages with make_shared and never on the stack.
    RuntimeMessageSink bind() {
        return [self = shared_from_this()](std::string line) {
            json value = parse_json(line);
            std::lock_guard g(self->lock);
            // A line that is not JSON is kept under the type "unparsed" instead of being dropped.
            // It is then an ordinary object that the searches can pass over.
            self->lines.push_back(value.is_discarded() ? json{{"t", "unparsed"}, {"text", line}} : std::move(value));
            self->changed.notify_all();
        };
    }
    // The first line (from `from` on) that `pred` accepts, or null after the time limit.
    template <class Pred>
    json wait_for(Pred pred, std::chrono::milliseconds limit = kPatience, std::size_t from = 0) {
        // The predicate is tried before the first sleep, so a line that arrived before the call is
        // found too. It runs with the lock held and must not call page methods that take the lock.
        // The match is returned as a copy, since a later append can move the elements of `lines`.
        std::unique_lock g(lock);
        json found;
        changed.wait_for(g, limit, [&] {
            for (std::size_t i = from; i < lines.size(); ++i)
                if (pred(lines[i])) {
                    found = lines[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    // Accepts an error as well as a result, so a refused call shows up at once and not as a
    // timeout. The search starts at the first line, so an id used twice on one page would give the
    // old answer again.
    json answer(int id) {
        return wait_for([id](const json& m) {
            return m.value("id", json()) == json(id) && m.is_object() &&
                   (m.value("t", "") == "result" || m.value("t", "") == "error");
        });
    }
    // A snapshot of what has arrived so far, in order of arrival. It does not wait, so wait for
    // the subscription's end first when the full list is needed.
    std::vector<json> events(int id) {
        std::lock_guard g(lock);
        std::vector<json> out;
        for (const json& m : lines)
            if (m.value("t", "") == "event" && m.value("id", json()) == json(id)) out.push_back(m["event"]);
        return out;
    }
    bool saw_exit() {
        return !wait_for([](const json& m) { return m.value("t", "") == "exit"; }).is_null();
    }
};

using testing::SharedStore;

// Holds what outlives a single runtime process: the folders, the policy context, the signed-in
// user and the registry in which the run is known as "e2e". A test can therefore stop the runtime
// and start another on the same state.
class RuntimeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dev.post("reset", "{}");
        // The process id and the test's name keep parallel runs and other tests out of this
        // directory. Leftovers of an earlier process with the same id are removed next.
        dir = fs::temp_directory_path() / ("vantorelle-rt-e2e-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        work = dir / "work";
        fs::create_directories(work);
        fs::create_directories(dir / "library");
        fs::create_directories(dir / "auth");
        std::ofstream(work / "README.md", std::ios::binary) << kReadme;
        // Made canonical before it is used as the allowed folder, the thread's cwd and the
        // expected value, so that all of them are the same path even where the temporary directory
        // is a symbolic link.
        work = *canonical_path(work);
        folders->folders.push_back(LocalFolder{work, "work", ApprovalMode::Manual, 0});
        origin = gateway_origin(dev.info["apiBaseUrl"].get<std::string>());
        // The database path stays the same for the whole test, which is what lets a second runtime
        // find the first one's threads.
        context = RuntimePolicyContext{origin, dir / "library", dir / "local" / "agent.db"};
        fs::create_directories(dir / "local");
        sign_in();
    }
    void TearDown() override {
        // The runtime is stopped before its directory, which holds its database, is removed.
        stop_local_run(runs, "e2e");
        dev.post("reset", "{}");
        fs::remove_all(dir);
    }

    // A signed-in user through the real identity provider (curl plays the browser).
    void sign_in() {
        // An in-memory store, so signing in leaves the credentials of the machine's user alone.
        keyring = std::shared_ptr<platform::CredentialStore>(platform::make_memory_credential_store("com.merrowfeld.vantorelle"));
        AuthServiceOptions o;
        o.environment = Environment::Staging;
        o.identity_url = dev.info["identityUrl"].get<std::string>();
        o.oauth = {"vantorelle-desktop", dev.info["scope"].get<std::string>()};
        HttpClientSettings s = auth_client_settings();
        s.total_timeout = kPatience;  // a guard against a hang
        o.http_client = HttpClient::build(s).value();
        o.allow_loopback_http = true;
        auto tokens = std::make_unique<TokenStore>(dir / "auth", "staging", std::make_unique<SharedStore>(keyring));
        std::string jar = (dir / "jar").string();
        // Following redirects takes curl through the whole sign-in, and the cookie jar carries the
        // session from one request to the next. The page bodies are of no use and are dropped.
        std::string browser = "curl -s -L -o /dev/null -c " + jar + " -b " + jar;
        // The browser command is captured by value because the service keeps the function after
        // sign_in has returned.
        auth = std::make_shared<AuthService>(
            std::move(o), std::move(tokens), [browser](const std::string& url) { return run_browser_command(browser, url); },
            [](const AuthState&) {});
        ASSERT_EQ(auth->sign_in().status, AuthState::Status::SignedIn);
    }

    // Starts the runtime through the relay, as local_runtime_open does, and waits for "ready".
    void start(PageSink& page) {
        RuntimeRelayOptions options;
        options.program = VANTORELLE_RUNTIME_PATH;
        options.environment = runtime_environment(origin);
        options.on_message = page.bind();
        // The relay's token function holds the service weakly, so a running relay does not keep it
        // alive. Once the service is gone the function gives no token.
        std::weak_ptr<AuthService> weak = auth;
        options.token = [weak]() -> std::optional<std::string> {
            auto service = weak.lock();
            if (!service) return std::nullopt;
            // Asked anew at each call, so a sign-out or a renewed token takes effect without a
            // restart of the runtime.
            return service->valid_access_token();
        };
        auto started = start_and_register(runs, "e2e", std::move(options));
        ASSERT_TRUE(started.ok()) << started.error();
        json ready = page.wait_for([](const json& m) { return m.value("t", "") == "ready"; });
        ASSERT_EQ(ready.value("protocol", 0), 1) << ready.dump();
    }
    // Sends one line the way local_runtime_send does: through the message policy.
    void send(const json& message) {
        // Success here means only that the line was accepted for sending. The runtime's own answer
        // arrives later through the page.
        auto sent = send_runtime_message(runs, *folders, context, "e2e", message.dump());
        ASSERT_TRUE(sent.ok()) << sent.error() << " for " << message.dump();
    }
    // Sends a request and waits for the answer with the same id, so each call on a page needs an
    // id of its own. A failed call marks the test as failed but does not stop it, and gives null
    // when the answer has no value.
    json call(PageSink& page, int id, const std::string& method, json args) {
        send(json{{"t", "call"}, {"id", id}, {"handle", handle}, {"method", method}, {"args", std::move(args)}});
        json answer = page.answer(id);
        EXPECT_EQ(answer.value("t", ""), "result") << method << ": " << answer.dump();
        return answer.value("value", json());
    }
    // Must follow start and come before the first call, since it stores the handle that call and
    // subscribe send. It uses id 1, so later requests on the page begin at 2.
    void open(PageSink& page) {
        // The page's own gateway and store are replaced by the host's.
        send(json{{"t", "open"},
                  {"id", 1},
                  {"init", {{"local", {{"cwd", work.string()}, {"gatewayUrl", "http://127.0.0.1:9"}}}, {"mcpServers", json::object()}}}});
        json answer = page.answer(1);
        ASSERT_EQ(answer.value("t", ""), "result") << answer.dump();
        handle = answer["value"]["handle"].get<std::string>();
    }
    // Starts a runtime and one task in a new thread of the work folder, with startRun's arguments as
    // the page's library sends them ({input, options: {model: {id}, hitl?}}); the run is followed
    // from its start as the subscription 4.
    void begin_task(PageSink& page, const std::string& text, const json& hitl, std::string& thread, std::string& run) {
        // A fatal assertion inside a helper returns only from that helper. This wrapper makes the
        // failure end begin_task too, and the tests wrap begin_task in the same way.
        ASSERT_NO_FATAL_FAILURE(start(page));
        ASSERT_NO_FATAL_FAILURE(open(page));
        json created = call(page, 2, "createThread", json::array({{{"workspace", {{"cwd", work.string()}}}}}));
        thread = created.value("id", "");
        // rfind with position 0 tests for a prefix: "local-5" gives 0, while "my-local-5" gives
        // npos.
        ASSERT_EQ(thread.rfind("local-", 0), 0u) << created.dump();
        json options = {{"model", {{"id", "gpt-test"}}}};
        // Null leaves the option out altogether, so the runtime's default approval rule applies.
        if (!hitl.is_null()) options["hitl"] = hitl;
        json started = call(page, 3, "startRun", json::array({thread, {{"input", text}, {"options", options}}}));
        run = started.value("id", "");
        ASSERT_FALSE(run.empty()) << started.dump();
        // With -1 no event counts as seen, so those that occurred between startRun's answer and
        // this line are delivered as well.
        send(json{{"t", "subscribe"}, {"id", 4}, {"handle", handle}, {"run", {{"id", run}, {"threadId", thread}}}, {"from", -1}});
    }
    json gateway_requests() { return dev.get_json("gateway/requests")["requests"]; }
    // Subscribes as `id` after the last event the subscription `after` delivered.
    void subscribe_after(PageSink& page, int id, int after, const std::string& thread, const std::string& run) {
        // Call this after the subscription `after` has ended, or its later events would be
        // delivered twice. If its last event has seq 12, the new subscription asks for what
        // follows 12.
        std::vector<json> seen = page.events(after);
        int64_t from = seen.empty() ? 0 : seen.back().value("seq", int64_t{0});
        send(json{{"t", "subscribe"}, {"id", id}, {"handle", handle}, {"run", {{"id", run}, {"threadId", thread}}}, {"from", from}});
    }

    DevService& dev = DevService::get();
    fs::path dir, work;
    std::string origin, handle;
    RunRegistry runs = std::make_shared<RunRegistryState>();
    LocalFolderSet folders = std::make_shared<LocalFolderSetState>();
    RuntimePolicyContext context;
    std::shared_ptr<platform::CredentialStore> keyring;
    // The fixture is the lasting owner; the relay's token function has only a weak pointer to it.
    std::shared_ptr<AuthService> auth;
};

// The `nth` input.requested event of the subscription `id` (0 is the first), or null after the limit.
json pending_approval(PageSink& page, int id, std::size_t nth, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock g(page.lock);
    json found;
    page.changed.wait_for(g, limit, [&] {
        std::size_t seen = 0;
        for (const json& m : page.lines) {
            if (m.value("t", "") != "event" || m.value("id", json()) != json(id)) continue;
            const json& data = m["event"]["params"]["data"];
            if (data.value("event", "") != "input.requested") continue;
            // Compares before it counts: with nth 1 the first match sees 0 and is passed over, the
            // second sees 1 and is taken.
            if (seen++ == nth) {
                found = data;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Waits for the `end` of the subscription `id`; an approval ends a subscription too.
bool stream_ended(PageSink& page, int id) {
    return !page.wait_for([id](const json& m) { return m.value("t", "") == "end" && m.value("id", json()) == json(id); })
                .is_null();
}

TEST_F(RuntimeEndToEnd, AScriptedTaskReadsAsksEditsRunsAndSurvivesARestart) {
    // Declared outside the block because the second runtime looks up the same thread and run.
    std::string thread, run;
    {
        auto page_owner = std::make_shared<PageSink>();
        PageSink& page = *page_owner;
        // The SCRIPT: mark in the prompt picks the scripted conversation; the gateway's record
        // below names the same script.
        ASSERT_NO_FATAL_FAILURE(begin_task(page, "Add a line to the readme. SCRIPT:edit-readme", nullptr, thread, run));

        // Without an hitl option the runtime asks before the edit and before the command.
        json first = pending_approval(page, 4, 0);
        ASSERT_FALSE(first.is_null()) << "no approval asked for";
        EXPECT_EQ(first["interruptType"], "hitl_approval");
        EXPECT_EQ(first["payload"]["toolName"], "edit_file");
        EXPECT_EQ(first["payload"]["input"]["path"], "README.md");
        // Read while the run waits for the answer, so a write made too early would show here.
        EXPECT_EQ(read_text(work / "README.md"), kReadme) << "edited before the approval";
        // The end is awaited before the answer is sent, so the events of subscription 4 are
        // complete when the next subscription takes its starting point from them.
        ASSERT_TRUE(stream_ended(page, 4)) << "the approval did not end the stream";
        call(page, 5, "respond", json::array({thread, run, {{"decision", "approve"}, {"interruptId", first["interruptId"]}}}));
        subscribe_after(page, 7, 4, thread, run);

        // The count starts afresh for each subscription id, so the run's second approval is number
        // 0 of subscription 7.
        json second = pending_approval(page, 7, 0);
        ASSERT_FALSE(second.is_null()) << "no approval asked for the command";
        EXPECT_EQ(second["payload"]["toolName"], "run_command");
        EXPECT_EQ(second["payload"]["input"]["command"], "cat README.md");
        // The command's approval comes after the approved edit was carried out, so the file must
        // already hold the new line.
        EXPECT_EQ(read_text(work / "README.md"), std::string(kReadme) + kEditMark + "\n");
        ASSERT_TRUE(stream_ended(page, 7));
        call(page, 6, "respond", json::array({thread, run, {{"decision", "approve"}, {"interruptId", second["interruptId"]}}}));
        subscribe_after(page, 8, 7, thread, run);

        ASSERT_TRUE(stream_ended(page, 8)) << "the run's stream did not end";
        std::vector<json> events = page.events(4);
        // Joined in the order 4, 7, 8, the three subscriptions give the run's events from start to
        // end, and the last one must be its completion.
        for (int id : {7, 8})
            for (const json& e : page.events(id)) events.push_back(e);
        ASSERT_FALSE(events.empty());
        const json& last = events.back()["params"]["data"];
        EXPECT_EQ(last.value("event", ""), "completed") << last.dump();
        // The command's output streamed back as it ran.
        std::string output;
        // The deltas are joined before the search, as the mark may be split between two of them.
        for (const json& e : events)
            if (e["params"]["data"].value("event", "") == "tool-output-delta") output += e["params"]["data"].value("delta", "");
        EXPECT_NE(output.find(kEditMark), std::string::npos) << output;

        // The gateway saw four turns of the script, each with the user's bearer token (else it
        // would have refused them) and each after the results of the turn before.
        json requests = gateway_requests();
        ASSERT_EQ(requests.size(), 4u) << requests.dump();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i]["script"], "edit-readme");
            EXPECT_EQ(requests[i]["step"], i);
            EXPECT_EQ(requests[i]["model"], "gpt-test");
            EXPECT_TRUE(requests[i]["stream"].get<bool>());
        }
        // The fourth request follows the command, so its last message is the command's result on
        // its way back to the model.
        const json& final_messages = requests[3]["messages"];
        ASSERT_TRUE(final_messages.is_array());
        EXPECT_EQ(final_messages.back()["role"], "tool");
        EXPECT_NE(final_messages.back()["content"].get<std::string>().find(kEditMark), std::string::npos);

        // The first process must be gone before the second starts, as both use the key "e2e" and
        // the same database.
        stop_local_run(runs, "e2e");
        EXPECT_TRUE(page.saw_exit());
    }

    // A new runtime process on the same store.
    auto page_owner = std::make_shared<PageSink>();
    // A fresh page has no old lines, so the ids can start from 1 again without matching answers
    // from the first process.
    PageSink& page = *page_owner;
    start(page);
    // start returns early when one of its assertions fails, but this test would carry on, so the
    // failure is checked by hand.
    ASSERT_FALSE(HasFatalFailure());
    open(page);
    ASSERT_FALSE(HasFatalFailure());
    json got_run = call(page, 2, "getRun", json::array({thread, run}));
    EXPECT_EQ(got_run.value("status", ""), "completed") << got_run.dump();
    json got_thread = call(page, 3, "getThread", json::array({thread}));
    EXPECT_EQ(got_thread.value("status", ""), "idle") << got_thread.dump();
    EXPECT_EQ(got_thread["workspace"]["cwd"], work.string());

    json transcript = call(page, 4, "getTranscript", json::array({thread}));
    const json& messages = transcript["messages"];
    ASSERT_TRUE(messages.is_array()) << transcript.dump();
    // One human message, three pairs of a tool call and its result, and the closing answer: 1 + 3
    // * 2 + 1 = 8.
    ASSERT_EQ(messages.size(), 8u) << transcript.dump(2);
    auto role = [&](std::size_t i) { return messages[i].value("role", ""); };
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i]["run_id"], run);

    EXPECT_EQ(role(0), "human");
    EXPECT_EQ(messages[0]["content"], "Add a line to the readme. SCRIPT:edit-readme");

    const char* tools[] = {"read_file", "edit_file", "run_command"};
    for (std::size_t step = 0; step < 3; ++step) {
        // Step 0 is messages 1 and 2, step 1 is 3 and 4, step 2 is 5 and 6. Message 7 is left for
        // the closing answer.
        const json& ai = messages[1 + 2 * step];
        const json& result = messages[2 + 2 * step];
        EXPECT_EQ(ai.value("role", ""), "ai");
        ASSERT_TRUE(ai.contains("tool_calls")) << ai.dump();
        ASSERT_EQ(ai["tool_calls"].size(), 1u);
        EXPECT_EQ(ai["tool_calls"][0]["name"], tools[step]);
        EXPECT_EQ(result.value("role", ""), "tool");
        // The id ties a result to the call it answers, so a result stored under the wrong call
        // would fail here even if the order looked right.
        EXPECT_EQ(result["tool_call_id"], ai["tool_calls"][0]["id"]);
        EXPECT_EQ(result["name"], tools[step]);
        EXPECT_EQ(result["status"], "success") << result.dump();
    }
    EXPECT_EQ(messages[1]["tool_calls"][0]["args"], json({{"path", "README.md"}}));
    EXPECT_EQ(messages[2]["content"], kReadme);
    EXPECT_EQ(messages[3]["tool_calls"][0]["args"],
              json({{"path", "README.md"}, {"old_string", kReadme}, {"new_string", std::string(kReadme) + kEditMark + "\n"}}));
    EXPECT_EQ(messages[5]["tool_calls"][0]["args"], json({{"command", "cat README.md"}}));
    EXPECT_NE(messages[6]["content"].get<std::string>().find(kEditMark), std::string::npos) << messages[6].dump();
    EXPECT_EQ(role(7), "ai");
    // The closing answer asks for no tool, which is why no further turn follows it.
    EXPECT_FALSE(messages[7].contains("tool_calls"));
    EXPECT_NE(messages[7]["content"].get<std::string>().find("now ends with the line"), std::string::npos)
        << messages[7].dump();

    // The file stays as the run left it.
    EXPECT_EQ(read_text(work / "README.md"), std::string(kReadme) + kEditMark + "\n");
}

TEST_F(RuntimeEndToEnd, ADeclinedEditLeavesTheFileAndSaysSo) {
    auto page_owner = std::make_shared<PageSink>();
    PageSink& page = *page_owner;
    std::string thread, run;
    // Only the edit asks; the command runs without asking.
    ASSERT_NO_FATAL_FAILURE(begin_task(page, "SCRIPT:edit-readme", {{"ask", {"edit_file"}}}, thread, run));
    json asked = pending_approval(page, 4, 0);
    ASSERT_FALSE(asked.is_null());
    EXPECT_EQ(asked["payload"]["toolName"], "edit_file");
    ASSERT_TRUE(stream_ended(page, 4));
    call(page, 5, "respond", json::array({thread, run, {{"decision", "reject"}, {"interruptId", asked["interruptId"]}}}));
    subscribe_after(page, 7, 4, thread, run);
    // With only the edit asking, no second approval can end this subscription early, so this end
    // is that of the run itself.
    ASSERT_TRUE(stream_ended(page, 7));
    EXPECT_EQ(read_text(work / "README.md"), kReadme);

    json transcript = call(page, 6, "getTranscript", json::array({thread}));
    const json& messages = transcript["messages"];
    // A declined edit still leaves a tool message, with the status "error", and the script goes on
    // to the command and the closing answer. The count is therefore 8, as for an approved edit.
    ASSERT_EQ(messages.size(), 8u) << transcript.dump(2);
    EXPECT_EQ(messages[4]["name"], "edit_file");
    EXPECT_EQ(messages[4]["status"], "error");
    EXPECT_NE(messages[7]["content"].get<std::string>().find("declined"), std::string::npos) << messages[7].dump();
}

TEST_F(RuntimeEndToEnd, AGatewayWithoutTheUsersTokenFailsTheRunAsSignedOut) {
    // Done before the runtime starts, so its token function finds the user signed out from the
    // first request on.
    auth->sign_out_after_rejection(auth->stored_access().value().access_token);
    auto page_owner = std::make_shared<PageSink>();
    PageSink& page = *page_owner;
    std::string thread, run;
    // Starting the run still succeeds without a token. The failure belongs to the run and shows
    // only in its status.
    ASSERT_NO_FATAL_FAILURE(begin_task(page, "SCRIPT:hello", nullptr, thread, run));
    json end = page.wait_for([](const json& m) { return m.value("t", "") == "end" && m.value("id", json()) == json(4); });
    ASSERT_FALSE(end.is_null());
    // Asked after the stream's end, when the run has stopped changing, so the status read is the
    // final one.
    json got = call(page, 5, "getRun", json::array({thread, run}));
    EXPECT_EQ(got.value("status", ""), "failed") << got.dump();
    EXPECT_TRUE(gateway_requests().empty());
}

}  // namespace
}  // namespace vantorelle
