/*
 * Turns a JSON value into one line of text and writes it to a file descriptor. Values too deep or
 * too long are replaced by an error that reuses their id, so the requester still hears back.
 * Complete lines go through a single locked writer, which stops for good after the first failed
 * write.
 */
#include "protocol/output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "protocol/errors.h"

namespace vantorelle::runtime {

bool Output::line(const json& value) {
    // The reader at the other end refuses a line nested deeper than this, as this runtime does.
    const bool fits_depth = json_depth_within(value, kMaxLineDepth);
    std::string text = fits_depth ? dump_json(value) : std::string();
    if (fits_depth && text.size() <= kMaxLine) {
        text += '\n';
        write_text(text);
        return true;
    }
    RtError e;
    if (fits_depth) {
        std::fprintf(stderr, "an answer of %zu bytes is larger than the host relays\n", text.size());
        e = internal_error(fmt::format(
            "The answer is larger than the {} MiB the app relays ({} bytes); ask for a smaller page", kMaxLine >> 20,
            text.size()));
        e.code = "answer_too_large";
    } else {
        std::fprintf(stderr, "an answer nested deeper than %zu levels was not sent\n", kMaxLineDepth);
        e = internal_error(fmt::format("The answer nests deeper than the {} levels a line may hold", kMaxLineDepth));
        e.code = "answer_too_deep";
    }
    // Without an id nobody can be told, so the value is dropped. A nested id is not echoed either,
    // as it could itself be what made the line too deep.
    const json* id = value.is_object() && value.contains("id") ? &value["id"] : nullptr;
    if (!id || !json_depth_within(*id, 0)) return false;
    std::string error = dump_json(json{{"t", "error"}, {"id", *id}, {"error", e.to_json()}});
    error += '\n';
    write_text(error);
    return false;
}

// The lock is held for the whole text, because one line may take several write calls.
void Output::write_text(const std::string& text) {
    std::lock_guard lock(m_mutex);
    if (m_broken) return;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(m_fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // Part of a line may already be out, so later lines are discarded. The caller of line() is
        // not told; broken() shows it.
        if (n <= 0) {
            m_broken = true;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

}  // namespace vantorelle::runtime
