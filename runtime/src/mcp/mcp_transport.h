#pragma once
// What the transports of the MCP client share (mcp_client.cpp: commands on standard streams;
// mcp_http.cpp: a URL, as streamable HTTP or as the older server-sent-event transport): the
// limits, the reading of a server's messages, and the sessions' constructors.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/mcp_client.h"

namespace vantorelle::runtime::mcp::transport {

// No message of a server may be larger.
inline constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
// How often a wait looks at its cancellation.
inline constexpr std::chrono::milliseconds kCancelPoll{100};
// The protocol version this client asks for; a server of the older event-stream transport is
// asked for the version that transport belongs to.
inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kSseProtocolVersion = "2024-11-05";

inline Failure failed(std::string message) { return {Failure::Kind::Failed, std::move(message)}; }
inline Failure cancelled_failure() { return {Failure::Kind::Cancelled, "cancelled"}; }
inline bool is_cancelled(const std::atomic<bool>* cancelled) { return cancelled && cancelled->load(); }

// One JSON-RPC message of a server; discarded when it is not JSON or nests too deeply.
json parse_message(std::string_view text);
// The answer of a JSON-RPC response: its result, or its error's message.
McpResult<json> answer_of(const json& message);
// "no answer to {what} within {n} s".
std::string no_answer(const std::string& what, std::chrono::milliseconds timeout);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Streamable HTTP: each message a POST to `url`, answered with JSON or an event stream.
std::unique_ptr<Session> http_session(std::string url, Headers headers, std::chrono::milliseconds timeout);
// The older transport: an event stream from a GET of `url`, whose first event names the address
// to which messages are posted; answers come on the stream. Waits for that address.
McpResult<std::unique_ptr<Session>> sse_session(std::string url, Headers headers, std::chrono::milliseconds timeout,
                                                const std::atomic<bool>* cancelled);

}  // namespace vantorelle::runtime::mcp::transport
