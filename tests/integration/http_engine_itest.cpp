// The engine's connection sharing: concurrent HTTPS transfers to one origin are streams of one
// HTTP/2 connection.
#include "net/http_engine.h"

#include "dev_service.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <thread>

namespace vantorelle {
namespace {

struct Counter : TransferSink {
    std::mutex& lock;
    std::condition_variable& cv;
    int& ended;
    long& connections;
    long& version;
    Counter(std::mutex& l, std::condition_variable& c, int& e, long& n, long& v) : lock(l), cv(c), ended(e), connections(n), version(v) {}
    void on_head(EngineHead head) override {
        std::lock_guard g(lock);
        connections += head.new_connections;
        version = head.http_version;
    }
    BodyVerdict on_body(std::string_view) override { return BodyVerdict::Take; }
    bool ready() override { return true; }
    bool wanted() override { return true; }
    void on_end(std::optional<std::string>) override {
        std::lock_guard g(lock);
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
        engine.start(client, r, std::make_shared<Counter>(lock, cv, ended, connections, version));
    }
    std::unique_lock g(lock);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return ended == 200; }));
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(version, 3L);  // CURL_HTTP_VERSION_2_0
}

}  // namespace
}  // namespace vantorelle
