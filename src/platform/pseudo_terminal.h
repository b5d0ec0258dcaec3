#pragma once
// A shell running in a pseudo-terminal: the platform half of the workspace terminals.
//
//   auto pty = PseudoTerminal::spawn({.cwd = folder, .size = {80, 24}});
//   pty.value()->write_input("ls\r");          // queued; never blocks the caller
//   char buffer[65536];
//   auto n = pty.value()->read(buffer, sizeof buffer);  // blocks; 0 = no more output
//
// One object serves every role a terminal needs (output reader, input writer, resizer, killer,
// exit waiter); all methods are safe to call from any thread. The descriptor is closed only by
// the destructor, so a thread blocked in read() is woken by close() and never races a reused
// descriptor number.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vantorelle::platform {

struct TerminalSize {
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
};

struct PtySpawnOptions {
    // The program and its arguments; empty runs login_shell() with no arguments.
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    TerminalSize size;
    // Set on top of the host's environment (a name given twice: the later value wins).
    std::vector<std::pair<std::string, std::string>> env;
};

// The user's shell: $SHELL when it names an executable by absolute path, else the shell of the
// passwd entry under the same rule, else /bin/sh.
std::string login_shell();

// The variables every workspace terminal gets on top of the host's environment.
std::vector<std::pair<std::string, std::string>> terminal_environment();

class PseudoTerminal {
public:
    // Opens a pseudo-terminal of the given size and starts the program in it: its own session
    // with the terminal as controlling tty, signal mask empty and every disposition default,
    // no descriptor of the host but the terminal on 0, 1 and 2.
    static Result<std::shared_ptr<PseudoTerminal>, std::string> spawn(const PtySpawnOptions& options);

    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    // Ends the program if it still runs (SIGKILL), reaps it and closes the descriptors.
    ~PseudoTerminal();

    // Blocks until output is available, then reads all the terminal holds, at most `size` bytes
    // (a fast writer's output comes in a few large reads, not one per 4 KiB line-discipline
    // buffer; a lone echo still returns at once). 0 means the output has ended: every holder of
    // the terminal side closed it, or close() was called.
    Result<std::size_t, std::string> read(char* buffer, std::size_t size);

    // Why input was refused: the terminal is gone for good, or it is behind with what it was
    // given before (more than max_queued_input bytes would wait) and may take input again.
    struct InputRefused {
        enum class Why { Ended, Busy };
        Why why = Why::Ended;
        std::string text;
    };

    // Queues bytes for the program's input; a writer thread feeds them to the terminal as it
    // takes them. Fails once the program has ended or the terminal is closed (Ended), or when
    // more than max_queued_input bytes would wait (Busy).
    Result<void, InputRefused> write_input(std::string_view bytes);
    static constexpr std::size_t max_queued_input = 4u << 20;

    // Sets the window size (TIOCSWINSZ); the foreground job gets SIGWINCH.
    Result<void, std::string> resize(TerminalSize size);

    // Ends the program: SIGKILL to its process group and SIGHUP to the terminal's foreground
    // job. Does nothing once the program has been reaped (no signal ever reaches a reused pid).
    Result<void, std::string> kill();

    // Blocks until the program ends and reaps it. The exit status, or 128 + the signal number
    // when a signal ended it; none when the wait itself failed. Later calls give the same.
    std::optional<std::uint32_t> wait();

    // Wakes a blocked read() (which then returns 0), stops the input writer and refuses
    // resizes. The program is not signalled; the descriptor closes with the last holder.
    void close();
    bool closed() const;

    int pid() const;

private:
    struct Impl;
    explicit PseudoTerminal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vantorelle::platform
