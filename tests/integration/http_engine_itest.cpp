// The engine's connection sharing: concurrent HTTPS transfers to one origin are streams of one
// HTTP/2 connection. A blocking caller's transfer: pieces as they arrive, cancellation, failures.
#include "net/http_engine.h"
#include "net/blocking_transfer.h"

#include "dev_service.h"
#include "base/patience.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <thread>

namespace vantorelle {
namespace {

// All 200 sinks hold references to the same test locals, so one mutex guards the sums while each
// transfer has its own sink object.
struct Counter : TransferSink {
    std::mutex& lock;
    std::condition_variable& cv;
    int& ended;
    long& connections;
    long& version;
    Counter(std::mutex& l, std::condition_variable& c, int& e, long& n, long& v) : lock(l), cv(c), ended(e), connections(n), version(v) {}
    void on_head(EngineHead head) override {
        std::lock_guard g(lock);
        // A transfer that reuses a connection adds 0 and one that opens a connection adds 1, so
        // the sum over all heads is the number of connections opened.
        connections += head.new_connections;
        version = head.http_version;
    }
    BodyVerdict on_body(std::string_view) override { return BodyVerdict::Take; }
    bool ready() override { return true; }
    bool wanted() override { return true; }
    void on_end(std::optional<std::string>) override {
        std::lock_guard g(lock);
        // The error text is not looked at: a transfer counts as ended however it finished.
        ++ended;
        cv.notify_all();
    }
};

TEST(HttpEngineIntegration, TwoHundredEventStreamsShareOneHttp2Connection) {
    auto& dev = testing::DevService::get();
    HttpClientSettings s = api_client_settings();
    s.ca_file = dev.info["caFile"].get<std::string>();
    HttpClient client = HttpClient::build(s).value();
    HttpEngine engine;  // a fresh engine: no connection from other tests
    std::mutex lock;
    std::condition_variable cv;
    int ended = 0;
    long connections = 0, version = 0;
    for (int i = 0; i < 200; ++i) {
        EngineRequest r;
        r.url = dev.info["tlsApiBaseUrl"].get<std::string>() + "sse?count=3&interval=100";
        // The test keeps no pointer to the sink; the shared pointer handed over here is what keeps
        // it alive.
        engine.start(client, r, std::make_shared<Counter>(lock, cv, ended, connections, version));
    }
    std::unique_lock g(lock);
    // The wait releases the lock while it sleeps, so the sinks can take it. Afterwards the lock is
    // held again, and the sums below are read under it.
    ASSERT_TRUE(cv.wait_for(g, test_support::kPatience, [&] { return ended == 200; }));
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(version, 3L);  // CURL_HTTP_VERSION_2_0
}

// Without an argument this clears any stall limit that api_client_settings set, so a quiet stream
// is cut only where a test asks for it.
HttpClient dev_client(std::optional<std::chrono::seconds> stall = std::nullopt) {
    HttpClientSettings s = api_client_settings();
    s.ca_file = testing::DevService::get().info["caFile"].get<std::string>();
    s.stall_timeout = stall;
    return HttpClient::build(s).value();
}

std::string dev_sse(const std::string& query) {
    return testing::DevService::get().info["tlsApiBaseUrl"].get<std::string>() + "sse?" + query;
}

TEST(BlockingTransfer, HandsEachPieceOverAsItArrivesAndEndsAtOnceWhenCancelled) {
    HttpClient client = dev_client();
    long status = 0;
    int ticks = 0;
    EngineRequest streamed;
    streamed.url = dev_sse("count=3&interval=50");
    // The call returns after the transfer has ended, so the handlers can capture locals by
    // reference and the counts can be read right after it. Returning true from a handler lets the
    // transfer go on.
    auto done = net::transfer_blocking(client, streamed,
                                       {.on_head = [&](const EngineHead& head) {
                                            status = head.status;
                                            return true;
                                        },
                                        .on_piece = [&](std::string_view piece) {
                                            // One piece can carry several events, so every match
                                            // is counted: a piece with two ticks adds 2. Searching
                                            // from at + 1 steps past the match just found.
                                            for (auto at = piece.find("event: tick"); at != std::string_view::npos;
                                                 at = piece.find("event: tick", at + 1))
                                                ++ticks;
                                            return true;
                                        }});
    EXPECT_EQ(done.end, net::BlockingOutcome::End::Completed) << done.error;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(ticks, 3);

    // A stream without end: its pieces can only be handed over as they arrive, and only the
    // cancel ends the transfer.
    std::atomic<bool> cancelled{false};
    EngineRequest endless;
    endless.url = dev_sse("count=0&interval=100");
    int pieces = 0;
    // If the cancel went unnoticed, this call would wait for ever on a stream that has no end,
    // hence the guard around it.
    auto stopped = test_support::ends_in_time("the cancelled endless transfer", [&] {
        return net::transfer_blocking(client, endless,
                                      {.on_piece = [&](std::string_view) {
                                           // The second piece sets the flag, yet the handler still
                                           // returns true. The end reported below therefore comes
                                           // from the flag and not from the handler's answer.
                                           if (++pieces == 2) cancelled = true;
                                           return true;
                                       }},
                                      &cancelled);
    });
    EXPECT_EQ(stopped.end, net::BlockingOutcome::End::Cancelled);

    // The same endless stream, ended by the handler at its first piece. This is reported as
    // Stopped, apart from Cancelled, so a caller can tell which side ended it.
    auto handler_stop = net::transfer_blocking(client, endless, {.on_piece = [](std::string_view) { return false; }});
    EXPECT_EQ(handler_stop.end, net::BlockingOutcome::End::Stopped);
}

TEST(BlockingTransfer, AFailureGivesTheLibrarysTextAndWhetherATimeLimitEndedIt) {
    EngineRequest refused;
    refused.url = "http://127.0.0.1:1/";
    auto failed = net::transfer_blocking(dev_client(), refused, {});
    EXPECT_EQ(failed.end, net::BlockingOutcome::End::Failed);
    // This is libcurl's fixed text for a failed connection, so the check depends on the wording of
    // the library in use.
    EXPECT_EQ(failed.failure.summary, "Couldn't connect to server");
    EXPECT_FALSE(failed.failure.timed_out);
    EXPECT_FALSE(failed.error.empty());

    // A stream that goes quiet for longer than the client's stall limit (the library averages the
    // speed over the last few seconds, so a second's limit takes some seconds of silence).
    EngineRequest quiet;
    // One event arrives and then the stream stays open in silence, which makes the stall limit the
    // thing that ends it.
    quiet.url = dev_sse("count=1&interval=20000");
    auto stalled = net::transfer_blocking(dev_client(std::chrono::seconds(1)), quiet, {});
    EXPECT_EQ(stalled.end, net::BlockingOutcome::End::Failed);
    // A stall and a refused connection both end as Failed; timed_out is what tells them apart.
    EXPECT_TRUE(stalled.failure.timed_out) << stalled.error;
}

}  // namespace
}  // namespace vantorelle
