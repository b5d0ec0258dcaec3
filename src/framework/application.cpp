/*
 * Runs the desktop process around GTK and WebKit: it serves the page's embedded files, hosts the
 * windows and carries the page's commands to their handlers. build() must come first, since
 * create_window needs the web context it makes; run() then starts the loop and exit() ends it. A
 * command arrives as a script message or a custom scheme request; both paths check the window, the
 * key and the capabilities, fill an Invocation and pass it to dispatch. Windows live in m_windows
 * by label until GTK reports them destroyed.
 */
#include "framework/application.h"

#include "base/exit_now.h"
#include "base/form.h"
#include "framework/args.h"
#include "framework/assets.h"
#include "framework/ipc_bootstrap.h"
#include "framework/ipc_checks.h"
#include "framework/main_thread.h"
#include "framework/menu_gtk.h"
#include "framework/rendering.h"
#include "framework/startup_marks.h"
#include "framework/web_extension_protocol.h"
#include "framework/webview_ipc.h"
#include "framework/window_state.h"
#include "base/log.h"
#include "platform/paths.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace vantorelle::framework {

namespace {

// Every window's icon (the title bar, the task bar, the window switcher): each image of the
// record's default window icon, for the window manager to pick the size it shows.
void set_default_window_icon(const Icon& icon) {
    GList* list = nullptr;
    for (const auto& image : icon.images) {
        // g_bytes_new copies the pixels, so the pixbuf does not depend on the record's image. Each
        // pixel is four bytes: a 32 by 32 image has rows of 128 bytes and needs 4096 in all.
        GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
        list = g_list_append(list, gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                             image.width * 4));
        g_bytes_unref(pixels);
    }
    // With no images the default icon list is left alone. GTK takes its own references to the
    // pixbufs, so ours are dropped right after.
    if (list) gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
}

// Set by the constructor and cleared by the destructor; it does not own the object.
Application* g_application = nullptr;

constexpr const char* kLogTarget = "vantorelle::framework";

// How long after a page has loaded its extension must have opened before the host says it did
// not (the page then takes its bytes over the custom scheme).
constexpr guint kExtensionGraceMs = 3000;

// Points the web context at the framework's web process extension in "web-extensions" beside the
// executable. Without it (or when it fails to load in the web process) the page keeps working over
// the custom scheme alone; either way it is logged.
bool load_web_extension(WebKitWebContext* context) {
    auto dir = platform::executable_dir();
    if (!dir) {
        log_warn(kLogTarget, "no web process extension: {}; bytes travel over the custom scheme", dir.error());
        return false;
    }
    auto folder = *dir / std::string(web_extension::kDirectoryName);
    std::error_code ec;
    // The error_code form makes a failed look count as a missing file instead of throwing.
    if (!std::filesystem::is_regular_file(folder / std::string(web_extension::kLibraryName), ec)) {
        log_warn(kLogTarget, "the web process extension is missing from {}; bytes travel over the custom scheme",
                 folder.string());
        return false;
    }
    webkit_web_context_set_web_extensions_directory(context, folder.c_str());
    // The extension receives the page's origin and the protocol version as a string and an
    // unsigned 32-bit number. Both settings have to be in place before a web process starts, which
    // is why build() calls this before any view exists. The context consumes the floating variant.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(su)", std::string(kEmbeddedOrigin).c_str(), web_extension::kProtocolVersion));
    return true;
}

// A Reject answer carries JSON text, so the message is dumped as a JSON string; that also escapes
// quotes in the command's name.
std::string refusal(std::string_view command) {
    return dump_json(json(fmt::format("Command {} not allowed by ACL", command)));
}

// Bodies beyond this are refused before they are read whole.
constexpr std::size_t kMaxRequestBody = 256ull * 1024 * 1024;

// Gives nullopt when there are no headers or the named one is absent; a header present with an
// empty value gives an empty string. The value is copied, since the pointer belongs to the
// headers.
std::optional<std::string> header(SoupMessageHeaders* headers, const char* name) {
    if (!headers) return std::nullopt;
    const char* value = soup_message_headers_get_one(headers, name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void respond_text(WebKitURISchemeRequest* request, int status, const std::string& text) {
    // The text moves to the heap because WebKit may read the stream after this function has
    // returned. The bytes object owns it and deletes it with its last reference.
    auto* heap = new std::string(text);
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// `read` counts what was taken from the stream, including the chunk that crossed the limit. With
// too_large set, `bytes` is empty and `read` is only a lower bound for the body's length.
struct Body {
    std::string bytes;
    bool too_large = false;
    std::uint64_t read = 0;
};

// Reads the request body up to `limit` bytes; a longer body is not kept.
Result<Body, std::string> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
    Body result;
    std::string& body = result.bytes;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    // A request without a body stream is an empty body, not an error. When there is a stream we
    // own it, so each way out below drops it.
    if (!stream) return result;
    char buffer[64 * 1024];
    for (;;) {
        GError* error = nullptr;
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
        if (n < 0) {
            std::string message = error ? error->message : "read failed";
            if (error) g_error_free(error);
            g_object_unref(stream);
            return Err{"cannot read the request body: " + message};
        }
        if (n == 0) break;
        result.read += static_cast<std::uint64_t>(n);
        // A body of exactly `limit` bytes is kept. With a limit of 100000 and full chunks of
        // 65536, the first is stored and the second would make 131072, so the text is dropped and
        // `read` stays at 131072.
        if (body.size() + static_cast<std::size_t>(n) > limit) {
            g_object_unref(stream);
            result.too_large = true;
            body = std::string();
            return result;
        }
        body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return result;
}

// The window behind the web view takes the web view's colour, so no frame of the theme's own
// (light) window colour shows before the page paints or while the window is resized.
void paint_window_background(GtkWidget* window, Rgba colour) {
    // CSS wants the colours as 0 to 255 but alpha as 0 to 1, so 128 becomes about 0.502. fmt
    // writes a decimal point in every locale; a decimal comma would break the rgba() list.
    const std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {}); background-image: none; }}",
                                        colour.r, colour.g, colour.b, colour.a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* error = nullptr;
    // Added to this window's own style context, so its children and other windows keep the theme.
    if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, &error))
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    else
        log_warn(kLogTarget, "the window's background colour was refused: {}", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    g_object_unref(provider);
}

// Replaces the whole set of scripts, because the bootstrap script holds the key and a script left
// from the load before would hand the page an old one. The order counts: the bootstrap runs first,
// then the fixed scripts, then those of load_scripts.
void install_scripts(WebKitUserContentManager* manager, const std::string& key, const WindowOptions& options) {
    webkit_user_content_manager_remove_all_scripts(manager);
    // Only addresses matching this pattern get the scripts, and with them the key; the null ends
    // the list.
    static const char* const allow[] = {"vantorelle://localhost/*", nullptr};
    auto add = [&](const std::string& source) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    };
    add(ipc_bootstrap_script(key));
    for (const auto& s : options.init_scripts) add(s);
    // Called again on each install, so its scripts can differ from load to load, unlike the stored
    // init_scripts.
    if (options.load_scripts)
        for (const auto& s : options.load_scripts()) add(s);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Window

Result<void, std::string> Window::with_webview(const std::function<void(WebKitWebView*)>& step) {
    // `step` runs at once on the calling thread, and the pointer is lent for that call only.
    // Without a view it is not run.
    if (!m_view) return Err{std::string("the web view is gone")};
    step(m_view);
    return {};
}

void Window::unminimize() {
    if (m_window) gtk_window_deiconify(m_window);
}
void Window::show() {
    if (m_window) gtk_widget_show_all(GTK_WIDGET(m_window));
}
void Window::set_focus() {
    // gtk_window_present also shows a hidden window and brings back a minimised one, so this does
    // more than move the focus.
    if (m_window) gtk_window_present(m_window);
}
void Window::request_attention(bool on) {
    // Only a hint: the window manager decides whether and how to show it.
    if (m_window) gtk_window_set_urgency_hint(m_window, on ? TRUE : FALSE);
}
bool Window::is_focused() const { return m_window && gtk_window_is_active(m_window); }

Window::~Window() = default;

// ---------------------------------------------------------------------------------------------
// Application

Application::Application(Context context) : m_context(std::move(context)) {
    // Checked before the pointer is set, so a second object never takes the place of the first.
    if (g_application) fatal("one Application per process");
    g_application = this;
}

Application::~Application() { g_application = nullptr; }

// Fatal outside the lifetime of the Application; code that may run before or after it has to ask
// exists() first.
Application& Application::instance() {
    if (!g_application) fatal("the application is not built");
    return *g_application;
}

bool Application::exists() { return g_application != nullptr; }

Result<void, std::string> Application::build() {
    // The steps depend on each other: GTK must be up before the icon and the web context, and the
    // schemes must be registered before a view loads from them. gtk_init_check reports a missing
    // display as a result, where gtk_init would end the process.
    MainThread::init();
    if (!gtk_init_check(nullptr, nullptr)) return Err{std::string("cannot open a display")};
    startup::mark("display");
    set_default_window_icon(m_context.default_window_icon);
    m_web_context = webkit_web_context_new();
    g_signal_connect(m_web_context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { startup::mark("web process"); }), nullptr);
    // A memory cache of its own size: with none, every file the page preloads (the font, the
    // chunks a dynamic import names) was served twice, once for the preload and once for its use,
    // and a reload served everything again.
    webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    // Remembered for later: only with the extension set up does a finished page load start the
    // check of whether it opened.
    m_web_extension = load_web_extension(m_web_context);
    // WebKit gets `this` as plain user data with no destroy function, so the Application must
    // outlive the requests it is called for. The std::string is there to end the name with a NUL,
    // which a string_view does not promise.
    webkit_web_context_register_uri_scheme(m_web_context, std::string(kEmbeddedScheme).c_str(),
                                           reinterpret_cast<WebKitURISchemeRequestCallback>(asset_scheme_cb), this, nullptr);
    webkit_web_context_register_uri_scheme(m_web_context, std::string(kIpcScheme).c_str(),
                                           reinterpret_cast<WebKitURISchemeRequestCallback>(ipc_scheme_cb), this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
    // The page lives on one scheme and sends commands to the other. "Secure" keeps these requests
    // from counting as mixed content, and "CORS enabled" lets them cross from one origin to the
    // other.
    for (std::string_view scheme : {kEmbeddedScheme, kIpcScheme}) {
        std::string s(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
    }
    startup::mark("web context");
    // The builder runs while m_built is still false, so it cannot create windows: create_window
    // would return its error.
    if (m_menu_builder) m_menu = TRY(m_menu_builder(*this));
    // Set only after all steps have succeeded; until then create_window returns an error and run()
    // is fatal.
    m_built = true;
    return {};
}

// Stores the bar for windows made later and installs it in the open ones. Windows already on their
// way out are skipped, as their widgets are being taken down.
void Application::set_menu(MenuBar bar) {
    m_menu = std::move(bar);
    for (auto& [label, w] : m_windows)
        if (!w->m_destroying) install_menu(*w);
}

void Application::install_menu(Window& w) {
    // Either half may be missing: no bar has been set yet, or the window has no menu slot.
    // create_window and set_menu both call this, so the bar is installed whichever comes last.
    if (!m_menu || !w.m_menu) return;
    MenuActions actions;
    // m_on_menu is looked up at the time of the click, so a handler set after the menu was
    // installed is still used.
    actions.on_item = [this](const std::string& id) {
        if (m_on_menu) m_on_menu(*this, id);
    };
    actions.quit = [this] { exit(0); };
    w.m_menu->install(*m_menu, actions);
}

void Application::before_exit() {
    if (m_window_state) m_window_state->save();
}

int Application::run() {
    if (!m_built) fatal("Application::run before build");
    // Setup runs once the loop is ready, before any window, menu or command event.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            auto* app = static_cast<Application*>(self);
            // A failed setup leaves through exit_now and not through exit(), so the run-event
            // handler gets no ExitRequested or Exit event for it.
            if (app->m_setup) {
                auto result = app->m_setup(*app);
                if (!result) {
                    std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
                    exit_now(1);
                }
            }
            startup::mark("setup");
            // Sent after setup, so the handler can count on what setup has prepared. The source
            // then removes itself and runs just once.
            if (app->m_on_run_event) app->m_on_run_event(*app, RunEvent::Ready);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    // gtk_main returns after exit() has called gtk_main_quit, so this is the code that exit()
    // stored.
    return m_exit_code;
}

void Application::exit(int code) {
    // A failure is not masked by a normal end asked for a moment earlier.
    if (m_exiting) {
        // The first failure wins: exit(0), then exit(3), then exit(4) ends with 3.
        if (code != 0 && m_exit_code == 0) m_exit_code = code;
        return;
    }
    // Set before the handlers run, so a handler that calls exit() returns above instead of
    // starting the sequence again, and a window destroyed meanwhile does not ask for an exit.
    m_exiting = true;
    m_exit_code = code;
    // Both events go out in turn, and the handler has no result that could stop the exit. They
    // precede begin_shutdown and the end of the loop.
    if (m_on_run_event) m_on_run_event(*this, RunEvent::ExitRequested);
    if (m_on_run_event) m_on_run_event(*this, RunEvent::Exit);
    MainThread::begin_shutdown();
    gtk_main_quit();
}

Window* Application::window(std::string_view label) {
    auto it = m_windows.find(label);
    // A window being destroyed counts as absent although its entry stays in the map until the
    // destroy signal has been handled.
    if (it == m_windows.end() || it->second->m_destroying) return nullptr;
    return it->second.get();
}

void Application::destroy_window(std::string_view label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return;
    Window* w = it->second.get();
    if (w->m_destroying) return;
    // The flag goes up first because gtk_widget_destroy emits "destroy" before it returns.
    // on_window_destroyed reads the flag to tell this from a close by the user, then erases the
    // entry, so `w` must not be used after the call.
    w->m_destroying = true;
    gtk_widget_destroy(GTK_WIDGET(w->m_window));
}

void Application::on_window_destroyed(Window* window) {
    // The channel is detached and the event sent while the Window still exists; erasing the entry
    // below frees it.
    if (window->m_ipc) window->m_ipc->detach();
    if (window->m_on_event) window->m_on_event(WindowEvent::Destroyed);
    // Copied now because `window` is gone once its entry is erased.
    bool programmatic = window->m_destroying;
    auto it = m_windows.find(window->m_label);
    // The pointer is compared as well as the label, so an entry that holds another window under
    // the same label is left alone.
    if (it != m_windows.end() && it->second.get() == window) m_windows.erase(it);
    if (!m_windows.empty() || m_exiting) return;
    // The user closed the last window: nothing is going to replace it, so the application ends at
    // once.
    if (!programmatic) {
        exit(0);
        return;
    }
    // A window destroyed by the host may be rebuilt at once (an environment switch); exit only if
    // none exists once this turn is over.
    MainThread::post([this] {
        // Looks at the map again in a later turn: if the host destroyed "main" and created a new
        // "main" in the same turn, the map holds one window and the process goes on.
        if (m_windows.empty()) exit(0);
    });
}

// The returned pointer is borrowed: m_windows owns the Window and frees it when GTK reports it
// destroyed. Fails before build() and for a label already in use.
Result<Window*, std::string> Application::create_window(WindowOptions options) {
    if (!m_built) return Err{std::string("the application is not built")};
    if (window(options.label)) return Err{fmt::format("a window labelled `{}` already exists", options.label)};

    auto owned = std::unique_ptr<Window>(new Window());
    Window* w = owned.get();
    w->m_label = options.label;

    GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!gtk) return Err{std::string("cannot create a window")};
    w->m_window = GTK_WINDOW(gtk);
    gtk_window_set_title(w->m_window, options.title.c_str());
    gtk_window_set_default_size(w->m_window, options.width, options.height);
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(w->m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Commands come by the message handler (bodies of raw bytes by the custom scheme). WebKit offers
    // the handler to every frame of the main world and does not say which frame posted; the
    // per-load key, injected into the top frame only, is what the handler checks.
    std::string signal = std::string("script-message-with-reply-received::") + kIpcMessageHandler;
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // part after "::" limits the signal to this one handler name.
    g_signal_connect(content, signal.c_str(), G_CALLBACK(ipc_message_cb), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcMessageHandler, nullptr);
    // The context and the content manager can be given only at construction, hence g_object_new
    // with properties instead of setters later.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
                                              "user-content-manager", content, nullptr));
    // The view keeps its own reference, which is why `content` can still be used further down.
    g_object_unref(content);
    w->m_view = WEBKIT_WEB_VIEW(view);
    // GdkRGBA takes 0 to 1 where the options hold 0 to 255, so 255 becomes 1.0 and 51 becomes 0.2.
    GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0, options.background.b / 255.0,
                       options.background.a / 255.0};
    webkit_web_view_set_background_color(w->m_view, &background);
    paint_window_background(GTK_WIDGET(w->m_window), options.background);
    WebKitSettings* settings = webkit_web_view_get_settings(w->m_view);
    // Let window.open reach the new-window handling below instead of the popup blocker; no window
    // is ever created.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    for (const auto& missing : enable_web_features(settings, chosen_rendering().web_features))
        log_warn(kLogTarget, "this WebKit has no feature {}; it draws without it", missing);

    // Shared, because calls and their responders hold the channel too and may outlive the window.
    // `options` is moved away on the next line, so its label is read here and later code uses
    // w->m_options.
    w->m_ipc = std::make_shared<WebViewIpc>(options.label, w->m_view);
    w->m_options = std::move(options);
    // The first key must be in place before the address is loaded at the end of this function.
    install_scripts(content, w->m_ipc->key(), w->m_options);

    // The signal handlers below share one such block. Its pointers own nothing, and it is deleted
    // with the view it is attached to.
    struct Ctx {
        Application* app;
        Window* window;
    };
    auto* ctx = new Ctx{this, w};
    g_object_set_data_full(G_OBJECT(w->m_view), "vantorelle-window", ctx, [](gpointer p) { delete static_cast<Ctx*>(p); });

    // A new page load gets a new key; the scripts carry it.
    g_signal_connect(w->m_view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        if (event == WEBKIT_LOAD_FINISHED) {
            startup::mark("page loaded");
            startup::log_marks();
        }
        if (event == WEBKIT_LOAD_FINISHED && c->app->m_web_extension) {
            c->app->check_web_extension(c->window->m_ipc);
            return;
        }
        if (event != WEBKIT_LOAD_STARTED) return;
        // WebKit reports STARTED before the new document is committed, so scripts that run at
        // document start already carry the new key. begin_load has to come first; the other way
        // round the old key would be installed again.
        c->window->m_ipc->begin_load();
        install_scripts(webkit_web_view_get_user_content_manager(v), c->window->m_ipc->key(), c->window->m_options);
    }), ctx);

    // A web process that ends unasked leaves the window showing its last frame and answering
    // nothing. The page is loaded again in a new one; what it keeps (drafts, the open task) comes
    // back with it.
    g_signal_connect(w->m_view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
                         auto* c = static_cast<Ctx*>(data);
                         // An end the host asked for, or one in a window being destroyed, needs no
                         // reload.
                         if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || c->window->m_destroying) return;
                         const char* what = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
                         // Without this limit a page that brings its process down on each load
                         // would be reloaded for ever. Once it is reached, the window stays as it
                         // is and the log says so.
                         if (!c->window->m_crash_reloads.allow(CrashReloads::Clock::now())) {
                             log_error(kLogTarget, "the page's web process {} in window `{}` again: {} reloads within a minute, not loaded again",
                                       what, c->window->m_label, CrashReloads::kMaxReloads);
                             return;
                         }
                         log_error(kLogTarget, "the page's web process {} in window `{}`; loading the page again", what, c->window->m_label);
                         webkit_web_view_reload(v);
                     }),
                     ctx);

    // The web process extension asks for the deliveries of the page's top frame with the key the
    // page was given; only the current load's key on an embedded page is accepted.
    g_signal_connect(w->m_view, "user-message-received",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitUserMessage* message, gpointer data) -> gboolean {
                         auto* c = static_cast<Ctx*>(data);
                         // FALSE leaves messages with other names to WebKit; g_strcmp0 also copes
                         // with a null name.
                         if (g_strcmp0(webkit_user_message_get_name(message), web_extension::kOpen) != 0) return FALSE;
                         GVariant* params = webkit_user_message_get_parameters(message);
                         bool accepted = false;
                         const char* uri = webkit_web_view_get_uri(v);
                         // The type is checked before unpacking, because g_variant_get requires a
                         // matching format. "&s" borrows the string from the message, so the key
                         // is not freed.
                         if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)")) && c->window->m_ipc &&
                             is_embedded_page_url(uri ? uri : "")) {
                             const char* key = nullptr;
                             g_variant_get(params, "(&s)", &key);
                             accepted = c->window->m_ipc->open_extension(key);
                         }
                         if (!accepted) log_warn(kLogTarget, "the web process extension was refused for window `{}`", c->window->m_label);
                         // A refusal is answered too, with false, so the asking side gets a reply
                         // in either case.
                         webkit_user_message_send_reply(
                             message, webkit_user_message_new(web_extension::kOpen, g_variant_new("(b)", accepted)));
                         return TRUE;
                     }),
                     ctx);

    g_signal_connect(w->m_view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                         auto* c = static_cast<Ctx*>(data);
                         // Other decisions, such as those about a response, are left to WebKit by
                         // returning FALSE.
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                             return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                         WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                         std::string url = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             // The address goes to the host's handler if there is one; the
                             // decision is ignored in any case, so WebKit opens nothing.
                             if (c->window->m_options.on_new_window) c->window->m_options.on_new_window(url);
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         // Without an on_navigation handler navigation goes ahead; with one, only
                         // Allow lets it through. TRUE below tells WebKit that the decision has
                         // been made.
                         bool allow = !c->window->m_options.on_navigation ||
                                      c->window->m_options.on_navigation(url) == NavigationDecision::Allow;
                         if (allow)
                             webkit_policy_decision_use(decision);
                         else
                             webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     ctx);

    // window.open without a new-window decision: hand the address over, open nothing.
    g_signal_connect(w->m_view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
        auto* c = static_cast<Ctx*>(data);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
        if (uri && c->window->m_options.on_new_window) c->window->m_options.on_new_window(uri);
        return nullptr;
    }), ctx);

    g_signal_connect(gtk, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        if (c->window->m_on_event) c->window->m_on_event(WindowEvent::Focused);
        // FALSE lets GTK's own focus handling run after this, which updates the active state that
        // is_focused reads.
        return FALSE;
    }), ctx);
    g_signal_connect(gtk, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        if (c->window->m_on_event) c->window->m_on_event(WindowEvent::Unfocused);
        return FALSE;
    }), ctx);
    // After FALSE GTK destroys the window, which leads to the "destroy" handler below.
    // m_destroying is still false on this path, and on_window_destroyed takes that as a close by
    // the user.
    g_signal_connect(gtk, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* c = static_cast<Ctx*>(data);
        if (c->window->m_on_event) c->window->m_on_event(WindowEvent::CloseRequested);
        return FALSE;  // never vetoed
    }), ctx);
    g_signal_connect(gtk, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        // This can free the Window, so nothing may touch c->window after it.
        c->app->on_window_destroyed(c->window);
    }), ctx);

    // The menu bar above the web view.
    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* menu_slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The menu slot takes only the height it needs; the view, packed with expand and fill, gets
    // the rest.
    gtk_box_pack_start(GTK_BOX(layout), menu_slot, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(layout), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(gtk), layout);
    w->m_menu = std::make_unique<WindowMenu>(w->m_window, menu_slot);
    // Needs the WindowMenu made just above, since install_menu returns early without one.
    install_menu(*w);
    // Restored before the window is shown, so it does not first appear with the default size;
    // tracking starts after that.
    if (m_window_state) {
        m_window_state->restore(w->m_window, w->m_label);
        m_window_state->track(w->m_window, w->m_label);
    }
    // Puts exactly one slash at the join: "index.html" and "/index.html" give the same address,
    // and an empty path gives the origin with "/".
    std::string url = std::string(kEmbeddedOrigin) + (w->m_options.path.starts_with('/') ? "" : "/") + w->m_options.path;
    webkit_web_view_load_uri(w->m_view, url.c_str());
    gtk_widget_show_all(gtk);
    startup::mark("window shown");
    gtk_widget_grab_focus(view);

    // Until now window() and emit() do not find the window. load_uri only starts the load; the
    // page's commands are handled from the loop, after this entry exists, and would be refused
    // without it.
    m_windows[w->m_label] = std::move(owned);
    return w;
}

void Application::check_web_extension(const std::shared_ptr<WebViewIpc>& ipc) {
    // The weak pointer lets the channel go while the timer waits, and the generation ties the
    // check to one page load.
    struct Check {
        std::weak_ptr<WebViewIpc> ipc;
        std::uint64_t generation;
    };
    // Fires once, as each path of the callback removes the source; GLib then calls the last
    // function, which deletes the Check.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kExtensionGraceMs,
        [](gpointer data) -> gboolean {
            auto* check = static_cast<Check*>(data);
            auto ipc = check->ipc.lock();
            // Says nothing when the window is gone or the page was loaded again within the three
            // seconds; that load starts a timer of its own when it finishes.
            if (!ipc || ipc->generation() != check->generation || !ipc->view()) return G_SOURCE_REMOVE;
            const char* uri = webkit_web_view_get_uri(ipc->view());
            if (!is_embedded_page_url(uri ? uri : "")) return G_SOURCE_REMOVE;
            // Shared by all windows, so each of the two messages is logged at most once per
            // process.
            static bool told_open = false, told_missing = false;
            if (ipc->extension_open() && !told_open) {
                told_open = true;
                log_info(kLogTarget, "the web process extension carries the page's bytes");
            } else if (!ipc->extension_open() && !told_missing) {
                told_missing = true;
                log_warn(kLogTarget, "the web process extension did not start in window `{}`; bytes travel over the custom scheme",
                         ipc->label());
            }
            return G_SOURCE_REMOVE;
        },
        new Check{ipc, ipc->generation()}, [](gpointer p) { delete static_cast<Check*>(p); });
}

// Offered to each window that has a channel; the listeners added by "plugin:event|listen" are kept
// there, per window.
void Application::emit(std::string_view event, const ordered_json& payload) {
    for (auto& [label, w] : m_windows)
        if (w->m_ipc) w->m_ipc->emit(event, payload);
}

void Application::set_theme(std::optional<std::string> theme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    static std::optional<gboolean> system_dark;
    // The system's preference is read on the first call only, before this function writes the same
    // property; later reads would return our own choice. On a light system "dark" followed by no
    // theme therefore goes back to light.
    if (!system_dark) {
        gboolean dark = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        system_dark = dark;
    }
    gboolean dark = theme ? (*theme == "dark") : *system_dark;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// WebKit calls a plain function, and `self` is the `this` given at registration. The two callbacks
// below work the same way.
void Application::asset_scheme_cb(WebKitURISchemeRequest* request, void* self) {
    static_cast<Application*>(self)->handle_asset_request(request);
}

void Application::ipc_scheme_cb(WebKitURISchemeRequest* request, void* self) {
    static_cast<Application*>(self)->handle_ipc_request(request);
}

int Application::ipc_message_cb(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                                void* self) {
    static_cast<Application*>(self)->handle_ipc_message(manager, message, reply);
    return TRUE;  // answered now or later, always exactly once
}

void Application::handle_asset_request(WebKitURISchemeRequest* request) {
    const char* host_path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The scheme alone is not enough: an address on it that is not the embedded page's gets the
    // same 404 as a missing file.
    if (!is_embedded_page_url(uri ? uri : "")) {
        respond_text(request, 404, "not found");
        return;
    }
    startup::mark("first request");
    auto file = serve_embedded(m_context, host_path ? host_path : "/");
    if (!file) {
        respond_text(request, 404, "not found");
        return;
    }
    // Taken before the body is moved to the heap on the next line, which leaves the string in
    // `file` without its content.
    gint64 length = static_cast<gint64>(file->body.size());
    auto* heap = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset_response_headers(*file)) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes over the headers, so they are not released here, unlike the response and
    // the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Checks come in a fixed order: the window, then address, origin and key, then the command's
// grant. The body is read only after all of them, so a refused call costs no reading.
void Application::handle_ipc_request(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The command is the path without its leading slash: "/plugin%3Aevent%7Clisten" becomes
    // "plugin:event|listen".
    std::string command = percent_decode(path && path[0] == '/' ? path + 1 : (path ? path : ""));

    Window* w = nullptr;
    // The window is found by the view that made the request, not by a name the page sends. One
    // being destroyed does not match, and the call is refused.
    for (auto& [label, candidate] : m_windows)
        if (candidate->m_view == view && !candidate->m_destroying) w = candidate.get();

    auto refuse = [&] { finish_ipc_request(request, {Answer::Kind::Reject, refusal(command)}); };
    if (!w || !w->m_ipc) return refuse();

    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto origin = header(headers, "Origin");
    auto key = header(headers, "X-Vantorelle-Key");
    const char* view_uri = webkit_web_view_get_uri(view);
    // An absent header is passed as nullopt, which stays distinct from one that is present and
    // empty.
    if (!request_is_trusted(view_uri ? view_uri : "", origin, key, w->m_ipc->key())) return refuse();

    // This and ".bytes/" belong to the transport itself: they need the key but no grant, so they
    // are handled before is_refused.
    if (command == ".poll") {
        w->m_ipc->handle_poll(request);
        return;
    }
    // The prefix has seven characters, so ".bytes/42" gives ticket 42; text that is no number
    // gives 0.
    if (command.starts_with(".bytes/")) {
        // A bytes answer to a call that came by the message handler.
        std::uint64_t ticket = std::strtoull(command.c_str() + 7, nullptr, 10);
        auto bytes = w->m_ipc->take_bytes(ticket);
        if (!bytes) return finish_ipc_request(request, {Answer::Kind::Reject, dump_json(json("the answer is gone"))});
        return finish_ipc_request(request, {Answer::Kind::ResolveBytes, std::move(*bytes)}, w->m_ipc.get());
    }
    if (is_refused(*w, command)) return refuse();

    Invocation call;
    call.command = command;
    call.window_label = w->m_label;
    call.webview = w->m_ipc;
    auto content_type = header(headers, "Content-Type").value_or("");
    // Compared by prefix, so parameters after the media type do not turn a raw body into JSON.
    const bool raw = content_type.starts_with("application/octet-stream");
    // A command's own limit can only lower the general one, as the smaller of the two is used.
    std::size_t limit = kMaxRequestBody;
    if (raw && m_raw_body_limit)
        if (auto own = m_raw_body_limit(command)) limit = std::min(*own, kMaxRequestBody);
    auto body = read_body(request, limit);
    // Made before the body's result is looked at, so a failed read can be answered through it.
    call.responder = make_responder(request, w->m_ipc);
    if (!body) {
        call.responder.reject(body.error());
        return;
    }
    // Only a JSON body is refused here. A raw one goes on with its flag set and its bytes dropped,
    // and the command answers.
    if (body->too_large && !raw) {
        call.responder.reject("the request body is too large");
        return;
    }
    if (raw) {
        call.raw = true;
        call.raw_body_too_large = body->too_large;
        call.raw_body_length = body->read;
        // A body over the limit was not read to its end, so the header may know the full length.
        // It counts only when it is a number throughout and larger: with 131072 bytes read,
        // "500000" raises the length, while "10" and "500000x" leave it.
        if (auto length = header(headers, "Content-Length")) {
            char* end = nullptr;
            unsigned long long n = std::strtoull(length->c_str(), &end, 10);
            if (end && *end == '\0' && n > call.raw_body_length) call.raw_body_length = n;
        }
        call.raw_body = std::move(body->bytes);
        if (headers) {
            CallHeaders kept;
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, headers);
            const char* name;
            const char* value;
            // The work is done in the condition: copying ends with the headers or at the first one
            // that `kept` does not take.
            while (soup_message_headers_iter_next(&it, &name, &value) && kept.add(name, value)) {
            }
            // The command answers that in its own terms, as it does a body over its limit.
            call.headers_too_large = kept.too_large();
            call.headers = kept.take();
        }
    } else {
        auto args = read_call_args(body->bytes, command);
        if (!args) {
            call.responder.reject(args.error());
            return;
        }
        call.args = std::move(args).value();
    }

    dispatch(call);
}

void Application::handle_ipc_message(WebKitUserContentManager* manager, JSCValue* message,
                                     WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(message);
    // The message is "<key>\n<JSON arguments>\n<command>": JSON text holds no raw line break, so
    // the command, last, may be any text.
    std::string text;
    // A message that is no string leaves `text` empty and is refused below for want of line
    // breaks. Taking the bytes with their size keeps text after a NUL, which a C string would cut
    // off.
    if (jsc_value_is_string(message)) {
        GBytes* bytes = jsc_value_to_string_as_bytes(message);
        gsize size = 0;
        const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
        if (data) text.assign(data, size);
        if (bytes) g_bytes_unref(bytes);
    }
    // In "k\n{}\nfoo" key_end is 1 and args_end is 4: the key is "k", the arguments are the two
    // characters between the breaks and the command starts at 5.
    const std::size_t key_end = text.find('\n');
    // npos is passed on, because npos + 1 wraps to 0 and would search from the start again.
    const std::size_t args_end = key_end == std::string::npos ? key_end : text.find('\n', key_end + 1);
    std::string command = args_end == std::string::npos ? std::string() : text.substr(args_end + 1);
    auto refuse = [&] { finish_ipc_message(reply, context, {Answer::Kind::Reject, refusal(command)}, nullptr); };
    if (args_end == std::string::npos) return refuse();

    Window* w = nullptr;
    // The signal names no view, only the content manager. create_window makes one manager per
    // window, so it identifies the window.
    for (auto& [label, candidate] : m_windows)
        if (!candidate->m_destroying && candidate->m_view &&
            webkit_web_view_get_user_content_manager(candidate->m_view) == manager)
            w = candidate.get();
    if (!w || !w->m_ipc) return refuse();
    const char* view_uri = webkit_web_view_get_uri(w->m_view);
    // A view into `text`, which must stay unchanged while it is in use.
    std::string_view key(text.data(), key_end);
    if (!message_is_trusted(view_uri ? view_uri : "", key, w->m_ipc->key())) return refuse();
    if (is_refused(*w, command)) return refuse();

    Invocation call;
    // `refuse` reads `command` by reference, so it must not be called after this move; later
    // errors go through the responder.
    call.command = std::move(command);
    call.window_label = w->m_label;
    call.webview = w->m_ipc;
    call.responder = make_responder(reply, context, w->m_ipc);
    // Measured on the whole message, so the key and the command count towards the limit as well as
    // the arguments.
    if (text.size() > kMaxRequestBody) {
        call.responder.reject("the request body is too large");
        return;
    }
    auto args = read_call_args(std::string_view(text.data() + key_end + 1, args_end - key_end - 1), call.command);
    if (!args) {
        call.responder.reject(args.error());
        return;
    }
    call.args = std::move(args).value();
    dispatch(call);
}

// Only a known command without a grant for this window's label is refused. An unknown one passes,
// and dispatch answers that it was not found.
bool Application::is_refused(const Window& window, std::string_view command) const {
    const auto& caps = m_context.capabilities;
    return caps.is_known(command) && !caps.is_granted(window.m_label, command);
}

void Application::dispatch(Invocation& call) {
    // This prefix is reserved for the framework: such a command never reaches m_invoke, even when
    // it is not recognised here.
    if (call.command.starts_with("plugin:")) {
        if (!handle_framework_command(call)) call.responder.reject(fmt::format("Command {} not found", call.command));
        return;
    }
    if (!m_invoke || !m_invoke(call)) {
        // The handler may have taken the responder away before returning false; testing it avoids
        // a second answer.
        if (call.responder) call.responder.reject(fmt::format("Command {} not found", call.command));
    }
}

// True means the call has been answered, be it with a value or an error; false means the command
// is not one of these and is still unanswered.
bool Application::handle_framework_command(Invocation& call) {
    if (call.command == "plugin:event|listen") {
        auto event = read_arg<std::string>(call, "event");
        // The comma rejects first and then returns true, since a rejected call is an answered one.
        if (!event) return call.responder.reject(event.error()), true;
        auto handler = read_arg<Channel>(call, "handler");
        if (!handler) return call.responder.reject(handler.error()), true;
        // The page needs this id to name the listener again in "plugin:event|unlisten".
        std::uint32_t id = call.webview->add_listener(*event, *handler);
        call.responder.resolve(json(id));
        return true;
    }
    if (call.command == "plugin:event|unlisten") {
        auto event = read_arg<std::string>(call, "event");
        if (!event) return call.responder.reject(event.error()), true;
        auto id = read_arg<std::uint32_t>(call, "eventId");
        if (!id) return call.responder.reject(id.error()), true;
        call.webview->remove_listener(*event, *id);
        call.responder.resolve(json(nullptr));
        return true;
    }
    if (call.command == "plugin:notification|is_permission_granted") {
        // Desktop notifications need no permission here.
        call.responder.resolve(json(true));
        return true;
    }
    if (call.command == "plugin:window|set_theme") {
        // Two layers: the outer result fails when the argument cannot be read, the inner optional
        // is empty when no theme is named. The empty case is valid and brings back the system's
        // preference.
        auto value = read_arg<std::optional<std::string>>(call, "value");
        if (!value) return call.responder.reject(value.error()), true;
        if (*value && **value != "light" && **value != "dark")
            return call.responder.reject(fmt::format("invalid args `value` for command `set_theme`: unknown theme {}", **value)), true;
        set_theme(*value);
        call.responder.resolve(json(nullptr));
        return true;
    }
    return false;
}

}  // namespace vantorelle::framework
