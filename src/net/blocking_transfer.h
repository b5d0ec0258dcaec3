#pragma once
// One transfer of the HTTP engine driven from a thread that waits for it: the response head and
// then each body piece are handed to that thread as they arrive (never gathered first), and the
// thread's cancellation flag ends the transfer within a tenth of a second. For blocking callers
// (the local runtime's model and tool-server clients) that want the engine's connection handling,
// settings and TLS trust without a reactor of their own.
//
//   auto outcome = net::transfer_blocking(client, std::move(request), {
//       .on_head = [&](const EngineHead& head) { return head.status == 200; },
//       .on_piece = [&](std::string_view piece) { parser.feed(piece); return true; }}, &cancelled);
//
// While the thread is busy with a piece, at most kBlockingBacklog bytes more are read ahead; then
// the transfer pauses until the thread catches up.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "net/http_engine.h"

namespace vantorelle::net {

inline constexpr std::size_t kBlockingBacklog = 1024 * 1024;

// The HTTP library's text for a body its receiver refused, for callers that report a Stopped
// transfer as the library would have.
inline constexpr std::string_view kStoppedByReceiver = "Failed writing received data to disk/application";

struct BlockingHandlers {
    // The final head, before any piece; false ends the transfer (Stopped).
    std::function<bool(const EngineHead&)> on_head;
    // One piece of the body; false ends the transfer (Stopped).
    std::function<bool(std::string_view)> on_piece;
};

struct BlockingOutcome {
    enum class End {
        Completed,  // the whole body was handed over
        Failed,     // the transfer failed: `error`, `failure`
        Cancelled,  // the caller's flag said so
        Stopped,    // a handler answered false
    };
    End end = End::Completed;
    EngineHead head;         // when one arrived (status 0 otherwise)
    std::string error;       // Failed: the HTTP library's detailed text
    TransferFailure failure;  // Failed: its fixed text and whether a time limit ended it
};

// Runs the transfer on `engine` and waits for its end, calling the handlers on this thread.
BlockingOutcome transfer_blocking(const HttpClient& client, EngineRequest request, const BlockingHandlers& handlers,
                                  const std::atomic<bool>* cancelled = nullptr,
                                  HttpEngine& engine = HttpEngine::instance());

}  // namespace vantorelle::net
