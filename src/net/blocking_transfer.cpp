/*
 * Runs an engine transfer while the calling thread waits, and hands the head and the body pieces
 * to the caller's handlers on that thread. The engine's callbacks put what arrives into a shared
 * Handover under its lock; the loop in transfer_blocking takes it out and calls the handlers
 * without the lock. The count of queued bytes holds the engine back when the handlers lag. The
 * loop ends on cancellation, on a handler that returns false or at the end of the transfer.
 */
#include "net/blocking_transfer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace vantorelle::net {

namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// Hands what the engine thread receives over to the waiting thread.
class Handover final : public TransferSink {
public:
    void on_head(EngineHead head) override {
        std::lock_guard guard(lock);
        this->head = std::move(head);
        changed.notify_all();
    }
    BodyVerdict on_body(std::string_view piece) override {
        std::lock_guard guard(lock);
        if (gone) return BodyVerdict::Stop;
        // The limit is tested before adding, so a queue one byte below it still takes a whole
        // piece and may pass it by nearly that piece's size. A paused piece is not stored.
        if (queued >= kBlockingBacklog) return BodyVerdict::Pause;
        pieces.emplace_back(piece);
        queued += piece.size();
        changed.notify_all();
        return BodyVerdict::Take;
    }
    bool ready() override {
        std::lock_guard guard(lock);
        // Also true once the waiting thread has left, so that a paused transfer can go on and be
        // told to stop by on_body.
        return gone || queued < kBlockingBacklog;
    }
    bool wanted() override {
        std::lock_guard guard(lock);
        return !gone;
    }
    void on_failure(const TransferFailure& f) override {
        std::lock_guard guard(lock);
        // Wakes no one: the loop reads these details only after it has seen the end together with
        // an error.
        failure = f;
    }
    void on_end(std::optional<std::string> e) override {
        std::lock_guard guard(lock);
        ended = true;
        error = std::move(e);
        changed.notify_all();
    }
    void on_dropped() override {
        std::lock_guard guard(lock);
        ended = true;
        changed.notify_all();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::optional<EngineHead> head;
    std::deque<std::string> pieces;
    std::size_t queued = 0;
    bool ended = false;
    bool gone = false;  // the waiting thread left: the rest is not wanted
    std::optional<std::string> error;
    TransferFailure failure;
};

}  // namespace

BlockingOutcome transfer_blocking(const HttpClient& client, EngineRequest request, const BlockingHandlers& handlers,
                                  const std::atomic<bool>* cancelled, HttpEngine& engine) {
    auto sink = std::make_shared<Handover>();
    auto handle = engine.start(client, std::move(request), sink);
    BlockingOutcome out;
    bool head_given = false;
    auto finish = [&](BlockingOutcome::End end) {
        out.end = end;
        {
            // The loop must release its own guard before it calls finish, because this locks the
            // same mutex, which is not recursive.
            std::lock_guard guard(sink->lock);
            sink->gone = true;
        }
        handle->cancel();
        return out;
    };
    for (;;) {
        std::unique_lock guard(sink->lock);
        // Setting the cancel flag does not signal the condition variable, so the wait times out
        // after 100 ms to look at it.
        sink->changed.wait_for(guard, kCancelPoll, [&] {
            return (sink->head && !head_given) || !sink->pieces.empty() || sink->ended;
        });
        if (cancelled && cancelled->load()) {
            guard.unlock();
            return finish(BlockingOutcome::End::Cancelled);
        }
        if (sink->head && !head_given) {
            head_given = true;
            out.head = *sink->head;
            guard.unlock();
            if (handlers.on_head && !handlers.on_head(out.head)) return finish(BlockingOutcome::End::Stopped);
            continue;
        }
        if (!sink->pieces.empty()) {
            std::deque<std::string> taken;
            taken.swap(sink->pieces);
            sink->queued = 0;
            guard.unlock();
            handle->nudge();  // a transfer paused for this thread may go on
            for (const std::string& piece : taken)
                if (handlers.on_piece && !handlers.on_piece(piece)) return finish(BlockingOutcome::End::Stopped);
            continue;
        }
        // Reached only with the queue empty, so pieces that came before the end are delivered
        // before the outcome is reported.
        if (sink->ended) {
            const bool failed = sink->error.has_value();
            if (failed) {
                out.error = *sink->error;
                out.failure = sink->failure;
            }
            guard.unlock();
            return finish(failed ? BlockingOutcome::End::Failed : BlockingOutcome::End::Completed);
        }
    }
}

}  // namespace vantorelle::net
