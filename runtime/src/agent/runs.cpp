/*
 * Carries agent runs from request to end, each on a thread of its own. start and respond prepare
 * the model, write the run to the store and call launch, whose thread calls run_agent with a
 * pointer back to this object. emit, set_status, park and finish write to the store first and tell
 * the hub second. m_mutex guards m_runs and m_finished: an ended run's id goes into m_finished,
 * and its thread is joined later by launch, reap or shutdown. Those joins happen without the lock,
 * because an ending thread needs it.
 */
#include "agent/runs.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/base64.h"
#include "platform/crash_handler.h"
#include "protocol/records.h"
#include "store/clock.h"
#include "tools/command_runner.h"

namespace vantorelle::runtime {

namespace {

// An event line must fit the relay with room for its envelope.
constexpr size_t kMaxEventData = 4u * 1024u * 1024u;
constexpr size_t kMaxImage = 10u * 1024u * 1024u;

void log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

std::string error_category(const RtError& e) { return e.code == "internal_error" ? "internal" : "agent"; }

// The first line of the text, at most 80 bytes, cut at a character boundary.
std::string title_from(const std::string& text) {
    std::string title = text.substr(0, text.find('\n'));
    if (title.size() <= 80) return title;
    // The ellipsis comes on top of the 80 bytes and takes three in UTF-8, so a shortened title can
    // reach 83.
    return utf8_prefix(title, 80) + "…";
}

struct DataUrl {
    std::string mime;
    std::string bytes;
};

// "data:image/png;base64,...": the type and the decoded bytes.
RtResult<DataUrl> parse_data_url(const std::string& url) {
    auto bad = [] { return Err{invalid_input("images must be base64 data:image/ URLs", "images")}; };
    size_t comma = url.find(',');
    if (url.rfind("data:", 0) != 0 || comma == std::string::npos) return bad();
    // The 5 skips "data:". For "data:image/png;base64,AAAA" the comma is at 21 and head is
    // "image/png;base64".
    std::string head = url.substr(5, comma - 5);
    const std::string suffix = ";base64";
    // The size test comes first so that the subtraction can't wrap around, and it also refuses a
    // head with no type before the suffix.
    if (head.size() <= suffix.size() || head.compare(head.size() - suffix.size(), suffix.size(), suffix) != 0)
        return bad();
    std::string mime = head.substr(0, head.find(';'));
    if (mime.rfind("image/", 0) != 0) return bad();
    // Four base64 characters carry three bytes, so the size is estimated before memory is spent on
    // decoding: 16,000,000 characters count as 12,000,000 bytes, over the limit of 10,485,760.
    if ((url.size() - comma - 1) / 4 * 3 > kMaxImage)
        return Err{invalid_input(fmt::format("An image is larger than {} MiB", kMaxImage >> 20), "images")};
    auto bytes = base64_decode(std::string_view(url).substr(comma + 1));
    if (!bytes) return bad();
    return DataUrl{mime, std::move(*bytes)};
}

}  // namespace

Runs::Runs(Hub& hub, TokenBroker& tokens, BackgroundTasks& tasks, RuntimeOptions options, ProcessIdentity self)
    : m_hub(hub), m_tokens(tokens), m_tasks(tasks), m_options(std::move(options)), m_self(std::move(self)) {}

// The run threads use this object, so they must be joined before its members go. Destroying a
// std::thread that is still joinable would end the process.
Runs::~Runs() { shutdown(); }

RtResult<std::unique_ptr<Model>> Runs::model_for(const RunPlace& place, const ModelChoice& choice,
                                                 std::shared_ptr<RunControl> control) {
    if (choice.id == "scripted") {
        if (m_options.test_models) return make_scripted_model();
        return Err{configuration_error("The model \"scripted\" is offered only to tests")};
    }
    if (place.gateway_url.empty())
        return Err{configuration_error("No model gateway is configured (VANTORELLE_GATEWAY_URL)")};
    // Tokens from the host, the last one reused until a 401 asks for a fresh one.
    auto cached = std::make_shared<std::optional<std::string>>();
    // The token source holds the control weakly, so it doesn't keep an ended run's control alive.
    // Once the control is gone, a request for a new token fails.
    std::weak_ptr<RunControl> weak = control;
    TokenSource tokens = [this, cached, weak](bool fresh) -> RtResult<std::optional<std::string>> {
        // The cache is shared by copies of this function. An answer without a token leaves it
        // empty, so the next call asks the host again.
        if (*cached && !fresh) return *cached;
        auto c = weak.lock();
        if (!c) return Err{network_error("The run has ended", false)};
        auto token = TRY(m_tokens.request(c->cancelled));
        *cached = token;
        return token;
    };
    GatewayOptions gateway;
    gateway.effort = choice.effort;
    if (choice.metadata.is_object() && choice.metadata.contains("maxTokens") && choice.metadata["maxTokens"].is_number_integer())
        gateway.max_tokens = choice.metadata["maxTokens"].get<int64_t>();
    return make_gateway_model(place.gateway_url, choice.id, std::move(tokens), gateway);
}

// Starts a new run, or gives back the existing one that the store finds for the idempotency key.
// The model is made first, so a configuration error leaves nothing behind in the store.
RtResult<RunRow> Runs::start(const RunPlace& place, const ThreadRow& thread, RunRequest request) {
    auto control = std::make_shared<RunControl>();
    std::unique_ptr<Model> model = TRY(model_for(place, request.model, control));
    Store& store = *place.store;
    // The images of the request become attachments of the message, like uploaded ones.
    std::vector<std::string> image_ids;
    std::vector<DataUrl> images;
    // All images are decoded before the first is stored, so a bad one later in the list leaves no
    // attachments behind.
    for (const std::string& url : request.images) images.push_back(TRY(parse_data_url(url)));
    for (size_t i = 0; i < images.size(); ++i) {
        std::string ext = images[i].mime.substr(6);
        json record = store.add_attachment(thread.id, fmt::format("image-{}.{}", i + 1, ext), images[i].mime,
                                           images[i].bytes);
        image_ids.push_back(record["id"]);
    }
    request.attachment_ids.insert(request.attachment_ids.end(), image_ids.begin(), image_ids.end());
    auto started = store.start_run(thread.id, request.model.id, request.to_json(), m_self, request.idempotency_key);
    if (!started || started->existing) {
        // No new run was made, so the attachments stored for it just above would belong to
        // nothing. Those uploaded earlier by the page are left alone.
        for (const std::string& id : image_ids) store.delete_attachment(thread.id, id);
        if (!started) return Err{agent_busy(started.error())};
        return started->run;
    }
    if (thread.title.empty()) {
        if (auto titled = store.update_thread(thread.id, title_from(request.text), std::nullopt, std::nullopt))
            m_hub.thread_changed(store, *titled);
    }
    m_hub.run_changed(store, started->run);
    launch(store, started->run, thread, std::move(model), std::move(control), std::nullopt);
    return started->run;
}

RtResult<void> Runs::respond(const RunPlace& place, const ThreadRow& thread, const RunRow& run,
                             const Decision& decision, const std::optional<std::string>& interrupt_id) {
    if (run.status != RunStatus::Interrupted) return Err{conflict("The run is not waiting for an answer")};
    std::string waiting = run.pending.is_object() ? run.pending.value("interruptId", "") : "";
    // Without an interrupt id from the caller, the answer goes to whatever the run is waiting for.
    if (interrupt_id && !waiting.empty() && *interrupt_id != waiting)
        return Err{conflict("This approval was already answered")};
    auto control = std::make_shared<RunControl>();
    Store& store = *place.store;
    json input = store.run_input(run.id);
    RunRequest request = RunRequest::from_stored(input, run.model);
    // Made before the claim: if this fails, the run is still parked and can be answered again.
    std::unique_ptr<Model> model = TRY(model_for(place, request.model, control));
    // Claimed in one transaction: of two answers (from two processes) only one resumes the run.
    auto parked = store.claim_parked_run(run.id, interrupt_id.value_or(waiting), m_self);
    if (!parked) return Err{conflict("The run is not waiting for an answer")};
    Resume resume;
    resume.interrupt_id = parked->pending.is_object() ? parked->pending.value("interruptId", "") : "";
    resume.tool_call_id = parked->pending.is_object() ? parked->pending.value("toolCallId", "") : "";
    resume.decision = decision;
    // The claimed row still carries the pending record read above, so the copy for the hub and the
    // new thread is brought to the running state by hand.
    RunRow running = *parked;
    running.input = std::move(input);
    running.status = RunStatus::Running;
    running.owner = m_self;
    running.pending = nullptr;
    m_hub.run_changed(store, running);
    launch(store, running, thread, std::move(model), std::move(control), std::move(resume));
    return {};
}

void Runs::cancel(Store& store, const RunRow& run) {
    // A parked run belongs to no thread, even while the thread that parked it is still ending (its
    // control would take the cancel and drop it), so the store decides first.
    auto current = store.run(run.id);
    if (current && current->status == RunStatus::Interrupted) {
        json params = params_of({{"event", to_text(RunStatus::Cancelled)}, {"runId", run.id}});
        // No sequence number means nothing was cancelled here, for example because an answer
        // claimed the run after the read above. The cancel then goes on to the control or the
        // store.
        if (auto seq = store.cancel_parked_run(run.id, StoredEvent{0, "lifecycle", params})) {
            m_hub.run_event(store, run.id, *seq, "lifecycle", params);
            if (auto fresh = store.run(run.id)) m_hub.run_changed(store, *fresh);
            return;
        }
    }
    if (auto control = control_of(run.id)) return control->cancel(false);
    // Owned by another process (or resumed there meanwhile): it cancels the run when it sees this.
    if (auto fresh = store.run(run.id); fresh && is_active(fresh->status)) store.request_cancel(run.id);
}

void Runs::launch(Store& store, const RunRow& run, const ThreadRow& thread, std::unique_ptr<Model> model,
                  std::shared_ptr<RunControl> control, std::optional<Resume> resume) {
    // A resumed run's earlier thread may still be finishing its last steps after parking it.
    std::thread earlier;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_runs.find(run.id);
        if (it != m_runs.end()) {
            earlier = std::move(it->second.thread);
            m_runs.erase(it);
        }
    }
    // Joined without the lock, which the earlier thread needs for its last steps; holding it here
    // would leave both waiting forever.
    if (earlier.joinable()) earlier.join();
    m_hub.hold(store);
    // Held until the thread object is in place: a store_of call from the new thread waits for it
    // and then finds a complete entry.
    std::lock_guard lock(m_mutex);
    // This must follow the join, because the earlier thread adds the id as it ends. Left in the
    // set, the resumed run would look ended and control_of would give no control for it.
    m_finished.erase(run.id);
    ActiveRun& active = m_runs[run.id];
    active.control = control;
    active.store = &store;
    active.thread_id = run.thread_id;
    RunSetup setup{&store, run, thread, std::move(model), this, control, std::move(resume), &m_tasks, &m_mcp};
    active.thread = std::thread([this, setup = std::move(setup)]() mutable {
        platform::prepare_thread_for_crashes();
        Store& store = *setup.store;
        // Copied because setup is moved into run_agent, while the code after that call still needs
        // the run.
        RunRow run = setup.run;
        try {
            run_agent(std::move(setup));
        } catch (const std::exception& e) {
            log(fmt::format("run {} failed: {}", run.id, e.what()));
            // finish writes to the store and can throw too. An exception leaving the thread
            // function would end the whole process.
            try {
                finish(run, RunStatus::Failed, internal_error(e.what()));
            } catch (const std::exception&) {
            }
        }
        m_hub.release(store);
        std::function<void()> on_idle;
        {
            std::lock_guard done(m_mutex);
            m_finished.insert(run.id);
            if (m_finished.size() == m_runs.size()) on_idle = m_on_idle;
        }
        if (on_idle) on_idle();
    });
}

size_t Runs::active() const {
    std::lock_guard lock(m_mutex);
    return m_runs.size() - m_finished.size();
}

// The function is called on the thread of a run that has just ended, without the lock. It must not
// call reap or shutdown, which would make that thread join itself.
void Runs::set_on_idle(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_on_idle = std::move(fn);
}

void Runs::on_remote_change(Store& store) {
    // Collected under the lock and checked after it, so store reads don't hold up other runs. The
    // shared pointers keep the controls alive if a run is reaped meanwhile.
    std::vector<std::pair<std::string, std::shared_ptr<RunControl>>> owned;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, run] : m_runs)
            if (run.store == &store && !m_finished.count(id)) owned.emplace_back(id, run.control);
    }
    for (auto& [id, control] : owned)
        if (auto row = store.run(id); row && row->cancel_requested) control->cancel(false);
}

void Runs::announce_task(Store& store, const TaskRow& task) {
    RunRow target;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, run] : m_runs) {
            if (run.store != &store || run.thread_id != task.thread_id || m_finished.count(id)) continue;
            // The first active run of the thread is taken, and the task's own run replaces it if
            // found. With r1 and r2 active and a task of r2, r1 is picked first and r2 wins.
            if (target.id.empty() || id == task.run_id) target.id = id;
        }
    }
    if (target.id.empty()) return;
    target.thread_id = task.thread_id;
    emit(target, "custom", {{"event", "background.task"}, {"payload", {{"task", task_event_record(task)}}}});
}

// Gives null for an ended run even while its entry remains, so cancel turns to the store instead.
std::shared_ptr<RunControl> Runs::control_of(const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    auto it = m_runs.find(run_id);
    if (it == m_runs.end() || m_finished.count(run_id)) return nullptr;
    return it->second.control;
}

// Still answers for an ended run until its entry is removed. After that it gives null, and the
// methods that report on a run do nothing.
Store* Runs::store_of(const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    auto it = m_runs.find(run_id);
    return it == m_runs.end() ? nullptr : it->second.store;
}

json Runs::params_of(json data) const {
    // Only the data is shrunk; the namespace and timestamp are added on top of the limit.
    shrink_to_fit(data, kMaxEventData);
    return {{"namespace", json::array()}, {"data", std::move(data)}, {"timestamp", now_ms()}};
}

void Runs::emit(const RunRow& run, const std::string& method, json data) {
    Store* store = store_of(run.id);
    if (!store) return;
    json params = params_of(std::move(data));
    // The store gives the sequence number, so the event has to be stored before the hub can
    // announce it.
    int64_t seq = store->append_event(run.id, method, params);
    m_hub.run_event(*store, run.id, seq, method, params);
}

void Runs::set_status(const RunRow& run, RunStatus status) {
    Store* store = store_of(run.id);
    if (!store) return;
    store->set_run_status(run.id, status);
    if (auto fresh = store->run(run.id)) m_hub.run_changed(*store, *fresh);
}

void Runs::park(const RunRow& run, const json& pending, const json& request) {
    Store* store = store_of(run.id);
    if (!store) return;
    // The zeros are placeholders: park_run returns the real sequence numbers, which are matched to
    // these events by position.
    std::vector<StoredEvent> events = {
        {0, "input", params_of(request)},
        {0, "lifecycle", params_of({{"event", to_text(RunStatus::Interrupted)}, {"runId", run.id}})},
    };
    std::vector<int64_t> seqs = store->park_run(run.id, pending, events);
    for (size_t i = 0; i < seqs.size(); ++i) m_hub.run_event(*store, run.id, seqs[i], events[i].method, events[i].params);
    if (auto fresh = store->run(run.id)) m_hub.run_changed(*store, *fresh);
}

// Ends the run. An error is reported as an event, as a message in the thread and within the
// lifecycle event, which is written last so that it closes the run's events.
void Runs::finish(const RunRow& run, RunStatus status, const std::optional<RtError>& error) {
    Store* store = store_of(run.id);
    if (!store) return;
    if (error) {
        emit(run, "errors",
             {{"event", "run.error"}, {"category", error_category(*error)}, {"message", error->message},
              {"code", error->code}, {"retryable", error->retryable}});
        store->append_message(run.thread_id, run.id,
                              {{"id", "run-error-" + run.id},
                               {"role", "ai"},
                               {"kind", "run_error"},
                               {"content", json::array({{{"type", "error"}, {"message", error->message},
                                                         {"code", error->code}, {"retryable", error->retryable}}})},
                               {"createdAt", now_ms()}});
    }
    json data = {{"event", to_text(status)}, {"runId", run.id}};
    if (error) data["error"] = {{"message", error->message}, {"retryable", error->retryable}};
    json params = params_of(std::move(data));
    // The final event and the status go to the store in one call, before the hub hears of either.
    int64_t seq = store->append_event_with_status(
        run.id, "lifecycle", params, status, error ? std::optional<std::string>(error->message) : std::nullopt,
        error && error->retryable);
    m_hub.run_event(*store, run.id, seq, "lifecycle", params);
    if (auto fresh = store->run(run.id)) m_hub.run_changed(*store, *fresh);
}

void Runs::reap() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(m_mutex);
        for (const std::string& id : m_finished) {
            auto it = m_runs.find(id);
            // launch may already have taken this entry to join its thread itself.
            if (it == m_runs.end()) continue;
            done.push_back(std::move(it->second.thread));
            m_runs.erase(it);
        }
        m_finished.clear();
    }
    for (auto& t : done)
        if (t.joinable()) t.join();
}

void Runs::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // Every run is cancelled before the first join, so they wind down side by side instead of
        // one after another.
        for (auto& [id, run] : m_runs) run.control->cancel(true);
    }
    kill_all_commands();
    {
        std::lock_guard lock(m_mutex);
        // Only the threads are moved out. The entries stay until after the joins, so that store_of
        // still works for the last events of runs that are ending.
        for (auto& [id, run] : m_runs)
            if (run.thread.joinable()) threads.push_back(std::move(run.thread));
    }
    for (auto& t : threads) t.join();
    // No run uses a server any more: every one of them stops now.
    m_mcp.shutdown();
    std::lock_guard lock(m_mutex);
    m_runs.clear();
    m_finished.clear();
}

// Gives up the runs without waiting for their threads: it kills the commands, terminates the
// servers and has each store recover. An exception from one store is logged and the next is still
// handled.
void Runs::abandon(const std::vector<Store*>& stores) {
    kill_all_commands();
    m_mcp.terminate_all();
    ProcessIdentity self = m_self;
    for (Store* store : stores) {
        try {
            store->recover([&](int64_t pid, const std::string& start) {
                // This process reports itself as not alive, so its own runs count as ownerless
                // although it is still running. The start value is compared as well because the
                // system can reuse a pid.
                if (pid == self.pid && start == self.start) return false;
                return ProcessIdentity::alive(pid, start);
            });
        } catch (const std::exception& e) {
            log(e.what());
        }
    }
}

}  // namespace vantorelle::runtime
