#pragma once
// When a window's page is loaded again after its web process ended unasked (a crash, or WebKit's
// own memory limit): at once, unless it has already been loaded again this way kMaxReloads times
// within kWindow, so a page that crashes on every load does not keep the host busy.

#include <chrono>
#include <deque>

namespace vantorelle::framework {

class CrashReloads {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxReloads = 3;
    static constexpr auto kWindow = std::chrono::seconds(60);

    // Whether the page may be loaded again now; a yes counts as one of the reloads.
    bool allow(Clock::time_point now) {
        while (!m_recent.empty() && now - m_recent.front() >= kWindow) m_recent.pop_front();
        if (static_cast<int>(m_recent.size()) >= kMaxReloads) return false;
        m_recent.push_back(now);
        return true;
    }

private:
    std::deque<Clock::time_point> m_recent;
};

}  // namespace vantorelle::framework
