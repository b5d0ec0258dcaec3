// Windows in a real display (run under Xvfb): their background, and the end of a failed rebuild.

#include "app/environment_switch.h"
#include "base/exit_now.h"
#include "framework/application.h"
#include "framework/main_thread.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vantorelle {
namespace {

bool is_colour(const GdkRGBA& got, framework::Rgba want) {
    auto near = [](double a, unsigned char b) { return std::fabs(a * 255.0 - b) < 0.5; };
    return near(got.red, want.r) && near(got.green, want.g) && near(got.blue, want.b) && near(got.alpha, want.a);
}

// The window behind the web view is painted the web view's colour too, so no frame of the theme's
// light window colour shows before the page paints. One application per process: the window is
// made in a process of its own, which ends with 0 when both colours are right.
void check_window_background() {
    framework::Application app{framework::Context{}};
    if (!app.build().ok()) {
        std::fprintf(stderr, "no display\n");
        exit_now(2);
    }
    const framework::Rgba colour{10, 10, 10, 255};
    framework::WindowOptions options;
    options.label = "main";
    options.background = colour;
    auto window = app.create_window(std::move(options));
    if (!window) {
        std::fprintf(stderr, "no window: %s\n", window.error().c_str());
        exit_now(2);
    }
    GdkRGBA* painted = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(GTK_WIDGET((*window)->gtk_window())), GTK_STATE_FLAG_NORMAL,
                          GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &painted, nullptr);
    GdkRGBA view{};
    webkit_web_view_get_background_color((*window)->web_view(), &view);
    const bool window_ok = painted && is_colour(*painted, colour);
    gchar* window_text = painted ? gdk_rgba_to_string(painted) : g_strdup("none");
    gchar* view_text = gdk_rgba_to_string(&view);
    std::fprintf(stderr, "window %s, web view %s\n", window_text, view_text);
    g_free(window_text);
    g_free(view_text);
    if (painted) gdk_rgba_free(painted);
    exit_now(window_ok && is_colour(view, colour) ? 0 : 1);
}

TEST(WindowBackground, TheWindowIsPaintedTheColourOfItsWebView) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_window_background(), ::testing::ExitedWithCode(0), "window rgb\\(10,10,10\\), web view rgb\\(10,10,10\\)");
}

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
