// A freedesktop notification server for the GUI tests: owns org.freedesktop.Notifications on
// the session bus, writes each Notify call as one JSON line to the file named by its argument
// (an "image-data" hint as its shape and the SHA-256 of its pixels), and on SIGUSR1 invokes the
// default action of the last notification, as a click would.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

// A main-loop program that stands in for a desktop's notification daemon, so that tests can read
// what was notified and simulate a click. main parses the interface below, claims the bus name and
// registers on_call, which answers every method from the same loop. Each Notify is turned into a
// JSON line through quote and image_json, appended to the log, and given the next id. on_usr1
// reads the id and the connection that those steps left in globals; they need no lock because all
// callbacks run on the one loop.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// The "image-data" hint (iiibiiay) as JSON, or null without one (or with another shape).
std::string image_json(GVariant* hints) {
    GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"));
    if (!image) return "null";
    gint32 width, height, rowstride, bits, channels;
    gboolean alpha;
    GVariant* data;
    // The @ay takes the pixel array as a GVariant of its own instead of unpacking it byte by byte;
    // that reference is released below.
    g_variant_get(image, "(iiibii@ay)", &width, &height, &rowstride, &alpha, &bits, &channels, &data);
    gsize length = 0;
    // The pointer leads into the storage of data, so data must stay referenced until the digest is
    // computed. With an element size of 1, length is the number of bytes.
    const void* bytes = g_variant_get_fixed_array(data, &length, 1);
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, static_cast<const guchar*>(bytes), length);
    std::string out = "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + ",\"rowstride\":" +
                      std::to_string(rowstride) + ",\"hasAlpha\":" + (alpha ? "true" : "false") + ",\"bitsPerSample\":" +
                      std::to_string(bits) + ",\"channels\":" + std::to_string(channels) + ",\"length\":" +
                      std::to_string(length) + ",\"sha256\":\"" + digest + "\"}";
    g_free(digest);
    g_variant_unref(data);
    g_variant_unref(image);
    return out;
}

std::string log_path;
// Null until the bus connection is made; on_usr1 checks for that.
GDBusConnection* g_bus = nullptr;
// Id given to the latest Notify, where 0 means there has been none yet.
guint32 g_last = 0;
// Starts at 1, which leaves 0 free to mean "no notification" in g_last.
guint32 g_next = 1;

// Makes a JSON string literal, quotes included. text must not be null, so callers replace a
// missing value with "" first.
std::string quote(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall into the
        // control character branch; they are copied unchanged.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        const char* caps[] = {"actions", "body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test-server", "vantorelle", "1.0", "1.2"));
    } else if (g_strcmp0(method, "CloseNotification") == 0) {
        guint32 id;
        g_variant_get(params, "(u)", &id);
        // The signal is emitted before the method's reply. Reason 3 is the specification's code
        // for a notification closed by this call.
        g_dbus_connection_emit_signal(g_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "NotificationClosed", g_variant_new("(uu)", id, 3u), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "Notify") == 0) {
        const char *app, *icon, *summary, *body;
        guint32 replaces;
        GVariant *actions, *hints;
        gint32 timeout;
        // The & strings are borrowed from params and are not freed; the @ values are new
        // references, released below.
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
        const char* entry = nullptr;
        g_variant_lookup(hints, "desktop-entry", "&s", &entry);
        // Stays 255 when the hint is missing or is not a byte, which sets it apart from the
        // standard levels 0 to 2.
        guchar urgency = 255;
        g_variant_lookup(hints, "urgency", "y", &urgency);
        // g_next is not advanced until the line is written, so the logged id equals the one in the
        // reply.
        std::string line = "{\"id\":" + std::to_string(g_next) + ",\"app\":" + quote(app) + ",\"summary\":" + quote(summary) +
                           ",\"body\":" + quote(body) + ",\"desktopEntry\":" + quote(entry ? entry : "") +
                           ",\"urgency\":" + std::to_string(urgency) + ",\"actions\":[";
        gsize n = 0;
        const char** list = g_variant_get_strv(actions, &n);
        for (gsize i = 0; i < n; ++i) line += (i ? "," : "") + quote(list[i]);
        // Frees the array alone: its strings belong to actions, which is therefore released later.
        g_free(list);
        line += "],\"image\":" + image_json(hints) + "}\n";
        g_variant_unref(actions);
        g_variant_unref(hints);
        // Closing the file on every call puts the line in it before the reply is sent, so a caller
        // that has its id can already read the entry. If the file cannot be opened, the call is
        // still answered.
        if (FILE* f = std::fopen(log_path.c_str(), "a")) {
            std::fputs(line.c_str(), f);
            std::fclose(f);
        }
        // The first call sets g_last to 1 and g_next to 2.
        g_last = g_next++;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_last));
    }
}

// GLib runs this from the main loop, not inside the signal handler itself, so D-Bus calls are
// allowed here. Returning G_SOURCE_CONTINUE keeps it installed for further clicks.
gboolean on_usr1(gpointer) {
    if (g_last && g_bus)
        g_dbus_connection_emit_signal(g_bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", g_variant_new("(us)", g_last, "default"), nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <log file>\n", argv[0]);
        return 2;
    }
    log_path = argv[1];
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
    g_unix_signal_add(SIGTERM, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    // The callbacks run once the loop does. The first one registers the object before the name is
    // acquired, so by the time the ready line is printed, calls can be answered. Failing to get
    // the name, or losing it later, ends the process with status 1.
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                   [](GDBusConnection* bus, const char*, gpointer data) {
                       g_bus = bus;
                       g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                         static_cast<GDBusNodeInfo*>(data)->interfaces[0], &vtable, nullptr,
                                                         nullptr, nullptr);
                   },
                   [](GDBusConnection*, const char*, gpointer) {
                       std::printf("NOTIFICATION_SERVER_READY\n");
                       std::fflush(stdout);
                   },
                   [](GDBusConnection*, const char*, gpointer) {
                       std::fprintf(stderr, "notification server: cannot own the name\n");
                       std::exit(1);
                   },
                   info, nullptr);
    g_main_loop_run(loop);
    return 0;
}
