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
// WebKit reads these settings from the environment, once per process, and its web process
// inherits them: they are chosen at the start of main, before any other thread exists.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorelle::framework {

struct Rendering {
    // Variables to set, each only where the user has not set it.
    std::vector<std::pair<std::string, std::string>> environment;
    // For the log.
    std::string description;
};

Rendering rendering_for(bool gpu_available);

// Sets the variables of `rendering` that are not set yet; a user's own choice stands.
void apply_rendering(const Rendering& rendering);

// Sets what `rendering_for` asks for on this machine and returns its description. Main thread,
// before any other thread.
std::string choose_rendering();

}  // namespace vantorelle::framework
