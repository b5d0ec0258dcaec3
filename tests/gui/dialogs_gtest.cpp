// Native dialogs in a real display (run under Xvfb).

#include "base/patience.h"
#include "framework/dialogs.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace vantorelle::framework {
namespace {

// Runs the main loop for a while (or until `done` says so).
template <class Done>
void spin(std::chrono::milliseconds at_most, Done done) {
    const auto end = std::chrono::steady_clock::now() + at_most;
    while (!done() && std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(10000);
    }
}

class FolderChooser : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(FolderChooser, ADialogWhoseWindowIsDestroyedAnswersClosedOnce) {
    GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show_all(parent);
    int answers = 0;
    std::optional<FolderChoice::Outcome> outcome;
    choose_folder(GTK_WINDOW(parent), "Choose a folder", [&](FolderChoice choice) {
        ++answers;
        outcome = choice.outcome;
    });
    spin(std::chrono::milliseconds(500), [] { return false; });  // the dialog is up
    EXPECT_EQ(answers, 0);
    gtk_widget_destroy(parent);  // as when the main window is rebuilt under an open dialog
    spin(test_support::kPatience, [&] { return answers > 0; });
    spin(std::chrono::milliseconds(200), [] { return false; });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(outcome, FolderChoice::Outcome::Closed);
}

}  // namespace
}  // namespace vantorelle::framework
