/*
 * Folds a chat-completions stream into one ModelTurn and passes text and tool-call pieces on to a
 * ModelStream as they come. feed and finish hand the body to the SSE parser, and the data of each
 * event goes to event, which marks the end, records a failure, skips the chunk or adds to m_turn
 * and m_calls. Tool calls gather in m_calls by the gateway's index until turn copies them into its
 * result. finish belongs after the last feed.
 */
#include "agent/gateway_stream.h"

#include <fmt/format.h>

#include <vector>

#include "protocol/limits.h"

namespace vantorelle::runtime {

bool GatewayStreamReader::feed(std::string_view piece) {
    std::vector<SseEvent> events;
    bool ok = m_events.feed(piece, events);
    // Events completed before the parser gave up are still read, so ok is returned only after
    // them.
    for (const SseEvent& e : events) event(e.data);
    return ok;
}

void GatewayStreamReader::finish() {
    std::vector<SseEvent> rest;
    m_events.finish(rest);
    for (const SseEvent& e : rest) event(e.data);
}

ModelTurn GatewayStreamReader::turn() const {
    ModelTurn out = m_turn;
    // The map yields calls in index order, whatever order they began in. A made-up id, such as
    // "call-0" for index 0, goes only into the copy, so a real id arriving later still counts.
    for (const auto& [index, call] : m_calls) {
        out.calls.push_back(call);
        if (out.calls.back().id.empty()) out.calls.back().id = fmt::format("call-{}", index);
    }
    return out;
}

void GatewayStreamReader::event(const std::string& data) {
    if (data == "[DONE]") {
        m_done = true;
        return;
    }
    auto parsed = parse_json_bounded(data, JsonLimits{kMaxLineDepth});
    if (!parsed) {
        // An answer nested beyond what this runtime reads fails the turn; anything else that is
        // not JSON is a keep-alive or a foreign event.
        if (parsed.error() == JsonFault::too_deep) m_failure = "the gateway sent an event nested too deeply";
        return;
    }
    json chunk = std::move(parsed).value();
    if (!chunk.is_object()) return;
    if (chunk.contains("error")) {
        const json& e = chunk["error"];
        m_failure = e.is_object() ? e.value("message", "model error") : e.is_string() ? e.get<std::string>() : "model error";
        return;
    }
    // Usage is read before the choices check because a chunk may carry its counts with an empty
    // choices list.
    if (chunk.contains("usage") && chunk["usage"].is_object()) {
        const json& u = chunk["usage"];
        if (u.contains("prompt_tokens") && u["prompt_tokens"].is_number_integer()) m_turn.input_tokens = u["prompt_tokens"];
        if (u.contains("completion_tokens") && u["completion_tokens"].is_number_integer())
            m_turn.output_tokens = u["completion_tokens"];
    }
    if (!chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty()) return;
    const json& choice = chunk["choices"][0];
    if (!choice.is_object() || !choice.contains("delta") || !choice["delta"].is_object()) return;
    const json& delta = choice["delta"];
    if (delta.contains("content") && delta["content"].is_string()) {
        std::string text = delta["content"];
        if (!text.empty()) {
            m_turn.text += text;
            m_stream.text_delta(text);
        }
    }
    if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
        for (const json& tc : delta["tool_calls"]) {
            if (!tc.is_object()) continue;
            size_t index = tc.contains("index") && tc["index"].is_number_unsigned() ? tc["index"].get<size_t>() : 0;
            ToolCall& call = m_calls[index];
            std::string id = tc.contains("id") && tc["id"].is_string() ? tc["id"].get<std::string>() : "";
            std::string name, args;
            if (tc.contains("function") && tc["function"].is_object()) {
                const json& f = tc["function"];
                if (f.contains("name") && f["name"].is_string()) name = f["name"];
                if (f.contains("arguments") && f["arguments"].is_string()) args = f["arguments"];
            }
            // An id replaces the earlier one, while name and arguments grow piece by piece: {"a"
            // followed by :1} gives {"a":1}. A piece need not be valid JSON, so nothing is parsed
            // here.
            if (!id.empty()) call.id = id;
            if (!name.empty()) call.name += name;
            call.arguments += args;
            m_stream.tool_call_delta(index, id, name, args);
        }
    }
}

}  // namespace vantorelle::runtime
