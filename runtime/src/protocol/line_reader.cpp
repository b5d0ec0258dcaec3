#include "protocol/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantorelle::runtime {

static constexpr size_t kChunk = 64 * 1024;

bool LineReader::fill() {
    if (m_eof) return false;
    if (m_pos > 0) {
        m_buf.erase(0, m_pos);
        m_pos = 0;
    }
    size_t old = m_buf.size();
    m_buf.resize(old + kChunk);
    for (;;) {
        ssize_t n = ::read(m_fd, m_buf.data() + old, kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_buf.resize(old);
            m_eof = true;
            return false;
        }
        m_buf.resize(old + static_cast<size_t>(n));
        return true;
    }
}

LineReader::Status LineReader::next(std::string& line) {
    bool dropping = false;
    for (;;) {
        size_t nl = m_buf.find('\n', m_pos);
        if (nl != std::string::npos) {
            size_t len = nl - m_pos;
            if (dropping || len > m_max + (len > 0 && m_buf[nl - 1] == '\r' ? 1 : 0)) {
                m_pos = nl + 1;
                return Status::Dropped;
            }
            line.assign(m_buf, m_pos, len);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            m_pos = nl + 1;
            return Status::Line;
        }
        // No newline yet: an over-long partial line is discarded and only its end is looked for.
        if (m_buf.size() - m_pos > m_max + 1) {
            dropping = true;
            m_buf.clear();
            m_pos = 0;
        }
        if (!fill()) {
            if (dropping) {
                m_buf.clear();
                m_pos = 0;
                return Status::Dropped;
            }
            if (m_pos < m_buf.size()) {
                line.assign(m_buf, m_pos, std::string::npos);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                m_buf.clear();
                m_pos = 0;
                if (line.size() > m_max) return Status::Dropped;
                return Status::Line;
            }
            return Status::End;
        }
    }
}

}  // namespace vantorelle::runtime
