#pragma once
// Our thin webview application framework: one GTK main loop, windows holding a WebKit web view
// that shows the embedded interface, the command bridge with its capability checks, events to
// every web view, and the run-loop callbacks the host installs.

#include "framework/crash_reloads.h"
#include "framework/context.h"
#include "framework/ipc.h"
#include "framework/menu.h"
#include "base/result.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

namespace vantorelle::framework {

class Application;
class WebViewIpc;
class WindowMenu;
class WindowStateStore;

enum class NavigationDecision { Allow, Refuse };

enum class WindowEvent { Focused, Unfocused, CloseRequested, Destroyed };

struct Rgba {
    unsigned char r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
    std::string label;
    std::string path = "/";  // page path on the embedded origin
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    Rgba background;
    std::vector<std::string> init_scripts;  // top frame, document start, every load, in order
    // Made again at the start of every load, injected after `init_scripts`: what the page should
    // know of the host's state as its document begins.
    std::function<std::vector<std::string>()> load_scripts;
    std::function<NavigationDecision(const std::string& url)> on_navigation;
    std::function<void(const std::string& url)> on_new_window;
};

class Window {
public:
    const std::string& label() const { return m_label; }
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* web_view() const { return m_view; }

    void set_event_handler(std::function<void(WindowEvent)> handler) { m_on_event = std::move(handler); }
    // Runs a step with the native web view (always possible on this platform).
    Result<void, std::string> with_webview(const std::function<void(WebKitWebView*)>& step);

    void unminimize();
    void show();
    void set_focus();
    void request_attention(bool on);
    bool is_focused() const;

    ~Window();

private:
    friend class Application;
    Window() = default;
    std::string m_label;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::shared_ptr<WebViewIpc> m_ipc;
    WindowOptions m_options;
    std::function<void(WindowEvent)> m_on_event;
    std::unique_ptr<WindowMenu> m_menu;
    bool m_destroying = false;
    CrashReloads m_crash_reloads;
};

enum class RunEvent { Ready, ExitRequested, Exit };

// Handles one call; returns false when the command is not one of the host's.
using InvokeHandler = std::function<bool(Invocation&)>;

class Application {
public:
    explicit Application(Context context);
    ~Application();

    static Application& instance();  // the one application of the process
    static bool exists();

    const Context& context() const { return m_context; }
    // The web context every window shares (null until built).
    WebKitWebContext* web_context() const { return m_web_context; }

    void set_invoke_handler(InvokeHandler handler) { m_invoke = std::move(handler); }
    void set_setup(std::function<Result<void, std::string>(Application&)> setup) { m_setup = std::move(setup); }
    void set_run_event_handler(std::function<void(Application&, RunEvent)> handler) { m_on_run_event = std::move(handler); }
    void set_window_state_store(std::shared_ptr<WindowStateStore> store) { m_window_state = std::move(store); }
    // The largest raw body a command accepts; longer bodies are not buffered (the call sees
    // raw_body_too_large). Without it every command may take up to 256 MiB.
    void set_raw_body_limit(std::function<std::optional<std::size_t>(std::string_view command)> limit) {
        m_raw_body_limit = std::move(limit);
    }

    // The menu bar (menu.h): the builder gives the first bar while the application is built
    // (a failure fails the build); set_menu replaces the bar of every window; the handler gets
    // the id of each own item that is clicked, on the main thread.
    void set_menu_builder(std::function<Result<MenuBar, std::string>(Application&)> builder) { m_menu_builder = std::move(builder); }
    void set_menu_event_handler(std::function<void(Application&, const std::string& id)> handler) { m_on_menu = std::move(handler); }
    void set_menu(MenuBar bar);  // main thread
    const std::optional<MenuBar>& menu() const { return m_menu; }

    // The framework's own clean-up before the process hands over to another program (an
    // update's restart): saves the windows' state. The exit event does not run.
    void before_exit();

    // Builds the application (GTK, the web context and its schemes). Errors are returned.
    Result<void, std::string> build();
    // Runs the event loop; returns the exit code once the loop has ended.
    int run();
    // Ends the event loop (the exit event runs) with the given code. Once an end is under way a
    // later call changes nothing, except that a failure code replaces a normal end's 0.
    void exit(int code);

    Result<Window*, std::string> create_window(WindowOptions options);
    Window* window(std::string_view label);
    // Destroys at once (no close request).
    void destroy_window(std::string_view label);

    // Sends an event to every web view's listeners of that name.
    void emit(std::string_view event, const ordered_json& payload);

    // Dark or light for all windows; nullopt follows the system.
    void set_theme(std::optional<std::string> theme);

private:
    void handle_ipc_request(WebKitURISchemeRequest* request);
    void handle_ipc_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply);
    void handle_asset_request(WebKitURISchemeRequest* request);
    // The capability table's word on a command from a window: a known command needs a grant.
    bool is_refused(const Window& window, std::string_view command) const;
    // A call that passed every check goes to the framework's own commands or the host's handler.
    void dispatch(Invocation& call);
    bool handle_framework_command(Invocation& call);
    // Logs, a little after a page has loaded, whether its web process extension opened.
    void check_web_extension(const std::shared_ptr<WebViewIpc>& ipc);
    void on_window_destroyed(Window* window);
    void install_menu(Window& window);
    static void ipc_scheme_cb(WebKitURISchemeRequest* request, void* self);
    static void asset_scheme_cb(WebKitURISchemeRequest* request, void* self);
    static int ipc_message_cb(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                              void* self);

    Context m_context;
    InvokeHandler m_invoke;
    std::function<Result<void, std::string>(Application&)> m_setup;
    std::function<void(Application&, RunEvent)> m_on_run_event;
    std::shared_ptr<WindowStateStore> m_window_state;
    std::function<std::optional<std::size_t>(std::string_view)> m_raw_body_limit;
    std::function<Result<MenuBar, std::string>(Application&)> m_menu_builder;
    std::function<void(Application&, const std::string&)> m_on_menu;
    std::optional<MenuBar> m_menu;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;
    WebKitWebContext* m_web_context = nullptr;
    bool m_web_extension = false;  // the web context was pointed at the extension
    int m_exit_code = 0;
    bool m_built = false;
    bool m_exiting = false;
};

}  // namespace vantorelle::framework
