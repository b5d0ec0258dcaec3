/*
 * Shows a GTK message box and turns its response into a call of the caller's callback. A request
 * from another thread is posted to the main loop first, so the widgets are touched there alone.
 * The callback lives in a heap record tied to the dialog's signal connection: either the response
 * handler takes it out and calls it, or the record's release calls it with no choice.
 */
#include "framework/message_dialog.h"

#include "framework/application.h"
#include "framework/main_thread.h"

#include <gtk/gtk.h>

namespace vantorelle::framework {

namespace {

struct Pending {
    std::function<void(std::optional<std::size_t>)> answered;
    std::size_t buttons = 0;
};

void present(const MessageDialog& d, std::function<void(std::optional<std::size_t>)> answered) {
    GtkWindow* parent = nullptr;
    if (!d.parent_window.empty() && Application::exists())
        if (Window* w = Application::instance().window(d.parent_window)) parent = w->gtk_window();
    const GtkMessageType type = d.kind == MessageKind::Error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    // The message goes in through "%s" so that a percent sign in it is not read as a format
    // directive.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               d.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    // Buttons run from right to left in the order given, so the first is the rightmost.
    for (std::size_t i = d.buttons.size(); i > 0; --i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons[i - 1].c_str(), static_cast<gint>(i - 1));
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), d.buttons.empty() ? GTK_RESPONSE_OK : 0);
    // The signal connection owns this record; the destroy notifier below frees it.
    auto* pending = new Pending{std::move(answered), d.buttons.size()};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            std::optional<std::size_t> choice;
            // Without custom buttons, OK answers 0; otherwise the response is the button's index.
            // Closing the dialog gives a negative response, which leaves the choice empty.
            if (p->buttons == 0 && response == GTK_RESPONSE_OK) choice = 0;
            if (p->buttons > 0 && response >= 0 && static_cast<std::size_t>(response) < p->buttons)
                choice = static_cast<std::size_t>(response);
            // Taking the callback out before destroying the dialog keeps the notifier from
            // answering a second time, and the local stays valid even if the record is freed
            // meanwhile.
            auto deliver = std::move(p->answered);
            p->answered = nullptr;
            gtk_widget_destroy(GTK_WIDGET(self));
            if (deliver) deliver(choice);
        }),
        pending,
        [](gpointer data, GClosure*) {
            // A dialog destroyed without an answer (its window went away) answers "closed".
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            if (p->answered) p->answered(std::nullopt);
        },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

void show_message_dialog(MessageDialog dialog, std::function<void(std::optional<std::size_t>)> answered) {
    if (MainThread::is_current()) {
        present(dialog, std::move(answered));
        return;
    }
    (void)MainThread::post([dialog = std::move(dialog), answered = std::move(answered)]() mutable {
        present(dialog, std::move(answered));
    });
}

}  // namespace vantorelle::framework
