// The sign-in commands. The attempt can wait minutes for the browser, so it and sign-out run on
// threads of their own rather than on the runtime's few threads.

#include "app/app_state.h"
#include "platform/crash_handler.h"
#include "app/commands/registry.h"
#include "app/main_window.h"
#include "auth/auth_service.h"
#include "framework/application.h"
#include "framework/main_thread.h"

#include <thread>

namespace vantorelle::commands {

namespace {

void auth_state(Invocation& call) { call.responder.resolve(current_auth_service(app_state())->snapshot().to_json()); }

void auth_sign_in(Invocation& call) {
    std::thread([responder = std::move(call.responder)]() mutable {
        platform::prepare_thread_for_crashes();
        AuthState outcome = current_auth_service(app_state())->sign_in();
        if (outcome.status == AuthState::Status::SignedIn)
            framework::MainThread::post([] { show_main_window(framework::Application::instance()); });
        responder.resolve(outcome.to_json());
    }).detach();
}

void auth_sign_out(Invocation& call) {
    std::thread([responder = std::move(call.responder)]() mutable {
        platform::prepare_thread_for_crashes();
        AppState& state = app_state();
        stop_local_activity(state.local);
        current_auth_service(state)->sign_out();
        responder.resolve(json(nullptr));
    }).detach();
}

}  // namespace

void register_auth_commands(CommandRegistry& registry) {
    registry.add("auth_state", auth_state);
    registry.add("auth_sign_in", auth_sign_in);
    registry.add("auth_sign_out", auth_sign_out);
}

}  // namespace vantorelle::commands
