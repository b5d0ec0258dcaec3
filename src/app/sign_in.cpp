/*
 * Assembles the AuthService from its token store, its way of opening the sign-in address and its
 * listener for state changes. An end-to-end script in the overrides switches the credentials to a
 * memory store and, unless a browser command is given, the browser to a plain request. State
 * changes are posted to the main thread and emitted there as an event. The status script gives a
 * page the same status without an event.
 */
#include "app/sign_in.h"
#include "platform/crash_handler.h"

#include "app/app_state.h"
#include "base/text.h"
#include "framework/application.h"
#include "framework/main_thread.h"
#include "framework/opener.h"
#include "platform/credential_store.h"

#include "platform/process.h"

#include <cstring>
#include <thread>

namespace vantorelle {

// dump_json supplies the quotes and escaping, so the status lands in the script as a string
// literal.
std::string sign_in_status_script(const AuthState& state) {
    return "Object.defineProperty(window, '__VANTORELLE_SIGN_IN__', { value: " + dump_json(state.to_json()["status"]) +
           ", configurable: false, writable: false });";
}

Result<void, std::string> run_browser_command(const std::string& command, const std::string& url) {
    std::vector<std::string> words = split_at_white_space(command);
    if (words.empty()) return Err{std::string("VANTORELLE_E2E_BROWSER is empty")};
    // Added after the split, so an address holding a space still arrives as one argument.
    words.push_back(url);
    platform::SpawnOptions options;
    options.argv = std::move(words);
    options.stdin_stream = platform::ChildStream::inherit();
    auto child = platform::spawn_process(options);
    if (!child) return Err{std::string(std::strerror(child.error().code))};
    platform::reap_in_background(child->pid);
    // Success means only that the process started; its exit code is not reported.
    return {};
}

std::shared_ptr<AuthService> build_auth_service(const std::filesystem::path& data_dir, const std::string& credential_service,
                                                Config config, OAuthClientSettings oauth, HttpClient client,
                                                const BuildOverrides& overrides) {
    const bool test_mode = overrides.e2e_script.has_value();
    auto credentials = test_mode ? platform::make_memory_credential_store(credential_service)
                                 : platform::make_secret_service_credential_store(credential_service);
    const Environment environment = config.environment;
    auto tokens = std::make_unique<TokenStore>(data_dir, std::string(environment_name(environment)), std::move(credentials));

    // The callback owns copies of what it needs, since it outlives this function and its
    // references. A given browser command wins over test mode.
    OpenUrlCallback open_url = [browser = overrides.e2e_browser, test_mode](const std::string& url) -> Result<void, std::string> {
        if (browser) return run_browser_command(*browser, url);
        if (test_mode) {
            // End-to-end runs follow the sign-in address with a plain GET instead of a browser.
            std::thread([url] {
                platform::prepare_thread_for_crashes();
                HttpClientSettings settings;
                settings.follow_redirects = true;
                auto fetcher = HttpClient::build(settings);
                if (fetcher) (void)fetcher->request(url, {});
            }).detach();
            // Reports success before the request has been made; its outcome is dropped.
            return {};
        }
        return framework::Opener().open_url(url);
    };
    AuthStateListener on_state = [environment](const AuthState& state) {
        // A service of an environment that is no longer current stays silent.
        if (app_state_registered() && current_config(app_state()).environment != environment) return;
        // Built before posting, because `state` is a reference that may be gone when the task
        // runs.
        ordered_json payload = state.to_json();
        framework::MainThread::post([payload] {
            if (framework::Application::exists()) framework::Application::instance().emit(kEventAuthChanged, payload);
        });
    };

    AuthServiceOptions options;
    options.environment = environment;
    options.identity_url = config.identity_url;
    options.oauth = std::move(oauth);
    options.http_client = std::move(client);
    options.allow_loopback_http = build_overrides_enabled();
    return std::make_shared<AuthService>(std::move(options), std::move(tokens), std::move(open_url), std::move(on_state));
}

}  // namespace vantorelle
