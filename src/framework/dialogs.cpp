/*
 * Shows the desktop's native folder chooser and turns each way it can end into one call of the
 * caller's function. The state of an open chooser hangs on the dialog object itself, so it lives
 * as long as the dialog and is freed by the dialog's last unreference. A response answers first
 * and releases afterwards; the parent's destruction only releases, which leaves the freeing step
 * to deliver Closed.
 */
#include "framework/dialogs.h"

#include <gtk/gtk.h>

namespace vantorelle::framework {

namespace {

// One open chooser: answered at most once, and answered Closed when it goes away unanswered.
struct Chooser {
    std::function<void(FolderChoice)> done;
    // The reference choose_folder got from GTK; release clears it, so a second release does
    // nothing.
    GtkFileChooserNative* dialog = nullptr;
    GtkWindow* parent = nullptr;
    gulong parent_destroy = 0;

    void answer(FolderChoice choice) {
        if (!done) return;
        // Moved out and cleared before the call, so an answer arriving while the callback runs
        // finds nothing left to deliver.
        auto deliver = std::move(done);
        done = nullptr;
        deliver(std::move(choice));
    }
};

void release(Chooser* chooser) {
    // Without this, a parent that outlives the dialog would later call on_parent_destroyed with a
    // freed chooser.
    if (chooser->parent && chooser->parent_destroy) g_signal_handler_disconnect(chooser->parent, chooser->parent_destroy);
    chooser->parent_destroy = 0;
    if (chooser->dialog) {
        GtkFileChooserNative* dialog = chooser->dialog;
        // Cleared before the unreference, which may delete the chooser; nothing may touch it after
        // that.
        chooser->dialog = nullptr;
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
        // The last reference: the object data's notify below answers a chooser left unanswered.
        g_object_unref(dialog);
    }
}

void on_data_released(gpointer data) {
    auto* chooser = static_cast<Chooser*>(data);
    chooser->answer({FolderChoice::Outcome::Closed, std::nullopt});
    delete chooser;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* chooser = static_cast<Chooser*>(data);
    FolderChoice choice;
    // Accepting without a local file name leaves the default outcome, Cancelled.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            choice = {FolderChoice::Outcome::Chosen, std::filesystem::path(name)};
            g_free(name);
        }
    }
    // The callback may destroy the parent, which releases the chooser early; the signal emission
    // still holds the dialog, so the release below is harmless.
    chooser->answer(std::move(choice));
    release(chooser);
}

void on_parent_destroyed(GtkWidget*, gpointer data) {
    auto* chooser = static_cast<Chooser*>(data);
    chooser->parent = nullptr;  // going away: its handler goes with it
    chooser->parent_destroy = 0;
    release(chooser);
}

}  // namespace

void choose_folder(GtkWindow* parent, const std::string& title, std::function<void(FolderChoice)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                               "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* chooser = new Chooser{std::move(done), dialog, parent, 0};
    g_object_set_data_full(G_OBJECT(dialog), "vantorelle-chooser", chooser, on_data_released);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), chooser);
    if (parent) chooser->parent_destroy = g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_destroyed), chooser);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace vantorelle::framework
