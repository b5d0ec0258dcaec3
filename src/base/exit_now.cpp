/*
 * Flushes both output streams by hand, because `_exit` does not write out stdio buffers.
 */
#include "base/exit_now.h"

#include <unistd.h>

#include <cstdio>

namespace vantorelle {

void flush_output_streams() noexcept {
    std::fflush(stdout);
    std::fflush(stderr);
}

void exit_now(int code) noexcept {
    flush_output_streams();
    ::_exit(code);
}

}  // namespace vantorelle
