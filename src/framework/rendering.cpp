#include "framework/rendering.h"

#include "platform/gpu.h"

#include <cstdlib>

namespace vantorelle::framework {

Rendering rendering_for(bool gpu_available) {
    if (gpu_available) return {{}, "a GPU render device is available: WebKit's own rendering"};
    return {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, "no GPU render device: the web view paints on the processor"};
}

void apply_rendering(const Rendering& rendering) {
    for (const auto& [name, value] : rendering.environment) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

std::string choose_rendering() {
    Rendering rendering = rendering_for(platform::gpu_render_device_available());
    apply_rendering(rendering);
    return rendering.description;
}

}  // namespace vantorelle::framework
