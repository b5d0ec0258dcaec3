#pragma once
// The rules of workspace terminals that do not depend on the registry: limits and names, the
// output backlog, each view's flow-control account, the messages, and the output reader that
// holds the shell back while a view lags.
//
//   TerminalStream stream;                              // a terminal's state and wake condition
//   stream.attach("view-1", channel_sink(channel));     // replays the backlog first
//   std::thread reader([&] { stream.run_reader(read_from_pty); });
//   stream.ack("view-1", total_bytes_received);
//   stream.finish(exit_code);                           // {"code":3,"type":"exit"} to every view
//
// Times come from an injectable clock; the 30-second staleness and the 1-second recheck are
// members of FlowLimits so tests can shrink them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.h"
#include "base/json.h"
#include "base/result.h"

namespace vantorelle::workspace {

using TerminalClock = std::chrono::steady_clock;
using TerminalInstant = TerminalClock::time_point;

inline constexpr std::size_t terminal_read_size = 65536;
inline constexpr std::size_t terminal_backlog_limit = 262144;
inline constexpr std::uint64_t terminal_flow_window = 1048576;
inline constexpr std::chrono::seconds terminal_stale_after{30};
inline constexpr std::chrono::seconds terminal_flow_wait_step{1};
inline constexpr std::chrono::milliseconds terminal_settle_time{100};
inline constexpr std::chrono::seconds terminal_close_wait{15};
inline constexpr std::size_t terminal_max_input = 65536;
inline constexpr std::size_t terminals_per_root = 6;
inline constexpr std::size_t views_per_terminal = 4;
inline constexpr std::size_t terminal_name_max = 32;
inline constexpr std::uint16_t terminal_size_max = 1000;

// Columns or rows clamped to 1..1000.
std::uint16_t clamp_terminal_dimension(std::uint64_t value);

// 1 to 32 bytes, each one of a-z, 0-9 and "-".
bool is_valid_terminal_name(std::string_view name);
// The lowest whole number from 1 up whose decimal text is not among `taken`.
std::string next_terminal_name(const std::vector<std::string>& taken);
// True when `data` is within the input limit of one message.
bool input_within_limit(std::string_view data);

// Message texts of the terminal errors.
std::string terminal_name_message(std::string_view name);  // 400 bad_request
std::string terminal_not_found_message(std::string_view name);  // 404 not_found
std::string too_many_terminals_message();  // 409 too_many_terminals
std::string too_many_views_message(std::string_view name);  // 409 too_many_sockets
std::string input_too_large_message();  // 400 bad_request
std::string terminal_did_not_start_message(std::string_view failure);  // 400 bad_request
std::string terminal_ended_message(std::string_view failure);
// The refusal of input while the shell is behind with earlier input (the terminal goes on).
std::string terminal_busy_message();  // 400 bad_request

// {"code": code or null, "type": "exit"}
json terminal_exit_message(std::optional<std::uint32_t> code);
// {"name", "persistent": true}, in that order.
ordered_json terminal_open_result(std::string_view name);
// {"name", "alive", "attached", "cwd"}, in that order.
ordered_json terminal_info(std::string_view name, bool alive, std::size_t attached, std::string_view cwd);

// The most recent output, at most `limit` bytes, oldest first: a ring that never reallocates
// once full.
class OutputBacklog {
public:
    explicit OutputBacklog(std::size_t limit = terminal_backlog_limit) : m_limit(limit) {}
    void append(std::string_view bytes);
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::string contents() const;

private:
    std::size_t m_limit;
    std::string m_ring;  // grows up to m_limit
    std::size_t m_start = 0;
    std::size_t m_size = 0;
};

// Where one view's output goes. Both sends report false once the view's channel is gone.
class TerminalSink {
public:
    virtual ~TerminalSink() = default;
    virtual bool send_bytes(std::string bytes) = 0;
    virtual bool send_json(const json& message) = 0;
    virtual bool alive() const { return true; }
};
std::shared_ptr<TerminalSink> channel_sink(framework::Channel channel);

struct FlowLimits {
    std::uint64_t window = terminal_flow_window;
    TerminalClock::duration stale_after = terminal_stale_after;
    TerminalClock::duration wait_step = terminal_flow_wait_step;
    std::size_t backlog = terminal_backlog_limit;
    std::size_t max_views = views_per_terminal;
};

struct TerminalViewAccount {
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    TerminalInstant last_ack;
    std::uint64_t unacknowledged() const { return sent > acked ? sent - acked : 0; }
};

// Backlog, exit and views of one terminal. Not thread-safe by itself: TerminalStream guards it.
class TerminalOutputState {
public:
    explicit TerminalOutputState(FlowLimits limits = {}) : m_limits(limits), m_backlog(limits.backlog) {}

    enum class Attach { Attached, Ended, TooManyViews };
    // Drops views whose channel is gone, then attaches `view_id` (replacing a view of that id):
    // the backlog goes to it first as one message.
    Attach attach(const std::string& view_id, std::shared_ptr<TerminalSink> sink, TerminalInstant now);
    // Appends to the backlog and sends to every view; a view whose send fails is removed.
    void deliver(std::string_view chunk);
    // Removes views more than a window behind whose last acknowledgement is older than the
    // stale time (exactly the stale time is not older). Returns how many went.
    std::size_t drop_stale_views(TerminalInstant now);
    // Some view is more than a window behind.
    bool holding_back() const;
    // Records a running total; false when there is no such view.
    bool ack(const std::string& view_id, std::uint64_t total, TerminalInstant now);
    bool detach(const std::string& view_id);
    // Records the end and hands every view the exit message, then removes them. False (and
    // nothing sent) when the end was already recorded.
    bool finish(std::optional<std::uint32_t> code);

    bool ended() const { return m_ended; }
    std::optional<std::uint32_t> exit_code() const { return m_code; }
    std::size_t view_count() const { return m_views.size(); }
    std::optional<TerminalViewAccount> view(const std::string& view_id) const;
    const OutputBacklog& backlog() const { return m_backlog; }

private:
    struct View {
        std::shared_ptr<TerminalSink> sink;
        TerminalViewAccount account;
    };
    FlowLimits m_limits;
    OutputBacklog m_backlog;
    std::map<std::string, View> m_views;
    bool m_ended = false;
    std::optional<std::uint32_t> m_code;
};

// A terminal's state behind its lock, with the wake condition the output reader waits on.
class TerminalStream {
public:
    using ReadFn = std::function<Result<std::size_t, std::string>(char* buffer, std::size_t size)>;
    explicit TerminalStream(FlowLimits limits = {}, std::function<TerminalInstant()> clock = TerminalClock::now)
        : m_limits(limits), m_clock(std::move(clock)), m_state(limits) {}

    TerminalOutputState::Attach attach(const std::string& view_id, std::shared_ptr<TerminalSink> sink);
    void ack(const std::string& view_id, std::uint64_t total);
    void detach(const std::string& view_id);
    bool finish(std::optional<std::uint32_t> code);
    void wake();

    // The output reader: reads until the output ends, a read fails or the end is recorded,
    // delivering every chunk and holding back while a view lags (rechecking staleness every
    // wait step and whenever woken).
    void run_reader(const ReadFn& read);

    // Waits until the end is recorded or `limit` passes; true when it was recorded.
    bool wait_ended(std::chrono::milliseconds limit);

    bool ended() const;
    std::size_t view_count() const;
    // Runs `f` on the state under the lock.
    template <class F>
    auto with_state(F&& f) const {
        std::lock_guard lock(m_mutex);
        return f(m_state);
    }

private:
    FlowLimits m_limits;
    std::function<TerminalInstant()> m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    TerminalOutputState m_state;
};

}  // namespace vantorelle::workspace
