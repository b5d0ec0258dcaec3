#pragma once
// The model behind the agent loop. One call is one assistant turn: given the conversation (in the
// chat-completions message form) and the tool definitions, it streams text and tool calls and
// answers the finished turn.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/errors.h"

namespace vantorelle::runtime {

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text as the model wrote it
};

struct ModelTurn {
    std::string text;
    std::vector<ToolCall> calls;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    // The answer's stream ended before its end marker: what came is a part of the answer, not the
    // whole, and its tool calls (their arguments possibly unfinished) are left out.
    bool cut_off = false;
};

class ModelStream {
public:
    virtual ~ModelStream() = default;
    virtual void text_delta(const std::string& text) = 0;
    // A tool call at `index` begins (id and name known) or gets more argument text.
    virtual void tool_call_delta(size_t index, const std::string& id, const std::string& name,
                                 const std::string& arguments_fragment) = 0;
};

class Model {
public:
    virtual ~Model() = default;
    virtual RtResult<ModelTurn> complete(const json& messages, const json& tools, ModelStream& stream,
                                         const std::atomic<bool>& cancelled) = 0;
};

// Gives the service access token: the host's answer to a token request. `fresh` asks again
// instead of reusing the last answer (after a 401). No token: an empty optional.
using TokenSource = std::function<RtResult<std::optional<std::string>>(bool fresh)>;

struct GatewayOptions {
    std::optional<std::string> effort;  // sent as "reasoning_effort"
    std::optional<int64_t> max_tokens;
};

// The model gateway at {gateway}/v1/chat/completions: streamed, OpenAI-compatible, with tools.
std::unique_ptr<Model> make_gateway_model(std::string gateway_url, std::string model, TokenSource tokens,
                                          GatewayOptions options = {});

// A deterministic model that follows directives written in the user's message, one per turn:
//   /tool NAME {json arguments}     call a tool
//   /reply TEXT                     answer with TEXT and end the run
//   /fail MESSAGE                   fail the turn with MESSAGE
//   /tools                          answer with the names of the tools offered, space-separated
//   /result                         answer "Result: " and the latest tool result it was given
//   /slow MS                        stream the following replies with MS between chunks
// Offered only when VANTORELLE_RUNTIME_TEST_MODELS=1 is in the environment, under the model id "scripted".
std::unique_ptr<Model> make_scripted_model();

}  // namespace vantorelle::runtime
