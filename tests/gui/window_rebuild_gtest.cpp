// The end of a failed window rebuild in a real display (run under Xvfb).

#include "app/environment_switch.h"
#include "framework/application.h"
#include "framework/main_thread.h"

#include <chrono>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace vantorelle {
namespace {

TEST(WindowRebuild, AWindowThatCannotBeBuiltAgainEndsTheProcessWithExitCode1) {
    framework::Application app{framework::Context{}};
    app.set_setup([](framework::Application& a) -> Result<void, std::string> {
        framework::WindowOptions options;
        options.label = "main";
        auto window = a.create_window(std::move(options));
        if (!window) return Err{window.error()};
        return {};
    });
    bool told = false;
    app.set_run_event_handler([&](framework::Application& a, framework::RunEvent event) {
        if (event != framework::RunEvent::Ready) return;
        framework::MainThread::post([&] {
            // What a switch does before its rebuild fails: the old window goes at once...
            a.destroy_window("main");
            // ...and the user is told in a modal dialog, whose loop turns the main loop's tasks.
            end_after_failed_rebuild(a, "cannot open a display", [&](const std::string& why) {
                told = why == "cannot open a display";
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
                while (std::chrono::steady_clock::now() < end) {
                    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
                    g_usleep(10000);
                }
            });
        });
    });
    ASSERT_TRUE(app.build().ok());
    EXPECT_EQ(app.run(), 1);
    EXPECT_TRUE(told);
}

}  // namespace
}  // namespace vantorelle
