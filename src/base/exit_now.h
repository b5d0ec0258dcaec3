#pragma once
// Ending the process at once, without exit handlers or destructors (threads may still be running
// and their objects in use).

namespace vantorelle {

// Flushes standard output and standard error only. fflush(nullptr) would also take the lock of
// standard input, which a thread blocked reading it holds for as long as it waits.
void flush_output_streams() noexcept;

// Flushes the output streams, then ends the process with `code` (`_exit`).
[[noreturn]] void exit_now(int code) noexcept;

}  // namespace vantorelle
