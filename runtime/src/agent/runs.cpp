#include "agent/runs.h"

#include <fmt/format.h>

#include <cstdio>

#include "store/clock.h"
#include "tools/command_runner.h"

namespace vantorelle::runtime {

namespace {

void log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

std::string error_category(const RtError& e) { return e.code == "internal_error" ? "internal" : "agent"; }

// The first line of the text, at most 80 bytes, cut at a character boundary.
std::string title_from(const std::string& text) {
    std::string title = text.substr(0, text.find('\n'));
    if (title.size() <= 80) return title;
    size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
    return title.substr(0, cut) + "…";
}

}  // namespace

Runs::Runs(Hub& hub, TokenBroker& tokens, RuntimeOptions options, ProcessIdentity self)
    : m_hub(hub), m_tokens(tokens), m_options(std::move(options)), m_self(std::move(self)) {}

Runs::~Runs() { shutdown(); }

RtResult<std::unique_ptr<Model>> Runs::model_for(const RunPlace& place, const ModelChoice& choice,
                                                 const std::shared_ptr<RunControl>& control) {
    if (choice.id == "scripted") {
        if (m_options.test_models) return make_scripted_model();
        return Err{configuration_error("The model \"scripted\" is offered only to tests")};
    }
    if (place.gateway_url.empty())
        return Err{configuration_error("No model gateway is configured (VANTORELLE_GATEWAY_URL)")};
    // Tokens from the host, the last one reused until a 401 asks for a fresh one.
    auto cached = std::make_shared<std::optional<std::string>>();
    std::weak_ptr<RunControl> weak = control;
    TokenSource tokens = [this, cached, weak](bool fresh) -> RtResult<std::optional<std::string>> {
        if (*cached && !fresh) return *cached;
        auto c = weak.lock();
        if (!c) return Err{network_error("The run has ended", false)};
        auto token = TRY(m_tokens.request(c->cancelled));
        *cached = token;
        return token;
    };
    return make_gateway_model(place.gateway_url, choice.id, std::move(tokens));
}

RtResult<RunRow> Runs::start(const RunPlace& place, const ThreadRow& thread, const RunRequest& request) {
    auto control = std::make_shared<RunControl>();
    std::unique_ptr<Model> model = TRY(model_for(place, request.model, control));
    Store& store = *place.store;
    auto started = store.start_run(thread.id, request.model.id, request.to_json(), m_self, request.idempotency_key);
    if (!started) return Err{agent_busy(started.error())};
    if (started->existing) return started->run;
    if (thread.title.empty()) store.update_thread(thread.id, title_from(request.text), std::nullopt, std::nullopt);
    RunRow run = started->run;
    m_hub.run_changed(store, run);
    std::lock_guard lock(m_mutex);
    ActiveRun& active = m_runs[run.id];
    active.control = control;
    active.store = &store;
    Store* store_ptr = &store;
    active.thread = std::thread([this, store_ptr, run, thread, control, m = std::move(model)]() mutable {
        try {
            run_agent(*store_ptr, run, thread, std::move(m), *this, control);
        } catch (const std::exception& e) {
            log(fmt::format("run {} failed: {}", run.id, e.what()));
            try {
                finish(run, RunStatus::Failed, internal_error(e.what()));
            } catch (const std::exception&) {
            }
        }
        std::lock_guard done(m_mutex);
        m_finished.insert(run.id);
    });
    return run;
}

std::shared_ptr<RunControl> Runs::control_of(const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    auto it = m_runs.find(run_id);
    if (it == m_runs.end() || m_finished.count(run_id)) return nullptr;
    return it->second.control;
}

RtResult<void> Runs::respond(const RunRow& run, const json& decision, const std::optional<std::string>& interrupt_id) {
    auto control = control_of(run.id);
    if (!control) return Err{invalid_input("The run is not waiting for an answer", "runId")};
    {
        std::lock_guard lock(control->mutex);
        if (control->pending_interrupt.empty() || control->decision)
            return Err{invalid_input("The run is not waiting for an answer", "runId")};
        if (interrupt_id && *interrupt_id != control->pending_interrupt)
            return Err{invalid_input("This approval was already answered", "interruptId")};
        control->decision = decision;
    }
    control->cv.notify_all();
    return {};
}

RtResult<void> Runs::cancel(Store&, const RunRow& run) {
    if (auto control = control_of(run.id)) {
        control->cancel(false);
        return {};
    }
    if (is_active(run.status)) return Err{configuration_error("This run belongs to another local runtime process")};
    return {};
}

Store* Runs::store_of(const std::string& run_id) {
    std::lock_guard lock(m_mutex);
    auto it = m_runs.find(run_id);
    return it == m_runs.end() ? nullptr : it->second.store;
}

void Runs::emit(const RunRow& run, const std::string& method, json data) {
    Store* store = store_of(run.id);
    if (!store) return;
    json params = {{"namespace", json::array()}, {"data", std::move(data)}, {"timestamp", now_ms()}};
    int64_t seq = store->append_event(run.id, method, params);
    m_hub.run_event(*store, run.id, seq, method, params);
}

void Runs::set_status(const RunRow& run, RunStatus status) {
    Store* store = store_of(run.id);
    if (!store) return;
    store->set_run_status(run.id, status);
    if (auto fresh = store->run(run.id)) m_hub.run_changed(*store, *fresh);
}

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
    json params = {{"namespace", json::array()}, {"data", data}, {"timestamp", now_ms()}};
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
        for (auto& [id, run] : m_runs) run.control->cancel(true);
    }
    kill_all_commands();
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, run] : m_runs)
            if (run.thread.joinable()) threads.push_back(std::move(run.thread));
    }
    for (auto& t : threads) t.join();
    std::lock_guard lock(m_mutex);
    m_runs.clear();
    m_finished.clear();
}

void Runs::abandon(const std::vector<Store*>& stores) {
    kill_all_commands();
    ProcessIdentity self = m_self;
    for (Store* store : stores) {
        try {
            store->recover([&](int64_t pid, const std::string& start) {
                if (pid == self.pid && start == self.start) return false;
                return ProcessIdentity::alive(pid, start);
            });
        } catch (const std::exception& e) {
            log(e.what());
        }
    }
}

}  // namespace vantorelle::runtime
