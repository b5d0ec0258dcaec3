/*
 * Serves a small benchmark page and its endpoints through a custom WebKitGTK URI scheme, and
 * echoes strings sent to a script message handler. run_bare_baseline opens a window on that page;
 * its requests arrive in handle, which reads bodies with read_body and replies through answer, or
 * queues push_step on the main loop to send data by script. The page's POST to /report ends the
 * run by passing its figures to the callback kept in g_bare. The scheme and the handler can also
 * be installed on another context and content manager, and then g_bare may still be null.
 */
#include "bare.h"

#include "bench_common.h"
#include "bench_pages.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace bench {

using vantorelle::json;

namespace {

// Sent with the HTML page only. Without bare: in connect-src the policy would rest on 'self' alone
// for the page's fetches to the scheme.
constexpr const char* kCsp = "default-src 'self'; script-src 'self'; connect-src 'self' bare:; object-src 'none'";

// State of the one baseline run. push_step needs the view to run its scripts, and done is emptied
// by the first report.
struct Bare {
    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::function<void(json)> done;
};

// Null until run_bare_baseline runs, although handle may already be serving another web view, so
// users of it test it first.
Bare* g_bare = nullptr;

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

// Replies with status 200 without copying the body again: the string moves to the heap, the GBytes
// points into its storage, and free_string deletes it once the last reference to those bytes is
// dropped.
void answer(WebKitURISchemeRequest* request, std::string body, const char* type, const char* csp = nullptr) {
    // Read before the move below, after which the size of body is unspecified.
    gint64 length = static_cast<gint64>(body.size());
    auto* heap = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(), free_string, heap);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp);
    // The framework's page calls /echo from its own origin.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Reads synchronously on the calling thread until end of stream. A request without a body gives an
// empty string, and a read error ends the loop with the bytes gathered so far.
std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char buffer[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

// Pushes the pattern to the page as base64 batches, one evaluate_javascript per idle turn; the
// encoding is part of what is measured.
struct Push {
    std::size_t total = 0;
    std::size_t batch = 0;
    std::size_t next = 0;
};

// Sends one batch and asks to be called again until the last is out. The count rounds up: 2.5 MiB
// in 1 MiB batches gives 3, the last one holding 0.5 MiB.
gboolean push_step(gpointer data) {
    auto* push = static_cast<Push*>(data);
    if (!g_bare || !g_bare->view) return G_SOURCE_REMOVE;
    const std::size_t count = (push->total + push->batch - 1) / push->batch;
    const std::size_t offset = push->next * push->batch;
    const std::size_t size = std::min(push->batch, push->total - offset);
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pattern().data() + offset), size);
    // The base64 alphabet has no quotes or backslashes, so the text can stand inside a script
    // string unescaped.
    std::string script = "__barePush(\"";
    script += encoded;
    g_free(encoded);
    script += "\"," + std::to_string(push->next) + "," + std::to_string(count) + ")";
    webkit_web_view_evaluate_javascript(g_bare->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return ++push->next < count ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void handle(WebKitURISchemeRequest* request, gpointer) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string path = raw_path ? raw_path : "/";
    if (path == "/" || path == "/index.html") {
        answer(request, std::string(bench_pages::kBareIndexHtml), "text/html", kCsp);
    } else if (path == "/bare.js") {
        answer(request, std::string(bench_pages::kBareBenchJs), "text/javascript");
    } else if (path == "/common.js") {
        answer(request, std::string(bench_pages::kCommonJs), "text/javascript");
    } else if (path == "/echo") {
        // The smallest honest answer: the JSON body goes straight back.
        answer(request, read_body(request), "application/json");
    } else if (path == "/bytes") {
        json args = vantorelle::parse_json(read_body(request));
        std::size_t size = kPatternBytes;
        // A size that is absent or not an unsigned number leaves the full pattern; a larger one is
        // cut to the pattern's length.
        if (args.is_object() && args.contains("size") && args["size"].is_number_unsigned())
            size = std::min<std::size_t>(args["size"].get<std::size_t>(), kPatternBytes);
        // A fresh buffer per answer, as a command producing bytes would have; handed over uncopied.
        answer(request, std::string(pattern().data(), size), "application/octet-stream");
    } else if (path == "/push") {
        json args = vantorelle::parse_json(read_body(request));
        auto* push = new Push;
        push->total = std::min<std::size_t>(args.value("total", kPatternBytes), kPatternBytes);
        // At least 1, because push_step divides by the batch size.
        push->batch = std::max<std::size_t>(args.value("batch", kMiB), 1);
        answer(request, "{}", "application/json");
        // The source owns the Push: the destroy callback deletes it when push_step returns
        // G_SOURCE_REMOVE.
        g_idle_add_full(G_PRIORITY_DEFAULT, push_step, push, [](gpointer p) { delete static_cast<Push*>(p); });
    } else if (path == "/report") {
        json results = vantorelle::parse_json(read_body(request));
        answer(request, "{}", "application/json");
        if (results.is_discarded()) results = json{{"error", "the bare page sent no JSON report"}};
        if (g_bare && g_bare->done) {
            // Moved out and cleared before the call, so a second report is answered but does not
            // run the callback again.
            auto done = std::move(g_bare->done);
            g_bare->done = nullptr;
            done(std::move(results));
        }
    } else {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

// The script message handler with reply: the page's JSON text goes straight back as a string
// built in the message's own context.
gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "the bare handler takes JSON text");
        return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
    g_free(text);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

}  // namespace

void add_bare_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, "bare", handle, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    // CORS has to be enabled for the scheme before a page of another origin can fetch from it.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
}

void add_bare_handler(WebKitUserContentManager* content) {
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message_with_reply), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
}

void run_bare_baseline(std::function<void(json)> done) {
    pattern();  // built before any timing starts
    g_bare = new Bare;
    g_bare->done = std::move(done);
    g_bare->context = webkit_web_context_new();
    // This cache model turns caching off, so repeated fetches are not answered from WebKit's
    // memory cache.
    webkit_web_context_set_cache_model(g_bare->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    add_bare_scheme(g_bare->context);

    g_bare->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g_bare->window), "bare bench");
    gtk_window_set_default_size(GTK_WINDOW(g_bare->window), 480, 360);
    // The web context can be set only at construction, hence g_object_new with the property.
    g_bare->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_bare->context, nullptr));
    add_bare_handler(webkit_web_view_get_user_content_manager(g_bare->view));
    gtk_container_add(GTK_CONTAINER(g_bare->window), GTK_WIDGET(g_bare->view));
    webkit_web_view_load_uri(g_bare->view, "bare://localhost/index.html");
    gtk_widget_show_all(g_bare->window);
}

}  // namespace bench
