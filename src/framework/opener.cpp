/*
 * Starts the configured handler program on a checked URL or an absolute path, and asks the file
 * manager over D-Bus to show an item. Both open calls end in spawn, which reports only a failure
 * to start. reveal falls back to opening the parent folder when the D-Bus request brings no reply.
 */
#include "framework/opener.h"

#include <gio/gio.h>

#include <fmt/format.h>

#include "base/url.h"
#include "platform/process.h"

namespace vantorelle::framework {

Result<void, std::string> Opener::open_url(std::string_view url) const {
    auto parsed = parse_url(url);
    if (!parsed) return Err{std::string("only absolute http and https URLs can be opened")};
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return Err{fmt::format("only http and https URLs can be opened, not \"{}:\"", parsed->scheme)};
    // Passes on the parser's normalised form, not the caller's text, so what was checked is what
    // the handler receives.
    return spawn(parsed->normalized);
}

namespace {

// A relative path against the working folder, which may be gone: an error then, never a throw.
Result<std::filesystem::path, std::string> absolute_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return Err{fmt::format("cannot resolve {}: {}", path.string(), ec.message())};
    return absolute;
}

}  // namespace

Result<void, std::string> Opener::open_path(const std::filesystem::path& path) const {
    if (path.empty()) return Err{std::string("cannot open an empty path")};
    // An absolute path starts with '/', so the handler can never read it as an option.
    const auto absolute = TRY(absolute_path(path));
    std::error_code ec;
    // The error_code form answers false when the check itself fails, so that case ends here too
    // instead of throwing.
    if (!std::filesystem::exists(absolute, ec)) return Err{fmt::format("{} does not exist", absolute.string())};
    return spawn(absolute.string());
}

Result<void, std::string> Opener::spawn(const std::string& argument) const {
    platform::SpawnOptions options;
    options.argv = {m_program, argument};
    options.stdin_stream = platform::ChildStream::null();
    auto child = platform::spawn_process(options);
    // Only a failed start is seen here; the handler's later exit status does not reach the caller.
    if (!child) return Err{child.error().message};
    // Reaped in the background: the caller never waits on the handler.
    platform::reap_in_background(child->pid);
    return {};
}

Result<void, std::string> Opener::reveal(const std::filesystem::path& path) const {
    namespace fs = std::filesystem;
    if (path.empty()) return Err{std::string("cannot reveal an empty path")};
    const fs::path absolute = TRY(absolute_path(path));
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (!uri) {
        std::string message = error ? error->message : "cannot form a file address";
        if (error) g_error_free(error);
        return Err{message};
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool shown = false;
    if (bus) {
        // The "^as" format reads a null-terminated array, hence the closing nullptr.
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // No reply, whether from an error or the 5000 ms timeout, leaves shown false and leads to
        // the folder below.
        if (reply) {
            shown = true;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    }
    g_free(uri);
    if (shown) return {};
    // For /data/notes/a.txt this opens /data/notes, after open_path has checked that the folder
    // exists.
    const fs::path folder = absolute.parent_path();
    return open_path(folder.empty() ? absolute : folder);
}

}  // namespace vantorelle::framework
