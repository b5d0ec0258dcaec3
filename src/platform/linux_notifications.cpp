// Desktop notifications on Linux through libnotify (the freedesktop notification protocol on
// the session bus). libnotify is used from one thread of its own, running its own GLib main
// context: its calls block on the bus, which must never stall the GTK main loop, and the action
// signals of the notifications it shows arrive in that context, on that thread.

#include "platform/notifications.h"
#include "platform/crash_handler.h"

#include <algorithm>
#include <glib.h>
#include <libnotify/notify.h>
#include <memory>
#include <thread>

namespace vantorelle::platform {

namespace {

struct Shown {
    std::function<void()> activated;
};

bool service_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (c->data && g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

// The "image-data" hint: width, height, row stride, alpha, bits per sample, channels, pixels.
GVariant* image_data(const NotificationImage& image) {
    const auto row = static_cast<std::size_t>(image.width) * 4;
    if (image.width <= 0 || image.height <= 0 || image.rgba.size() != row * static_cast<std::size_t>(image.height)) return nullptr;
    GVariant* pixels = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.rgba.data(), image.rgba.size(), 1);
    return g_variant_new("(iiibii@ay)", image.width, image.height, static_cast<gint32>(row), TRUE, 8, 4, pixels);
}

class LinuxNotifications final : public NotificationService {
public:
    LinuxNotifications() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
        std::thread([this] {
            prepare_thread_for_crashes();
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
        }).detach();  // lives as long as the process
    }

    void show(DesktopNotification notification, std::function<void()> activated,
              std::function<void(std::string)> failed) override {
        struct Job {
            DesktopNotification notification;
            std::function<void()> activated;
            std::function<void(std::string)> failed;
        };
        auto* job = new Job{std::move(notification), std::move(activated), std::move(failed)};
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                std::unique_ptr<Job> job(static_cast<Job*>(data));
                if (auto error = show_now(job->notification, std::move(job->activated)); !error.empty() && job->failed)
                    job->failed(std::move(error));
                return G_SOURCE_REMOVE;
            },
            job, nullptr);
    }

private:
    // On the notification thread. Returns the error text, empty on success.
    static std::string show_now(const DesktopNotification& n, std::function<void()> activated) {
        if (!notify_is_initted() && !notify_init(n.app_name.c_str())) return "cannot reach the notification service";
        const std::string body = notification_body_text(n.body, service_reads_markup());
        NotifyNotification* shown = notify_notification_new(n.summary.c_str(), body.c_str(), nullptr);
        notify_notification_set_app_name(shown, n.app_name.c_str());
        notify_notification_set_urgency(shown, NOTIFY_URGENCY_NORMAL);
        if (!n.desktop_entry.empty())
            notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
        if (GVariant* image = image_data(n.image)) notify_notification_set_hint(shown, "image-data", image);
        // The default action is what a click on the notification invokes.
        auto* state = new Shown{std::move(activated)};
        notify_notification_add_action(
            shown, "default", "Open",
            [](NotifyNotification*, char*, gpointer data) {
                auto* s = static_cast<Shown*>(data);
                if (s->activated) s->activated();
            },
            state, [](gpointer data) { delete static_cast<Shown*>(data); });
        // The notification keeps its action handler until the service closes it.
        g_signal_connect(shown, "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer) { g_object_unref(self); }), nullptr);
        GError* error = nullptr;
        if (!notify_notification_show(shown, &error)) {
            std::string text = error ? error->message : "the notification service refused it";
            if (error) g_error_free(error);
            g_object_unref(shown);
            return text;
        }
        return {};
    }

    GMainContext* m_context;
    GMainLoop* m_loop;
};

}  // namespace

NotificationService& desktop_notifications() {
    static LinuxNotifications* service = new LinuxNotifications();  // never destroyed
    return *service;
}

std::string notification_body_text(std::string_view body, bool service_reads_markup) {
    if (!service_reads_markup) return std::string(body);
    char* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

}  // namespace vantorelle::platform
