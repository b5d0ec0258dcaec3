// bench-startup-bare: the start-up baseline for bench/startup. A GTK window of the host's size
// with one WebKit web view showing a page with one heading, served from a secure custom scheme
// like the host's page, and nothing else. It prints one line of wall-clock marks (milliseconds
// since the epoch, so the bench can set them against the moment it started the process) and
// exits once the heading has been painted:
//   BARE_STARTUP {"documentStart":..,"inDocument":..,"fontsReady":..,"painted":..,"display":..,"firstRequest":..,"main":..,"view":..,"webProcess":..}
// "painted" is taken the way the host's page script takes it: the heading is in the document,
// then a frame, the fonts ready, two more frames.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

double now_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

std::map<std::string, double> g_marks;

void mark(const char* stage) {
    if (!g_marks.contains(stage)) g_marks[stage] = now_ms();
}

constexpr const char* kPage = R"(<!doctype html>
<html lang="en">
  <head><meta charset="UTF-8" /><meta name="color-scheme" content="light dark" /><title>Bare</title></head>
  <body><h1>Welcome</h1></body>
</html>
)";

// Injected at document start, like the host's page scripts.
constexpr const char* kProbe = R"(
(function () {
  var marks = { documentStart: performance.timeOrigin };
  function report() {
    marks.painted = Date.now();
    window.webkit.messageHandlers.bare.postMessage(JSON.stringify(marks));
  }
  function painted() {
    marks.inDocument = Date.now();
    requestAnimationFrame(function () {
      document.fonts.ready.then(function () {
        marks.fontsReady = Date.now();
        requestAnimationFrame(function () { requestAnimationFrame(report); });
      });
    });
  }
  function test() {
    if (!document.querySelector('h1')) return false;
    painted();
    return true;
  }
  if (!test()) {
    var observer = new MutationObserver(function () { if (test()) observer.disconnect(); });
    observer.observe(document.documentElement, { childList: true, subtree: true });
  }
})();
)";

void serve(WebKitURISchemeRequest* request, gpointer) {
    mark("firstRequest");
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::char_traits<char>::length(kPage)), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::char_traits<char>::length(kPage)));
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::string page = text ? text : "{}";
    g_free(text);
    // The page's own two marks, then ours.
    std::string line = "BARE_STARTUP {" + page.substr(1, page.size() - 2);
    for (const auto& [stage, at] : g_marks) line += ",\"" + stage + "\":" + std::to_string(static_cast<long long>(at));
    line += "}";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    mark("main");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bench-startup-bare: cannot open a display\n");
        return 1;
    }
    mark("display");

    WebKitWebContext* context = webkit_web_context_new();
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext*, gpointer) { mark("webProcess"); }), nullptr);
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_painted), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    WebKitUserScript* probe = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 880);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
    gtk_widget_show_all(window);
    mark("view");

    // A page that never reports is a failed measurement, said loudly.
    g_timeout_add_seconds(120, +[](gpointer) -> gboolean {
        std::fprintf(stderr, "bench-startup-bare: the heading was not painted within 120 s\n");
        std::_Exit(1);
    }, nullptr);
    gtk_main();
    return 1;
}
