/*
 * Moves closures from any thread onto the GLib main loop, with an atomic flag that turns new ones
 * away once shutdown begins.
 */
#include "framework/main_thread.h"

#include <atomic>
#include <glib.h>
#include <thread>

namespace vantorelle::framework {

namespace {
std::atomic<bool> g_shutting_down{false};
std::thread::id g_main_id;

gboolean run_task(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    (*task)();
    // Makes the source one-shot; GLib then calls free_task, which also runs if the source is
    // destroyed before its turn.
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void MainThread::init() { g_main_id = std::this_thread::get_id(); }

bool MainThread::is_current() { return std::this_thread::get_id() == g_main_id; }

bool MainThread::post(std::function<void()> task) {
    if (g_shutting_down.load(std::memory_order_acquire)) return false;
    // Always queued, even from the main thread, so a post never runs inside its caller.
    auto* heap = new std::function<void()>(std::move(task));
    GSource* source = g_idle_source_new();
    // An idle source starts at a lower priority and would wait behind ordinary events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, heap, free_task);
    g_source_attach(source, nullptr);
    // The main context holds its own reference after the attach.
    g_source_unref(source);
    return true;
}

void MainThread::begin_shutdown() { g_shutting_down.store(true, std::memory_order_release); }

bool MainThread::shutting_down() { return g_shutting_down.load(std::memory_order_acquire); }

}  // namespace vantorelle::framework
