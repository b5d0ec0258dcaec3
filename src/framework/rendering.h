#pragma once
// How the web view draws on this machine.
//
// With a GPU, WebKit's defaults stand: it paints and composites with the GPU. Without one, its
// GL runs on a software rasteriser, and painting the page's layers through it is far slower than
// painting them on the processor: the first frames of a new web process wait seconds for shaders
// compiled in software, and the rasteriser's threads take the processor from the page. The web
// view then paints its layers on the processor and still composites them, so scrolling,
// animations and the terminal's canvas keep their own layers (measured in bench/startup and
// bench/terminal: compositing off, or frames handed over in shared memory instead of DMA-BUFs,
// start a little faster but draw the terminal at half its rate).
//
// Without a GPU it also composites only the parts of a frame that changed. A composited frame in
// software costs tens of milliseconds of processor time whatever changed in it, and a page that
// animates anything (a running task's dot pulses) composites sixty frames a second: the idle task
// page took nearly two processor cores in the web process, and about a sixth of that when only
// the changed parts are composited (bench/terminal prints the idle figures).
//
// WebKit reads the environment variables once per process, and its web process inherits them:
// they are chosen at the start of main, before any other thread exists. The features are set on
// each web view's settings.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _WebKitSettings WebKitSettings;

namespace vantorelle::framework {

struct Rendering {
    // Variables to set, each only where the user has not set it.
    std::vector<std::pair<std::string, std::string>> environment;
    // WebKit features (by identifier) to switch on in every web view.
    std::vector<std::string> web_features;
    // For the log.
    std::string description;
};

Rendering rendering_for(bool gpu_available);

// Sets the variables of `rendering` that are not set yet; a user's own choice stands. What is
// set here is the host's own: terminals, the runtime and other programs the host starts do not
// inherit it (platform/environment.h).
void apply_rendering(const Rendering& rendering);

// Sets what `rendering_for` asks for on this machine and returns its description. Main thread,
// before any other thread.
std::string choose_rendering();

// What `choose_rendering` chose; WebKit's own rendering when it has not run.
const Rendering& chosen_rendering();

// Switches on each of `features` in `settings`; answers those this WebKit does not have.
std::vector<std::string> enable_web_features(WebKitSettings* settings, const std::vector<std::string>& features);

// Those of `features` this WebKit does not have.
std::vector<std::string> missing_web_features(const std::vector<std::string>& features);

}  // namespace vantorelle::framework
