/*
 * Plays back a script in place of a language model: the last user message holds directives, one
 * per line starting with a slash, and each call to complete performs one of them. The step is
 * chosen by counting assistant messages after that user message, so the object keeps no state and
 * the same history gives the same turn. Text goes out through stream_text in small pieces, and a
 * tool directive yields a call whose result the caller puts into the next request's messages.
 */
#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "agent/model.h"

namespace vantorelle::runtime {

namespace {

// A message's text: its content, or the text parts of its content list.
std::string text_of(const json& m) {
    // A message without content is read as null, which matches neither branch below and gives an
    // empty text.
    const json& content = m.contains("content") ? m["content"] : json();
    if (content.is_string()) return content;
    std::string out;
    if (content.is_array())
        for (const json& part : content)
            if (part.is_object() && part.value("type", "") == "text") out += (out.empty() ? "" : "\n") + part.value("text", "");
    return out;
}

class ScriptedModel final : public Model {
public:
    RtResult<ModelTurn> complete(const json& messages, const json& tools, ModelStream& stream,
                                 const std::atomic<bool>& cancelled) override {
        // A compaction request gets a summary of its own size.
        if (!messages.empty() && text_of(messages[0]).rfind("Summarize the conversation", 0) == 0) {
            ModelTurn out;
            out.text = "Summary of " + std::to_string(text_of(messages.back()).size()) + " bytes of conversation.";
            stream_text(out.text, 0, stream, cancelled);
            return out;
        }
        // The directives of the last user message; the turn index is how many assistant turns followed it.
        std::string script;
        // With user, assistant, tool as the history, turn ends at 1, so the second step is played.
        // Tool messages do not count.
        size_t turn = 0;
        for (const json& m : messages) {
            std::string role = m.value("role", "");
            if (role == "user") {
                script = text_of(m);
                // A newer user message brings its own script, which starts from its first step.
                turn = 0;
            } else if (role == "assistant") {
                ++turn;
            }
        }
        std::vector<std::string> directives;
        std::istringstream lines(script);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind('/', 0) == 0) directives.push_back(line);

        int slow_ms = 0;
        std::vector<std::string> steps;
        // A slow directive sets the pause for the whole script wherever it stands and uses up no
        // turn. If there are several, the last one counts; atoi turns a text that is no number
        // into 0, meaning no pause.
        for (const std::string& d : directives) {
            if (d.rfind("/slow ", 0) == 0) {
                slow_ms = std::atoi(d.c_str() + 6);
                continue;
            }
            steps.push_back(d);
        }
        ModelTurn out;
        out.input_tokens = static_cast<int64_t>(script.size() / 4);
        // Once the steps are used up the turn carries no tool calls, just a closing text.
        if (turn >= steps.size()) {
            std::string reply = steps.empty() ? "Scripted model: no directives." : "Done.";
            stream_text(reply, slow_ms, stream, cancelled);
            out.text = reply;
            return out;
        }
        const std::string& step = steps[turn];
        if (step.rfind("/reply", 0) == 0) {
            // Index 7 skips the word and the space after it; a bare "/reply" gives an empty text
            // and streams nothing.
            out.text = step.size() > 7 ? step.substr(7) : std::string();
            stream_text(out.text, slow_ms, stream, cancelled);
        } else if (step == "/tools" || step == "/result") {
            out.text = step == "/tools" ? tool_names(tools) : "Result: " + last_tool_result(messages);
            stream_text(out.text, slow_ms, stream, cancelled);
        } else if (step.rfind("/fail", 0) == 0) {
            return Err{network_error(step.size() > 6 ? step.substr(6) : "scripted failure", false)};
        } else if (step.rfind("/tool ", 0) == 0) {
            std::string rest = step.substr(6);
            size_t space = rest.find(' ');
            ToolCall call;
            call.id = "call-" + std::to_string(turn + 1);
            // For "/tool ls {"a":1}" on turn 0 the id is "call-1", the name "ls" and the arguments
            // {"a":1}, sent as {"a and ":1}. Without a second space the whole rest is the name and
            // the arguments are an empty object.
            call.name = rest.substr(0, space);
            call.arguments = space == std::string::npos ? "{}" : rest.substr(space + 1);
            // Arguments arrive in two fragments, as a real gateway sends them.
            size_t half = call.arguments.size() / 2;
            stream.tool_call_delta(0, call.id, call.name, call.arguments.substr(0, half));
            stream.tool_call_delta(0, "", "", call.arguments.substr(half));
            out.calls.push_back(call);
        } else {
            out.text = "Unknown directive: " + step;
            stream_text(out.text, slow_ms, stream, cancelled);
        }
        // Four bytes count as one token; the added 1 keeps a turn without text, such as a tool
        // call, above zero.
        out.output_tokens = static_cast<int64_t>(out.text.size() / 4 + 1);
        return out;
    }

private:
    static std::string tool_names(const json& tools) {
        std::string out;
        for (const json& t : tools) {
            if (!out.empty()) out += " ";
            out += t.value("function", json::object()).value("name", "");
        }
        return out;
    }

    static std::string last_tool_result(const json& messages) {
        // Searched from the back, so the newest tool result is the one reported.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->value("role", "") == "tool") return text_of(*it);
        return "(none)";
    }

    static void stream_text(const std::string& text, int slow_ms, ModelStream& stream,
                            const std::atomic<bool>& cancelled) {
        size_t i = 0;
        while (i < text.size()) {
            // Cancelling stops the stream between pieces, while complete still returns the turn
            // with its full text.
            if (cancelled.load()) return;
            // Pieces are 8 bytes, lengthened past UTF-8 continuation bytes so that no character is
            // split: after seven ASCII letters and a two-byte character, end moves from 8 to 9.
            size_t end = std::min(text.size(), i + 8);
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            stream.text_delta(text.substr(i, end - i));
            i = end;
            if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
        }
    }
};

}  // namespace

std::unique_ptr<Model> make_scripted_model() { return std::make_unique<ScriptedModel>(); }

}  // namespace vantorelle::runtime
