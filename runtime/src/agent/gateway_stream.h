#pragma once
// The model gateway's streamed answer as it arrives: server-sent events whose data are chat
// completion chunks, folded into one turn, and "[DONE]", the end marker. Text in, a turn out: the
// transfer itself is gateway_model.cpp's.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "agent/model.h"
#include "base/sse.h"

namespace vantorelle::runtime {

// One event beyond reason ends the stream.
inline constexpr size_t kMaxGatewayEvent = 16 * 1024 * 1024;

class GatewayStreamReader {
public:
    explicit GatewayStreamReader(ModelStream& stream, size_t max_event = kMaxGatewayEvent)
        : m_stream(stream), m_events(max_event) {}

    // A piece of the body; the deltas it completes go to the stream. False once an event is
    // beyond reason: the transfer should stop.
    bool feed(std::string_view piece);
    // The body ended: an event whose blank line never came is read too.
    void finish();

    // The end marker came.
    bool done() const { return m_done; }
    // What failed the answer (an error chunk, a chunk nested too deeply); empty when nothing did.
    const std::string& failure() const { return m_failure; }
    // The turn so far, with its tool calls (an id made up for a call the gateway named none).
    ModelTurn turn() const;
    // The turn's text and counts without its tool calls, for an answer cut off.
    const ModelTurn& partial() const { return m_turn; }

private:
    void event(const std::string& data);

    ModelStream& m_stream;
    SseParser m_events;
    ModelTurn m_turn;
    std::map<size_t, ToolCall> m_calls;
    std::string m_failure;
    bool m_done = false;
};

}  // namespace vantorelle::runtime
