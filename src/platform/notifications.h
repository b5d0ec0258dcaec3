#pragma once
// Desktop notifications. On Linux: the freedesktop notification service on the session bus.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle::platform {

// An image the notification shows (the freedesktop "image-data" hint): 8-bit RGBA pixels, rows
// packed, not premultiplied.
struct NotificationImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

struct DesktopNotification {
    std::string app_name;       // shown as the sender, e.g. "Vantorelle"
    std::string desktop_entry;  // the application's desktop entry id, e.g. "com.merrowfeld.vantorelle"
    std::string summary;        // plain text
    std::string body;           // plain text; escaped here when the service reads markup
    NotificationImage image;    // none when empty
};

class NotificationService {
public:
    virtual ~NotificationService() = default;
    // Shows a notification without waiting for the service. `activated` runs on the service's
    // thread when the user clicks the notification, `failed` runs there with the error when it
    // cannot be shown. The host keeps nothing of a shown notification.
    virtual void show(DesktopNotification notification, std::function<void()> activated,
                      std::function<void(std::string)> failed) = 0;
};

// The process's notification service, started on first use.
NotificationService& desktop_notifications();

// The body as a service that reads markup (or one that does not) must receive it so that it
// shows the text as written.
std::string notification_body_text(std::string_view body, bool service_reads_markup);

}  // namespace vantorelle::platform
