#pragma once
// The protocol's output: one JSON object per line on the runtime's standard output. Lines from
// different threads never interleave, and no line is longer than the host relays.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/json.h"
#include "protocol/limits.h"

namespace vantorelle::runtime {

class Output {
public:
    explicit Output(int fd) : m_fd(fd) {}

    // Writes `value` as one line. An answer or event that would not fit is replaced by an error
    // answer for its request id (false is returned then); other over-long lines are dropped.
    bool line(const json& value);
    bool broken() const { return m_broken.load(); }

private:
    void write_text(const std::string& text);

    std::mutex m_mutex;
    int m_fd;
    std::atomic<bool> m_broken{false};
};

}  // namespace vantorelle::runtime
