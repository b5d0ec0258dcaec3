// The model gateway's streamed answer: the turn it folds does not depend on how the body was cut
// into pieces, and the text it hands on as it streams is the turn's text.

#include <string>
#include <string_view>
#include <vector>

#include "agent/gateway_stream.h"
#include "fuzz_check.h"

using namespace vantorelle::runtime;

namespace {

class Recorder final : public ModelStream {
public:
    // The parameter hides the member of the same name, hence `this->`.
    void text_delta(const std::string& text) override { this->text += text; }
    void tool_call_delta(size_t, const std::string&, const std::string&, const std::string& fragment) override {
        arguments += fragment.size();
    }
    std::string text;
    std::size_t arguments = 0;  // bytes of argument text handed on
};

// What one reading of a body leaves behind. `streamed` collects what was handed on along the way,
// `turn` what the reader folded, so the two can be compared.
struct Outcome {
    bool ok = true;
    bool done = false;
    std::string failure;
    ModelTurn turn;
    Recorder streamed;
};

// Reads `body` with a new reader, in one feed or in the pieces `seed` chooses; `seed` is unused
// when `whole` is set.
void read(std::string_view body, std::size_t max_event, std::string_view seed, bool whole, Outcome& out) {
    GatewayStreamReader reader(out.streamed, max_event);
    if (whole) {
        out.ok = reader.feed(body);
    } else {
        vantorelle::fuzz::in_pieces(body, seed, [&](std::string_view piece) {
            // in_pieces can't be stopped early, so after a refused piece the remaining ones are
            // skipped here.
            if (out.ok && !reader.feed(piece)) out.ok = false;
        });
    }
    // A refused body is never finished; the caller then compares nothing but `ok`.
    if (out.ok) reader.finish();
    out.done = reader.done();
    out.failure = reader.failure();
    out.turn = reader.turn();
}

bool same_turn(const ModelTurn& a, const ModelTurn& b) {
    if (a.text != b.text || a.input_tokens != b.input_tokens || a.output_tokens != b.output_tokens) return false;
    // Equal counts must be settled first, as the loop indexes both lists by the size of `a`.
    if (a.calls.size() != b.calls.size()) return false;
    for (std::size_t i = 0; i < a.calls.size(); ++i)
        if (a.calls[i].id != b.calls[i].id || a.calls[i].name != b.calls[i].name ||
            a.calls[i].arguments != b.calls[i].arguments)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vantorelle::fuzz::Input input(data, size);
    // Bytes 01 00 give 256, so a limit of 257; an empty input gives 1.
    const std::size_t max_event = input.in_range(1, 1 << 16);
    // The seed is not taken off the body: its bytes are also the first ones read. A seed byte of
    // 100 makes a piece of 1 + 100 % 64 = 37 bytes.
    const std::string_view seed = input.rest().substr(0, 8);
    const std::string_view body = input.rest();

    Outcome whole, pieces;
    read(body, max_event, seed, true, whole);
    read(body, max_event, seed, false, pieces);
    FUZZ_CHECK(whole.ok == pieces.ok);
    if (!whole.ok) return 0;  // the transfer stops there, wherever the pieces were cut
    FUZZ_CHECK(whole.done == pieces.done);
    FUZZ_CHECK(whole.failure == pieces.failure);
    FUZZ_CHECK(same_turn(whole.turn, pieces.turn));
    FUZZ_CHECK(whole.streamed.text == whole.turn.text);
    std::size_t arguments = 0;
    for (const ToolCall& call : whole.turn.calls) {
        FUZZ_CHECK(!call.id.empty());
        arguments += call.arguments.size();
    }
    // Fragments of 5 and 2 bytes must end up as 7 bytes of arguments in the turn, so none is lost
    // or counted twice.
    FUZZ_CHECK(arguments == whole.streamed.arguments);
    return 0;
}
