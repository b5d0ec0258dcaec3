#include "platform/gpu.h"

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vantorelle::platform {

// Mesa and the web view draw through a DRM render node (/dev/dri/renderD128 and on); one that is
// missing, or that the user may not open (not in its group), leaves only software GL.
bool gpu_render_device_available() {
    DIR* dri = ::opendir("/dev/dri");
    if (!dri) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dri)) {
        if (std::strncmp(entry->d_name, "renderD", 7) != 0) continue;
        const std::string path = std::string("/dev/dri/") + entry->d_name;
        if (::access(path.c_str(), R_OK | W_OK) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dri);
    return found;
}

}  // namespace vantorelle::platform
