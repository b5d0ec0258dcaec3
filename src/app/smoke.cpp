#include "app/smoke.h"

#include "app/main_window.h"
#include "base/exit_now.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace vantorelle {

std::string_view smoke_script() {
    // Reports once the page has rendered into #root, or the first script error before that. The
    // first screens index.html holds in #root (each a [data-boot-screen] box) are not the page's
    // render: a page whose script never ran must not pass.
    static constexpr std::string_view script =
        "(function(){if(window.top!==window.self)return;"
        "var r=function(k){window.__VANTORELLE_IPC__.invoke('smoke_ok',{kind:k})};"
        "window.addEventListener('error',function(e){r('error: '+e.message)});"
        "window.addEventListener('unhandledrejection',function(e){r('error: '+String(e.reason))});"
        "var c=function(){var e=document.getElementById('root');"
        "if(e&&e.firstElementChild&&!e.querySelector('[data-boot-screen]')){r(typeof window.__VANTORELLE_CONFIG__)}"
        "else{setTimeout(c,100)}};"
        "document.addEventListener('DOMContentLoaded',c)})();";
    return script;
}

SmokeOutcome smoke_outcome(std::string_view kind, std::string_view app_version, std::string_view os, std::string_view arch) {
    if (kind.size() >= 4 && kind.substr(0, 4) == "e2e:")
        return {false, "VANTORELLE_E2E " + std::string(kind.substr(4)), 0};
    if (kind == "object")
        return {false, "VANTORELLE_SMOKE_OK " + std::string(app_version) + " " + std::string(os) + "-" + std::string(arch), 0};
    return {true, "VANTORELLE_SMOKE_FAILED config " + std::string(kind), 1};
}

void finish_smoke_test(framework::Application& app, int exit_code) {
    app.destroy_window(kMainWindowLabel);
    exit_now(exit_code);
}

void smoke_watchdog_thread(std::chrono::seconds limit) {
    std::this_thread::sleep_for(limit);
    std::fputs("VANTORELLE_SMOKE_FAILED timeout\n", stderr);
    std::fflush(stderr);
    _exit(1);
}

}  // namespace vantorelle
