/*
 * Holds the terminal rules that need no real shell: names, sizes, messages, the output backlog and
 * flow control towards the views. Each chunk read goes into a bounded backlog and out to the
 * attached views, and a view that attaches later is first sent the backlog. Views acknowledge the
 * total they have received, and the reader pauses while one lags beyond the window.
 * TerminalOutputState has no lock of its own; TerminalStream calls it under a mutex and uses a
 * condition variable to wake the paused reader and those waiting for the end.
 */
#include "workspace/terminal_logic.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace vantorelle::workspace {

std::uint16_t clamp_terminal_dimension(std::uint64_t value) {
    // Clamping happens in 64 bits, before the narrowing: 65537 cast directly would wrap to 1, and
    // 0 is raised to 1.
    return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(value, 1, terminal_size_max));
}

// Compares plain bytes, so the result does not depend on the locale: "build-2" passes, while
// "Build", "a b" and the empty name fail.
bool is_valid_terminal_name(std::string_view name) {
    if (name.empty() || name.size() > terminal_name_max) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Gives the lowest free number, so numbers are reused: with "1" and "3" taken the result is "2".
// The loop ends because the list of taken names is finite.
std::string next_terminal_name(const std::vector<std::string>& taken) {
    for (std::uint64_t n = 1;; ++n) {
        std::string name = std::to_string(n);
        if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
    }
}

bool input_within_limit(std::string_view data) { return data.size() <= terminal_max_input; }

std::string terminal_name_message(std::string_view name) {
    return fmt::format("A terminal's name is 1-32 of a-z, 0-9 and -: {}", name);
}
std::string terminal_not_found_message(std::string_view name) { return fmt::format("terminal {} not found", name); }
std::string too_many_terminals_message() {
    return fmt::format("At most {} terminals (too_many_terminals)", terminals_per_root);
}
std::string too_many_views_message(std::string_view name) {
    return fmt::format("Terminal {} is open in {} places", name, views_per_terminal);
}
std::string input_too_large_message() {
    return fmt::format("Input is limited to {} KiB a message", terminal_max_input / 1024);
}
std::string terminal_did_not_start_message(std::string_view failure) {
    return fmt::format("The terminal did not start: {}", failure);
}
std::string terminal_ended_message(std::string_view failure) { return fmt::format("The terminal ended: {}", failure); }

std::string terminal_busy_message() {
    return "The terminal is busy: it has not yet taken the input sent before. Try again in a moment.";
}

json terminal_exit_message(std::optional<std::uint32_t> code) {
    json message = json::object();
    // A missing code is sent as null, which keeps an unknown exit distinct from a normal exit with
    // 0.
    message["code"] = code ? json(*code) : json(nullptr);
    message["type"] = "exit";
    return message;
}

ordered_json terminal_open_result(std::string_view name) {
    ordered_json result = ordered_json::object();
    result["name"] = std::string(name);
    result["persistent"] = true;
    return result;
}

ordered_json terminal_info(std::string_view name, bool alive, std::size_t attached, std::string_view cwd) {
    ordered_json info = ordered_json::object();
    info["name"] = std::string(name);
    info["alive"] = alive;
    info["attached"] = attached;
    info["cwd"] = std::string(cwd);
    return info;
}

// ---------------------------------------------------------------------------------------------

void OutputBacklog::append(std::string_view bytes) {
    if (m_limit == 0) return;
    // A chunk that fills the whole ring replaces it, and only its last m_limit bytes are kept.
    if (bytes.size() >= m_limit) {
        bytes = bytes.substr(bytes.size() - m_limit);
        m_ring.assign(bytes);
        m_start = 0;
        m_size = m_limit;
        return;
    }
    // Still growing: append at the end of the unwrapped buffer.
    if (m_ring.size() < m_limit) {
        // While the ring is below its limit m_start stays 0, so the string can simply grow. What
        // does not fit falls through to the overwriting loop.
        std::size_t room = m_limit - m_ring.size();
        std::size_t now = std::min(room, bytes.size());
        m_ring.append(bytes.substr(0, now));
        m_size += now;
        bytes.remove_prefix(now);
        if (bytes.empty()) return;
    }
    // Full ring: overwrite the oldest bytes.
    while (!bytes.empty()) {
        // With a limit of 8, "abcdefgh" stored and "XYZ" arriving, end is 0 and run is 3. The ring
        // becomes "XYZdefgh" and m_start moves to 3, now the oldest byte. A chunk that crosses the
        // end of the buffer takes a second pass from index 0.
        std::size_t end = (m_start + m_size) % m_limit;
        std::size_t run = std::min(bytes.size(), m_limit - end);
        m_ring.replace(end, run, bytes.substr(0, run));
        bytes.remove_prefix(run);
        std::size_t grown = std::min(run, m_limit - m_size);
        m_size += grown;
        m_start = (m_start + (run - grown)) % m_limit;
    }
}

std::string OutputBacklog::contents() const {
    std::string out;
    out.reserve(m_size);
    // Reads from the oldest byte to the end of the buffer, then the wrapped part. For "XYZdefgh"
    // with m_start 3 that is 5 bytes, "defgh", then 3, "XYZ".
    std::size_t first = std::min(m_size, m_ring.size() - m_start);
    out.append(m_ring, m_start, first);
    out.append(m_ring, 0, m_size - first);
    return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Passes the channel's send result through, since a false from send_bytes is what makes deliver
// drop the view.
class ChannelSink final : public TerminalSink {
public:
    explicit ChannelSink(framework::Channel channel) : m_channel(std::move(channel)) {}
    bool send_bytes(std::string bytes) override { return m_channel.send_bytes(std::move(bytes)); }
    bool send_json(const json& message) override { return m_channel.send(message); }
    bool alive() const override { return m_channel.alive(); }

private:
    framework::Channel m_channel;
};

}  // namespace

std::shared_ptr<TerminalSink> channel_sink(framework::Channel channel) {
    return std::make_shared<ChannelSink>(std::move(channel));
}

// The sink must not be null. Attaching under an id already in use replaces that view's sink and
// restarts its account, which lets a page reconnect.
TerminalOutputState::Attach TerminalOutputState::attach(const std::string& view_id, std::shared_ptr<TerminalSink> sink,
                                                        TerminalInstant now) {
    if (m_ended) return Attach::Ended;
    // Dead views are removed before counting, so closed pages do not use up the places of new
    // ones.
    std::erase_if(m_views, [](const auto& entry) { return !entry.second.sink || !entry.second.sink->alive(); });
    // A known id is let in even at the limit, because it replaces a view and adds none.
    if (m_views.size() >= m_limits.max_views && !m_views.contains(view_id)) return Attach::TooManyViews;
    std::uint64_t sent = 0;
    if (!m_backlog.empty()) {
        std::string replay = m_backlog.contents();
        // Replayed bytes count as sent: after a replay of 5000 bytes the account starts at sent
        // 5000 and acked 0, so the view's acknowledged totals must include the replay.
        sent = replay.size();
        (void)sink->send_bytes(std::move(replay));
    }
    View& view = m_views[view_id];
    view.sink = std::move(sink);
    view.account = TerminalViewAccount{sent, 0, now};
    return Attach::Attached;
}

// Storing and sending happen in one call under the stream's mutex, so a view attaching at the same
// time gets the chunk either in its replay or live, not twice and not never.
void TerminalOutputState::deliver(std::string_view chunk) {
    if (chunk.empty()) return;
    m_backlog.append(chunk);
    for (auto it = m_views.begin(); it != m_views.end();) {
        it->second.account.sent += chunk.size();
        if (it->second.sink->send_bytes(std::string(chunk))) ++it;
        else it = m_views.erase(it);
    }
}

// A view goes only if it is both beyond the window and silent for longer than stale_after. A slow
// view that keeps acknowledging stays, and so does an idle one that is within the window.
std::size_t TerminalOutputState::drop_stale_views(TerminalInstant now) {
    return std::erase_if(m_views, [&](const auto& entry) {
        const TerminalViewAccount& account = entry.second.account;
        return account.unacknowledged() > m_limits.window && now - account.last_ack > m_limits.stale_after;
    });
}

// One lagging view is enough to hold the shell back for all of them. With no views this is false,
// so an unwatched shell keeps running into the backlog.
bool TerminalOutputState::holding_back() const {
    return std::any_of(m_views.begin(), m_views.end(),
                       [&](const auto& entry) { return entry.second.account.unacknowledged() > m_limits.window; });
}

bool TerminalOutputState::ack(const std::string& view_id, std::uint64_t total, TerminalInstant now) {
    auto found = m_views.find(view_id);
    if (found == m_views.end()) return false;
    // Totals are cumulative, so a late smaller one must not undo progress: 3000 followed by 2000
    // leaves acked at 3000. It still counts as a sign of life for the stale check.
    found->second.account.acked = std::max(found->second.account.acked, total);
    found->second.account.last_ack = now;
    return true;
}

bool TerminalOutputState::detach(const std::string& view_id) { return m_views.erase(view_id) != 0; }

// The first call decides the code; later ones return false and send nothing. Clearing the views
// also means that holding_back can no longer keep the reader waiting.
bool TerminalOutputState::finish(std::optional<std::uint32_t> code) {
    if (m_ended) return false;
    m_ended = true;
    m_code = code;
    json message = terminal_exit_message(code);
    for (auto& [id, view] : m_views) (void)view.sink->send_json(message);
    m_views.clear();
    return true;
}

std::optional<TerminalViewAccount> TerminalOutputState::view(const std::string& view_id) const {
    auto found = m_views.find(view_id);
    if (found == m_views.end()) return std::nullopt;
    return found->second.account;
}

// ---------------------------------------------------------------------------------------------

TerminalOutputState::Attach TerminalStream::attach(const std::string& view_id, std::shared_ptr<TerminalSink> sink) {
    std::lock_guard lock(m_mutex);
    return m_state.attach(view_id, std::move(sink), m_clock());
}

void TerminalStream::ack(const std::string& view_id, std::uint64_t total) {
    {
        std::lock_guard lock(m_mutex);
        m_state.ack(view_id, total, m_clock());
    }
    // Notified after the mutex is released, so the woken reader does not block on it straight
    // away.
    m_wake.notify_all();
}

void TerminalStream::detach(const std::string& view_id) {
    {
        std::lock_guard lock(m_mutex);
        m_state.detach(view_id);
    }
    // The view that left may have been the one holding the reader back.
    m_wake.notify_all();
}

bool TerminalStream::finish(std::optional<std::uint32_t> code) {
    bool first;
    {
        std::lock_guard lock(m_mutex);
        first = m_state.finish(code);
    }
    m_wake.notify_all();
    return first;
}

void TerminalStream::wake() { m_wake.notify_all(); }

void TerminalStream::run_reader(const ReadFn& read) {
    std::vector<char> buffer(terminal_read_size);
    for (;;) {
        // Reads without the mutex, because a read can block for as long as the shell is quiet
        // while views still need to attach and acknowledge.
        auto n = read(buffer.data(), buffer.size());
        // Ends the reader without recording an end; that is left to whoever calls finish, who
        // knows the exit code.
        if (!n.ok() || n.value() == 0) return;
        std::unique_lock lock(m_mutex);
        m_state.deliver(std::string_view(buffer.data(), n.value()));
        // Nothing is read while this loop waits, so the pseudo-terminal fills up and the shell's
        // writes block. Stale views are dropped before the check so that an abandoned page cannot
        // hold the shell forever.
        for (;;) {
            m_state.drop_stale_views(m_clock());
            if (m_state.ended() || !m_state.holding_back()) break;
            // Waits in steps because a view going stale is a matter of time passing, which
            // notifies nobody. The mutex is released during the wait, so acknowledgements can get
            // in.
            m_wake.wait_for(lock, m_limits.wait_step);
        }
        if (m_state.ended()) return;
    }
}

bool TerminalStream::wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The predicate is checked before waiting, so a terminal that has already ended returns true
    // at once, and wakes caused by acknowledgements do not end the wait early.
    return m_wake.wait_for(lock, limit, [&] { return m_state.ended(); });
}

bool TerminalStream::ended() const {
    std::lock_guard lock(m_mutex);
    return m_state.ended();
}

std::size_t TerminalStream::view_count() const {
    std::lock_guard lock(m_mutex);
    return m_state.view_count();
}

}  // namespace vantorelle::workspace
