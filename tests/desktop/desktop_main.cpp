// The desktop GUI tests' host: the real host plus test-only commands (no permission manifest
// knows them, so the product's dispatcher never sees them) that let the page script and the
// test script take turns, and read what the real widgets show.
//
//   e2e_step {name}   prints "E2E_STEP <name>" on standard output: the script tells the test
//   e2e_next {}       answers with the next line of standard input: the test tells the script
//   e2e_menu {}       the menu bar as the window shows it: [{title, items: [label, ...]}]
//   e2e_dialogs {}    the open message dialogs: [{title, text}]
//   e2e_window {}     {focused, urgent} of the main window
#include "app/app.h"
#include "framework/application.h"
#include "framework/args.h"

#include <cstdio>
#include <gtk/gtk.h>
#include <iostream>
#include <mutex>
#include <thread>

using namespace vantorelle;
using framework::Invocation;

namespace {

json menu_of(GtkWidget* widget) {
    json out = json::array();
    if (!widget || !GTK_IS_CONTAINER(widget)) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) {
        GtkWidget* child = GTK_WIDGET(c->data);
        if (GTK_IS_MENU_BAR(child)) {
            out = json::array();
            GList* tops = gtk_container_get_children(GTK_CONTAINER(child));
            for (GList* t = tops; t; t = t->next) {
                GtkMenuItem* top = GTK_MENU_ITEM(t->data);
                json items = json::array();
                if (GtkWidget* menu = gtk_menu_item_get_submenu(top)) {
                    GList* entries = gtk_container_get_children(GTK_CONTAINER(menu));
                    for (GList* e = entries; e; e = e->next) {
                        if (GTK_IS_SEPARATOR_MENU_ITEM(e->data)) items.push_back("-");
                        else items.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(e->data)));
                    }
                    g_list_free(entries);
                }
                out.push_back({{"title", gtk_menu_item_get_label(top)}, {"items", items}});
            }
            g_list_free(tops);
            break;
        }
        json inner = menu_of(child);
        if (!inner.empty()) {
            out = inner;
            break;
        }
    }
    g_list_free(children);
    return out;
}

bool desktop_commands(Invocation& call) {
    auto& app = framework::Application::instance();
    if (call.command == "e2e_step") {
        auto name = framework::read_arg<std::string>(call, "name");
        if (!name) return call.responder.reject(name.error()), true;
        std::printf("E2E_STEP %s\n", name->c_str());
        std::fflush(stdout);
        call.responder.resolve(json(nullptr));
        return true;
    }
    if (call.command == "e2e_next") {
        static std::mutex lock;  // one reader at a time, lines in order
        std::thread([responder = std::move(call.responder)]() mutable {
            std::lock_guard guard(lock);
            std::string line;
            if (!std::getline(std::cin, line)) return responder.reject(json("standard input ended"));
            responder.resolve(json(line));
        }).detach();
        return true;
    }
    if (call.command == "e2e_menu") {
        auto* window = app.window("main");
        call.responder.resolve(window ? menu_of(GTK_WIDGET(window->gtk_window())) : json::array());
        return true;
    }
    if (call.command == "e2e_dialogs") {
        json out = json::array();
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* t = toplevels; t; t = t->next) {
            if (!GTK_IS_MESSAGE_DIALOG(t->data) || !gtk_widget_get_visible(GTK_WIDGET(t->data))) continue;
            char* text = nullptr;
            g_object_get(t->data, "text", &text, nullptr);
            out.push_back({{"title", gtk_window_get_title(GTK_WINDOW(t->data)) ?: ""}, {"text", text ? text : ""}});
            g_free(text);
        }
        g_list_free(toplevels);
        call.responder.resolve(out);
        return true;
    }
    if (call.command == "e2e_window") {
        auto* window = app.window("main");
        if (!window) return call.responder.resolve(json(nullptr)), true;
        call.responder.resolve(json{{"focused", window->is_focused()},
                                    {"urgent", gtk_window_get_urgency_hint(window->gtk_window()) == TRUE}});
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) { run(argc, argv, desktop_commands); }
