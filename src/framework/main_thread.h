#pragma once
// The GTK main loop runs on the main thread; every GTK and WebKit call happens there. Other
// threads hand work to it through MainThread::post, which refuses once the loop is shutting down.

#include <functional>

namespace vantorelle::framework {

class MainThread {
public:
    // Records the calling thread as the main thread. Called once, before the loop runs.
    static void init();
    static bool is_current();

    // Queues a task for the main loop. Returns false (and drops the task) once shutdown began.
    static bool post(std::function<void()> task);

    // Refuse further posts; tasks already queued still run if the loop turns again.
    static void begin_shutdown();
    static bool shutting_down();
};

}  // namespace vantorelle::framework
