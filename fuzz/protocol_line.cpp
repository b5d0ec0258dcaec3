// The runtime's protocol input: lines are cut where the text says, a line over the limit is
// dropped and answered under the id its top level names, and that id is the one the line holds.

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "protocol/input.h"
#include "protocol/line_reader.h"

using namespace vantorelle;
using namespace vantorelle::runtime;

namespace {

// The id a scan of `line` fed piece by piece finds; the same as one fed it whole.
std::optional<std::int64_t> scanned_id(std::string_view line, std::string_view seed) {
    TopLevelIdScan whole;
    whole.feed(line);
    TopLevelIdScan pieces;
    fuzz::in_pieces(line, seed, [&](std::string_view piece) { pieces.feed(piece); });
    FUZZ_CHECK(whole.id() == pieces.id());
    return whole.id();
}

// What a line holds as its id, when it is an object whose id a refused line could be answered
// under (a plain integer up to kMaxEchoedId).
std::optional<std::int64_t> parsed_id(const json& message) {
    if (!message.is_object()) return std::nullopt;
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return std::nullopt;
    auto value = id->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(kMaxEchoedId)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t limit = input.in_range(1, 2048);
    const std::string_view seed = input.rest().substr(0, 8);
    const std::string_view text = input.rest();

    // The lines as the text cuts them: at "\n", one "\r" before it removed, a last line without
    // its "\n" counted too.
    std::vector<std::string> expected;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        std::string line(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        expected.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }

    int fd = memfd_create("protocol-input", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    for (std::size_t at = 0; at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        FUZZ_CHECK(n > 0);
        at += static_cast<std::size_t>(n);
    }
    FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);

    InputLines lines(fd, limit);
    std::size_t index = 0;
    for (;;) {
        std::string line;
        auto status = lines.next(line);
        if (status == InputLines::Status::End) break;
        FUZZ_CHECK(status != InputLines::Status::Woken);
        FUZZ_CHECK(index < expected.size());
        const std::string& want = expected[index++];
        if (want.size() > limit) {
            FUZZ_CHECK(status == InputLines::Status::Dropped);
            FUZZ_CHECK(lines.dropped_id() == scanned_id(want, seed));
            continue;
        }
        FUZZ_CHECK(status == InputLines::Status::Line);
        FUZZ_CHECK(line == want);

        ProtocolLine read = read_protocol_line(line);
        const std::optional<std::int64_t> id = scanned_id(line, seed);
        if (read.fault) {
            FUZZ_CHECK(read.answer_id == id);
        } else if (!read.message.is_discarded() && line.find('\\') == std::string::npos) {
            // Keys written with escapes may name "id" as well; without them, the scan and the
            // parser agree on the id of any line that is JSON.
            FUZZ_CHECK(parsed_id(read.message) == id);
        }
    }
    FUZZ_CHECK(index == expected.size());
    close(fd);
    return 0;
}
