#include "protocol/output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "protocol/errors.h"

namespace vantorelle::runtime {

bool Output::line(const json& value) {
    std::string text = dump_json(value);
    if (text.size() <= kMaxLine) {
        text += '\n';
        write_text(text);
        return true;
    }
    std::fprintf(stderr, "an answer of %zu bytes is larger than the host relays\n", text.size());
    const json* id = value.is_object() && value.contains("id") ? &value["id"] : nullptr;
    if (!id) return false;
    RtError e = internal_error(fmt::format(
        "The answer is larger than the {} MiB the app relays ({} bytes); ask for a smaller page", kMaxLine >> 20,
        text.size()));
    e.code = "answer_too_large";
    std::string error = dump_json(json{{"t", "error"}, {"id", *id}, {"error", e.to_json()}});
    error += '\n';
    write_text(error);
    return false;
}

void Output::write_text(const std::string& text) {
    std::lock_guard lock(m_mutex);
    if (m_broken) return;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(m_fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_broken = true;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

}  // namespace vantorelle::runtime
