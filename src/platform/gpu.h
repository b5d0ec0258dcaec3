#pragma once
// Whether this machine offers the process a GPU to draw with.

namespace vantorelle::platform {

// True when a GPU render device is there and the process may open it for drawing. Without one,
// every GL drawing runs on a software rasteriser (a virtual machine, a remote session, Xvfb).
bool gpu_render_device_available();

}  // namespace vantorelle::platform
