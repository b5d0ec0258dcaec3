/*
 * Keeps shells running per root folder and lets views come and go without ending them. An open
 * finds a terminal by name or spawns a shell, registers it under the registry lock, then starts a
 * detached reader thread and a detached waiter thread and attaches the view. Input, resize,
 * acknowledgement, detach and close each look the terminal up again by root and name. When the
 * shell exits, the waiter takes the terminal out of the registry and records the end in its
 * stream, which is what a close waits for. Both threads hold a shared pointer, so a terminal
 * outlives its registry entry while they run.
 */
#include "workspace/terminal.h"

#include <algorithm>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

#include "platform/crash_handler.h"
#include "workspace/paths.h"

namespace vantorelle::workspace {
namespace fs = std::filesystem;

namespace {

// Names a thread from the thread that started it, so the name is in place once the open
// returns; pthread names hold 15 bytes.
void name_thread(std::thread& thread, const std::string& name) {
    // A longer name would be refused outright and leave the thread unnamed. "terminal-1-read" is
    // exactly 15 bytes and fits, while "terminal-10-read" becomes "terminal-10-rea".
    std::string shortened = name.substr(0, 15);
    pthread_setname_np(thread.native_handle(), shortened.c_str());
}

LocalError not_found(std::string_view name) {
    return make_local_error(LocalErrorCode::NotFound, terminal_not_found_message(name));
}

// The registry holds the base type, so this gives null for an entry of another kind, and callers
// have to skip it.
std::shared_ptr<Terminal> as_terminal(const std::shared_ptr<TerminalEntry>& entry) {
    return std::dynamic_pointer_cast<Terminal>(entry);
}

// The caller holds the registry lock, since the list can change under any other open or exit. The
// returned pointer keeps the terminal alive after that lock is released.
std::shared_ptr<Terminal> find_locked(const std::vector<std::shared_ptr<TerminalEntry>>& list, std::string_view name) {
    for (const auto& entry : list)
        if (auto terminal = as_terminal(entry); terminal && terminal->name() == name) return terminal;
    return nullptr;
}

// Matches by address rather than by name, so a newer terminal that has since taken the same name
// stays registered. Calling it for an entry already gone does nothing. The root's list stays in
// the map even when it becomes empty.
void unregister(const TerminalRegistry& registry, const std::string& key, const Terminal* terminal) {
    std::lock_guard lock(registry->lock);
    auto found = registry->by_root.find(key);
    if (found == registry->by_root.end()) return;
    std::erase_if(found->second, [&](const auto& entry) { return entry.get() == terminal; });
}

// Ends a terminal that never got both of its threads, so it is not counted as running.
void abandon(const TerminalRegistry& registry, const std::string& key, const std::shared_ptr<Terminal>& terminal) {
    // Unregistering comes first so that no new open can find the terminal while it is being ended.
    unregister(registry, key, terminal.get());
    {
        std::lock_guard lock(terminal->lock);
        terminal->kill_shell();
    }
    // Views that attached in the meantime get the exit message with a null code. Closing the
    // pseudo-terminal also ends a reader that did start before the waiter failed.
    terminal->finish(std::nullopt);
}

// Must be called without the registry lock: a failed start goes through abandon, which takes that
// lock itself, and the mutex is not recursive. Thread creation reports failure by throwing
// std::system_error, which is turned into an error result here.
Result<void, LocalError> start_threads(const TerminalRegistry& registry, const std::string& key,
                                       const std::shared_ptr<Terminal>& terminal) {
    try {
        std::thread reader([terminal] {
            platform::prepare_thread_for_crashes();
            // The local copy keeps the pseudo-terminal referenced for as long as the read
            // callback, which captures it by reference, is in use.
            auto pty = terminal->pty();
            terminal->stream().run_reader([&pty](char* buffer, std::size_t size) { return pty->read(buffer, size); });
        });
        name_thread(reader, "terminal-" + terminal->name() + "-read");
        reader.detach();
    } catch (const std::system_error& e) {
        abandon(registry, key, terminal);
        return Err{bad_request_error(e.code().message())};
    }
    try {
        // The key is captured by value because this thread outlives the call that started it.
        std::thread waiter([registry, key, terminal] {
            platform::prepare_thread_for_crashes();
            std::optional<std::uint32_t> code = terminal->pty()->wait();
            // Output the shell wrote just before it ended still reaches the views.
            std::this_thread::sleep_for(terminal->settings().settle);
            // Leaving the registry before the exit message goes out means that a page reacting to
            // that message by reopening the name gets a new shell, not the ended one.
            unregister(registry, key, terminal.get());
            terminal->finish(code);
        });
        name_thread(waiter, "terminal-" + terminal->name() + "-wait");
        waiter.detach();
    } catch (const std::system_error& e) {
        abandon(registry, key, terminal);
        return Err{bad_request_error(e.code().message())};
    }
    return {};
}

// Attaches first and resizes after, so a refused view does not change the size the other views are
// using. A terminal that ended between lookup and attach is reported as not found, the same as one
// that was never there. The resize result is dropped because the view is already attached by then.
Result<ordered_json, LocalError> attach(const std::shared_ptr<Terminal>& terminal, const TerminalOpenRequest& request,
                                        platform::TerminalSize size) {
    switch (terminal->stream().attach(request.view_id, request.sink)) {
        case TerminalOutputState::Attach::Ended:
            return Err{not_found(terminal->name())};
        case TerminalOutputState::Attach::TooManyViews:
            return Err{make_local_error(LocalErrorCode::TooManySockets, too_many_views_message(terminal->name()))};
        case TerminalOutputState::Attach::Attached:
            break;
    }
    (void)terminal->resize(size);
    return terminal_open_result(terminal->name());
}

}  // namespace

// A new terminal counts as having a console, so the pseudo-terminal passed in has to be open
// already. The settings are copied, and the waiter and close use that copy later.
Terminal::Terminal(std::string name, fs::path cwd, std::shared_ptr<platform::PseudoTerminal> pty,
                   const TerminalSettings& settings)
    : m_name(std::move(name)),
      m_cwd(std::move(cwd)),
      m_settings(settings),
      m_pty(std::move(pty)),
      m_stream(settings.flow, settings.clock) {}

void Terminal::kill_shell() { (void)m_pty->kill(); }

// The stream is finished before the console is closed, so the exit message does not depend on the
// reader noticing the close. m_has_console is read and cleared under m_master_lock, which keeps a
// resize from reaching a closed pseudo-terminal and lets the close happen once.
void Terminal::finish(std::optional<std::uint32_t> code) {
    m_stream.finish(code);
    std::lock_guard lock(m_master_lock);
    if (!m_has_console) return;
    m_has_console = false;
    // Wakes the reader (its read gives 0) rather than closing a descriptor under it.
    m_pty->close();
}

Result<void, std::string> Terminal::resize(platform::TerminalSize size) {
    std::lock_guard lock(m_master_lock);
    if (!m_has_console) return {};
    return m_pty->resize(size);
}

// Normalizes the text only, so "/a/./b" and "/a/b" share a key, but symbolic links are not
// followed. Roots have to be canonical before they get here, or one folder could end up with two
// lists.
std::string terminal_root_key(const fs::path& root) { return root.lexically_normal().native(); }

std::shared_ptr<Terminal> find_terminal(const TerminalRegistry& registry, const fs::path& root, std::string_view name) {
    std::lock_guard lock(registry->lock);
    auto found = registry->by_root.find(terminal_root_key(root));
    if (found == registry->by_root.end()) return nullptr;
    return find_locked(found->second, name);
}

// A request without a name always asks for a new terminal; one with a name attaches if that
// terminal is running and creates it otherwise. The sink is checked up front because the stream
// calls it without a null check.
Result<ordered_json, LocalError> open_or_attach_terminal(const TerminalRegistry& registry, const fs::path& root,
                                                         const TerminalOpenRequest& request,
                                                         const TerminalSettings& settings) {
    platform::TerminalSize size{clamp_terminal_dimension(request.cols), clamp_terminal_dimension(request.rows)};
    if (!request.sink) return Err{bad_request_error("A terminal needs an output channel")};

    if (request.name) {
        if (!is_valid_terminal_name(*request.name)) return Err{bad_request_error(terminal_name_message(*request.name))};
        // This early attach skips the folder check below, so cwd has no effect on a terminal that
        // already runs.
        if (auto running = find_terminal(registry, root, *request.name)) return attach(running, request, size);
    }

    fs::path start = root;
    if (request.cwd) {
        auto resolved = resolve_in_root(root, *request.cwd);
        if (!resolved) return Err{std::move(resolved).error()};
        start = std::move(resolved).value();
    }
    struct stat st {};
    // Checked before spawning so that a missing folder gives a clear message and uses up no
    // terminal slot.
    if (::stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Err{bad_request_error(slash_text(start) + " is not a folder")};

    const std::string key = terminal_root_key(root);
    std::shared_ptr<Terminal> terminal;
    bool started = false;
    {
        // Held from the cleanup until the new entry is in the list. Releasing it in between would
        // let two opens pass the limit together or pick the same free number.
        std::lock_guard lock(registry->lock);
        auto& list = registry->by_root[key];
        // finish_without_code can end a terminal without unregistering it, so ended ones are
        // cleared here before they count against the limit or match the name. This takes the
        // stream's mutex inside the registry lock; code holding a stream's mutex must not take the
        // registry lock.
        std::erase_if(list, [](const auto& entry) {
            auto t = as_terminal(entry);
            return t && t->stream().ended();
        });
        // Two opens of the same new name at once: the later one attaches to the first one's shell
        // instead of starting a second terminal under that name.
        if (request.name) terminal = find_locked(list, *request.name);
        if (!terminal) {
            if (list.size() >= terminals_per_root)
                return Err{make_local_error(LocalErrorCode::TooManyTerminals, too_many_terminals_message())};
            std::string name;
            if (request.name) {
                name = *request.name;
            } else {
                std::vector<std::string> taken;
                // Names chosen by callers count too: an explicit "2" makes the automatic numbering
                // skip 2.
                for (const auto& entry : list)
                    if (auto t = as_terminal(entry)) taken.push_back(t->name());
                name = next_terminal_name(taken);
            }
            platform::PtySpawnOptions options;
            options.argv = settings.argv;
            options.cwd = start;
            options.size = size;
            options.env = platform::terminal_environment();
            auto pty = platform::PseudoTerminal::spawn(options);
            if (!pty) return Err{bad_request_error(terminal_did_not_start_message(pty.error()))};
            terminal = std::make_shared<Terminal>(std::move(name), start, std::move(pty).value(), settings);
            list.push_back(terminal);
            started = true;
        }
    }
    // Runs only for the open that spawned the shell, so a terminal never gets a second pair of
    // threads. It waits until the registry lock is released, as start_threads requires.
    if (started) {
        auto threads = start_threads(registry, key, terminal);
        if (!threads) return Err{std::move(threads).error()};
    }
    // Output read before this point is not lost to the view, since attaching replays the backlog.
    return attach(terminal, request, size);
}

ordered_json list_terminals(const TerminalRegistry& registry, const fs::path& root) {
    ordered_json list = ordered_json::array();
    std::lock_guard lock(registry->lock);
    auto found = registry->by_root.find(terminal_root_key(root));
    if (found == registry->by_root.end()) return list;
    for (const auto& entry : found->second) {
        auto terminal = as_terminal(entry);
        if (!terminal) continue;
        // Both values are read in one call under the stream's mutex, so an entry cannot show as
        // ended while still counting views from before its end.
        auto [alive, attached] = terminal->stream().with_state(
            [](const TerminalOutputState& state) { return std::pair{!state.ended(), state.view_count()}; });
        list.push_back(terminal_info(terminal->name(), alive, attached, slash_text(terminal->cwd())));
    }
    return list;
}

// The size limit is checked before the lookup, so oversized input gets the same answer whether or
// not the terminal exists. Refused input maps to Conflict when the queue is busy, which is worth
// retrying, and to a bad request otherwise.
Result<void, LocalError> write_terminal_input(const TerminalRegistry& registry, const fs::path& root,
                                              std::string_view name, std::string_view data) {
    if (!input_within_limit(data)) return Err{bad_request_error(input_too_large_message())};
    auto terminal = find_terminal(registry, root, name);
    if (!terminal) return Err{not_found(name)};
    // Queued for the terminal's writer thread: a shell that does not read never blocks the caller.
    auto written = terminal->pty()->write_input(data);
    if (written) return {};
    // A shell that is behind with earlier input keeps running: the page may send again later.
    if (written.error().why == platform::PseudoTerminal::InputRefused::Why::Busy)
        return Err{make_local_error(LocalErrorCode::Conflict, terminal_busy_message())};
    return Err{bad_request_error(terminal_ended_message(written.error().text))};
}

Result<void, LocalError> resize_terminal(const TerminalRegistry& registry, const fs::path& root,
                                         std::string_view name, std::uint64_t cols, std::uint64_t rows) {
    auto terminal = find_terminal(registry, root, name);
    if (!terminal) return Err{not_found(name)};
    // Out of range sizes are clamped instead of refused, so 0 columns become 1.
    auto resized = terminal->resize({clamp_terminal_dimension(cols), clamp_terminal_dimension(rows)});
    if (!resized) return Err{bad_request_error(resized.error())};
    return {};
}

void ack_terminal_output(const TerminalRegistry& registry, const fs::path& root, std::string_view name,
                         const std::string& view_id, std::uint64_t bytes) {
    // An acknowledgement can arrive after the terminal has gone, so an unknown name is ignored
    // instead of reported.
    if (auto terminal = find_terminal(registry, root, name)) terminal->stream().ack(view_id, bytes);
}

void detach_terminal_view(const TerminalRegistry& registry, const fs::path& root, std::string_view name,
                          const std::string& view_id) {
    if (auto terminal = find_terminal(registry, root, name)) terminal->stream().detach(view_id);
}

// Only kills the shell. The waiter thread then sees the exit, unregisters the terminal and sends
// the exit message, and the returned pointer keeps the terminal valid for waiting after it has
// left the registry.
Result<std::shared_ptr<Terminal>, LocalError> begin_close_terminal(const TerminalRegistry& registry,
                                                                   const fs::path& root, std::string_view name) {
    auto terminal = find_terminal(registry, root, name);
    if (!terminal) return Err{not_found(name)};
    {
        std::lock_guard lock(terminal->lock);
        terminal->kill_shell();
    }
    return terminal;
}

// False means the close wait ran out before the end was recorded.
bool wait_terminal_closed(Terminal& terminal) {
    return terminal.stream().wait_ended(terminal.settings().close_wait);
}

// Succeeds even if the wait runs out, because the kill has been requested by then and the waiter
// thread finishes the rest on its own.
Result<void, LocalError> close_terminal(const TerminalRegistry& registry, const fs::path& root, std::string_view name) {
    auto terminal = begin_close_terminal(registry, root, name);
    if (!terminal) return Err{std::move(terminal).error()};
    (void)wait_terminal_closed(*terminal.value());
    return {};
}

}  // namespace vantorelle::workspace
