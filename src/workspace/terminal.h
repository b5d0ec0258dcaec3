#pragma once
// Workspace terminals: shells in pseudo-terminals, kept in the terminal registry by root, that
// outlive the page's views of them.
//
//   TerminalOpenRequest request{.name = std::nullopt, .cols = 80, .rows = 24, .view_id = "v1", .sink = sink};
//   auto opened = open_or_attach_terminal(registry, root, request);   // {"name":"1","persistent":true}
//   write_terminal_input(registry, root, "1", "ls\r");                // queued, returns at once
//   ack_terminal_output(registry, root, "1", "v1", total_received);
//   close_terminal(registry, root, "1");                              // returns once views got the exit
//
// Each terminal has two threads: "terminal-{name}-read" copies output to the backlog and the
// views and holds the shell back while a view lags; "terminal-{name}-wait" notices the shell's
// end, takes the terminal out of the registry and sends every view the exit message.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/local_error.h"
#include "workspace/registries.h"
#include "workspace/terminal_logic.h"
#include "platform/pseudo_terminal.h"
#include "base/json.h"
#include "base/result.h"

namespace vantorelle::workspace {

// Times and the program, injectable so tests need neither half a minute nor the user's shell.
struct TerminalSettings {
    FlowLimits flow;
    std::function<TerminalInstant()> clock = TerminalClock::now;
    std::chrono::milliseconds settle = terminal_settle_time;
    std::chrono::milliseconds close_wait = terminal_close_wait;
    // Empty: the user's login shell.
    std::vector<std::string> argv;
};

class Terminal final : public TerminalEntry {
public:
    Terminal(std::string name, std::filesystem::path cwd, std::shared_ptr<platform::PseudoTerminal> pty,
             const TerminalSettings& settings);

    const std::string& name() const { return m_name; }
    const std::filesystem::path& cwd() const { return m_cwd; }
    TerminalStream& stream() { return m_stream; }
    const TerminalStream& stream() const { return m_stream; }
    const std::shared_ptr<platform::PseudoTerminal>& pty() const { return m_pty; }
    const TerminalSettings& settings() const { return m_settings; }

    // The killer; the caller holds `lock`.
    void kill_shell() override;
    void finish_without_code() override { finish(std::nullopt); }
    // Records the end, hands every view the exit message, then closes the pseudo-terminal. A
    // second call sends nothing.
    void finish(std::optional<std::uint32_t> code);
    // Resizes while the pseudo-terminal is open; an ended terminal is left alone.
    Result<void, std::string> resize(platform::TerminalSize size);

private:
    std::string m_name;
    std::filesystem::path m_cwd;
    TerminalSettings m_settings;
    std::shared_ptr<platform::PseudoTerminal> m_pty;  // reader, writer, killer and waiter at once
    std::mutex m_master_lock;
    bool m_has_console = true;
    TerminalStream m_stream;
};

struct TerminalOpenRequest {
    std::optional<std::string> name;
    std::optional<std::string> cwd;  // a page path below the root
    std::uint64_t cols = 80;
    std::uint64_t rows = 24;
    std::string view_id;
    std::shared_ptr<TerminalSink> sink;
};

// The registry key of a canonical root.
std::string terminal_root_key(const std::filesystem::path& root);

// Starts a terminal or attaches a view to the running one of that name.
Result<ordered_json, LocalError> open_or_attach_terminal(const TerminalRegistry& registry,
                                                         const std::filesystem::path& root,
                                                         const TerminalOpenRequest& request,
                                                         const TerminalSettings& settings = {});

// The first terminal of `root` named `name`, whatever its exit state.
std::shared_ptr<Terminal> find_terminal(const TerminalRegistry& registry, const std::filesystem::path& root,
                                        std::string_view name);

// [{"name","alive","attached","cwd"}] in order of creation.
ordered_json list_terminals(const TerminalRegistry& registry, const std::filesystem::path& root);

Result<void, LocalError> write_terminal_input(const TerminalRegistry& registry, const std::filesystem::path& root,
                                              std::string_view name, std::string_view data);
Result<void, LocalError> resize_terminal(const TerminalRegistry& registry, const std::filesystem::path& root,
                                         std::string_view name, std::uint64_t cols, std::uint64_t rows);
void ack_terminal_output(const TerminalRegistry& registry, const std::filesystem::path& root, std::string_view name,
                         const std::string& view_id, std::uint64_t bytes);
void detach_terminal_view(const TerminalRegistry& registry, const std::filesystem::path& root, std::string_view name,
                          const std::string& view_id);

// Ends the shell of a running terminal and returns the terminal to wait on, or not_found 404.
Result<std::shared_ptr<Terminal>, LocalError> begin_close_terminal(const TerminalRegistry& registry,
                                                                   const std::filesystem::path& root,
                                                                   std::string_view name);
// Waits until the end is recorded (every view has its exit message) or the close wait passes.
bool wait_terminal_closed(Terminal& terminal);
// Both of the above.
Result<void, LocalError> close_terminal(const TerminalRegistry& registry, const std::filesystem::path& root,
                                        std::string_view name);

}  // namespace vantorelle::workspace
