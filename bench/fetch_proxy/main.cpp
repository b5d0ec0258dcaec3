// bench-fetch-proxy: what the page's fetch path costs over plain libcurl.
//
// Starts the dev service (HTTP/1.1 and HTTPS with HTTP/2 on loopback) and measures, in one run:
//   - added latency of a 1 KiB GET through start_api_fetch against a direct multi transfer and a
//     direct easy transfer with the same options (connection reused, interleaved blocks);
//   - throughput of a 256 MiB body over HTTP/1.1 and over HTTP/2 (TLS, the test CA), proxy
//     against a direct multi transfer;
//   - peak RSS growth while a slow page drains a large body (the pause must bound it);
//   - token requests made for 100 concurrent fetches inside the refresh margin, and for 100
//     concurrent fetches that are each answered 401 once.
// Ends with a table against the targets and one `BENCH_JSON {...}` line.
#include "fetch/api_fetch.h"
#include "base/patience.h"
#include "app/sign_in.h"
#include "auth/auth_service.h"
#include "dev_service.h"
#include "shared_credential_store.h"
#include "platform/credential_store.h"
#include "auth/token_store.h"
#include "base/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <thread>
#include <unistd.h>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DevService;

// The engine's per-transfer options beyond the client's settings; the direct transfers use the
// same so that the comparison is of the path, not of libcurl settings.
constexpr long kPieceSize = 64 * 1024;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::uint64_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// ---- direct libcurl ---------------------------------------------------------------------------

struct DirectCount {
    std::uint64_t bytes = 0;
};

size_t count_body(char*, size_t size, size_t n, void* user) {
    static_cast<DirectCount*>(user)->bytes += size * n;
    return size * n;
}

void direct_options(CURL* e, const HttpClient& client, const std::string& url, DirectCount* count, curl_slist* headers) {
    client.configure(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, count_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, count);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kPieceSize);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
}

// A multi handle driven on the calling thread, kept across transfers so connections are reused
// as the engine's are.
class DirectMulti {
public:
    DirectMulti() {
        m_multi = curl_multi_init();
        curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(m_multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    }
    ~DirectMulti() { curl_multi_cleanup(m_multi); }

    // One transfer to completion; the body size, or -1 on failure.
    long long run(const HttpClient& client, const std::string& url, curl_slist* headers = nullptr) {
        CURL* e = curl_easy_init();
        DirectCount count;
        direct_options(e, client, url, &count, headers);
        curl_multi_add_handle(m_multi, e);
        int running = 1;
        CURLcode result = CURLE_OK;
        while (running) {
            curl_multi_perform(m_multi, &running);
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(m_multi, &queued))
                if (m->msg == CURLMSG_DONE) result = m->data.result;
            if (running) curl_multi_poll(m_multi, nullptr, 0, 100, nullptr);
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(m_multi, e);
        curl_easy_cleanup(e);
        return result == CURLE_OK && status == 200 ? static_cast<long long>(count.bytes) : -1;
    }

private:
    CURLM* m_multi = nullptr;
};

// One easy handle reused for every transfer (its own connection cache).
class DirectEasy {
public:
    DirectEasy() : m_easy(curl_easy_init()) {}
    ~DirectEasy() { curl_easy_cleanup(m_easy); }
    long long run(const HttpClient& client, const std::string& url) {
        DirectCount count;
        direct_options(m_easy, client, url, &count, nullptr);
        CURLcode result = curl_easy_perform(m_easy);
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        return result == CURLE_OK && status == 200 ? static_cast<long long>(count.bytes) : -1;
    }

private:
    CURL* m_easy;
};

// ---- the proxy's page side --------------------------------------------------------------------

// What one fetch delivered to its page. A fast page consumes every chunk at once; a slow one
// leaves bytes queued for a drain thread, the way the web view's channel would.
struct BenchPage {
    std::binary_semaphore done{0};
    std::atomic<long> status{-1};
    std::atomic<std::uint64_t> body{0};
    std::atomic<std::uint64_t> queued{0};
    std::atomic<std::uint64_t> peak_queued{0};
    std::atomic<bool> closed{false};
    std::string error;
    std::string close_type;
    bool slow = false;

    FetchPage bind() {
        FetchPage p;
        p.answer = [this](Result<ordered_json, std::string> r) {
            if (r.ok()) {
                status = (*r).at("status").get<long>();
            } else {
                error = r.error();
                closed = true;
                done.release();  // a failed fetch gets no close message
            }
        };
        p.send_chunk = [this](std::string bytes) {
            body += bytes.size();
            if (slow) {
                std::uint64_t q = queued += bytes.size();
                std::uint64_t peak = peak_queued.load();
                while (q > peak && !peak_queued.compare_exchange_weak(peak, q)) {
                }
            }
            return true;
        };
        p.send_close = [this](const json& m) {
            close_type = m.value("type", "");
            closed = true;
            done.release();
            return true;
        };
        p.queued_bytes = [this] { return queued.load(); };
        p.alive = [] { return true; };
        return p;
    }
    bool wait(std::chrono::milliseconds limit) { return done.try_acquire_for(limit); }
};

using testing::SharedStore;

class Bench {
public:
    Bench() {
        dev.post("reset", "{}");
        dir = fs::temp_directory_path() / ("vantorelle-bench-fetch-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        keyring = platform::make_memory_credential_store("com.merrowfeld.vantorelle");
        HttpClientSettings s = api_client_settings();
        s.ca_file = dev.info["caFile"].get<std::string>();
        client = HttpClient::build(s).value();
    }
    ~Bench() { fs::remove_all(dir); }

    std::string api(const std::string& route, bool tls) {
        return dev.info[tls ? "tlsApiBaseUrl" : "apiBaseUrl"].get<std::string>() + route;
    }
    FetchEnvironment environment(bool tls, std::shared_ptr<AuthService> with_auth = nullptr) {
        FetchEnvironment e;
        e.pending = pending;
        e.auth = std::move(with_auth);
        e.api_base_url = dev.info[tls ? "tlsApiBaseUrl" : "apiBaseUrl"].get<std::string>();
        e.server_url = dev.info[tls ? "tlsServerUrl" : "serverUrl"].get<std::string>();
        e.client = client;
        e.pause_threshold = pause_threshold;
        return e;
    }
    static json get(const std::string& url) { return json{{"method", "GET"}, {"url", url}}; }

    // One proxied fetch to its close; -1 on failure.
    long long proxy_fetch(const std::string& url, bool tls, std::shared_ptr<AuthService> with_auth = nullptr) {
        BenchPage page;
        start_api_fetch(environment(tls, std::move(with_auth)), "bench", get(url), page.bind());
        if (!page.wait(vantorelle::test_support::kPatience)) return -1;
        if (page.status != 200 || page.close_type != "end") return -1;
        return static_cast<long long>(page.body.load());
    }

    std::shared_ptr<AuthService> auth_service() {
        AuthServiceOptions o;
        o.environment = Environment::Staging;
        o.identity_url = dev.info["identityUrl"].get<std::string>();
        o.oauth = {"vantorelle-desktop", dev.info["scope"].get<std::string>()};
        HttpClientSettings s = auth_client_settings();
        s.total_timeout = vantorelle::test_support::kPatience;  // a guard against a hang
        o.http_client = HttpClient::build(s).value();
        o.allow_loopback_http = true;
        auto tokens = std::make_unique<TokenStore>(dir, "staging", std::make_unique<SharedStore>(keyring));
        std::string jar = (dir / "jar").string();
        std::string browser = "curl -s -L -o /dev/null -c " + jar + " -b " + jar;
        return std::make_shared<AuthService>(
            std::move(o), std::move(tokens), [browser](const std::string& url) { return run_browser_command(browser, url); },
            [](const AuthState&) {});
    }
    TokenStore store() { return TokenStore(dir, "staging", std::make_unique<SharedStore>(keyring)); }
    long token_requests() { return dev.stats().value("token", 0L); }

    DevService& dev = DevService::get();
    PendingFetches pending = std::make_shared<PendingFetchesState>();
    HttpClient client;
    std::uint64_t pause_threshold = 2 * 1024 * 1024;
    fs::path dir;
    std::shared_ptr<platform::CredentialStore> keyring;
};

// ---- measurements -----------------------------------------------------------------------------

struct Latency {
    double proxy_p50 = 0, proxy_p99 = 0, multi_p50 = 0, multi_p99 = 0, easy_p50 = 0, easy_p99 = 0;
    int failures = 0;
};

Latency measure_latency(Bench& b, bool tls, int requests, std::shared_ptr<AuthService> auth, const std::string& bearer) {
    const std::string url = b.api("stream?chunks=1&size=1024&length=1", tls);
    curl_slist* headers = nullptr;
    std::string auth_header = "Authorization: Bearer " + bearer;
    if (!bearer.empty()) headers = curl_slist_append(headers, auth_header.c_str());
    DirectMulti multi;
    DirectEasy easy;
    std::vector<double> proxy, direct_multi, direct_easy;
    Latency out;
    // Warm every path's connection first, then interleave blocks so drift hits all three alike.
    for (int i = 0; i < 50; ++i) {
        b.proxy_fetch(url, tls, auth);
        multi.run(b.client, url, headers);
        easy.run(b.client, url);
    }
    const int block = 100;
    for (int done = 0; done < requests; done += block) {
        for (int i = 0; i < block; ++i) {
            auto t = Clock::now();
            if (b.proxy_fetch(url, tls, auth) != 1024) ++out.failures;
            proxy.push_back(ms_since(t));
        }
        for (int i = 0; i < block; ++i) {
            auto t = Clock::now();
            if (multi.run(b.client, url, headers) != 1024) ++out.failures;
            direct_multi.push_back(ms_since(t));
        }
        for (int i = 0; i < block; ++i) {
            auto t = Clock::now();
            if (easy.run(b.client, url) != 1024) ++out.failures;
            direct_easy.push_back(ms_since(t));
        }
    }
    curl_slist_free_all(headers);
    out.proxy_p50 = percentile(proxy, 0.5);
    out.proxy_p99 = percentile(proxy, 0.99);
    out.multi_p50 = percentile(direct_multi, 0.5);
    out.multi_p99 = percentile(direct_multi, 0.99);
    out.easy_p50 = percentile(direct_easy, 0.5);
    out.easy_p99 = percentile(direct_easy, 0.99);
    return out;
}

struct Throughput {
    double proxy_mibs = 0, direct_mibs = 0;
    int failures = 0;
};

// Best of `runs` alternating transfers of the 256 MiB body each way.
Throughput measure_throughput(Bench& b, bool tls, int runs) {
    const std::string url = b.api("stream?chunks=4096&size=65536", tls);
    const double mib = 256.0;
    const long long expected = 4096LL * 65536LL;
    DirectMulti multi;
    Throughput out;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        long long got = multi.run(b.client, url);
        double s = ms_since(t) / 1000.0;
        if (got != expected) ++out.failures;
        else out.direct_mibs = std::max(out.direct_mibs, mib / s);

        t = Clock::now();
        got = b.proxy_fetch(url, tls);
        s = ms_since(t) / 1000.0;
        if (got != expected) ++out.failures;
        else out.proxy_mibs = std::max(out.proxy_mibs, mib / s);
    }
    return out;
}

struct SlowPage {
    std::uint64_t body_bytes = 0, delivered = 0, peak_queued = 0, rss_growth = 0, threshold = 0;
    double seconds = 0;
    bool ok = false;
};

// A page that drains 64 KiB every 2 ms (about 32 MiB/s) while the service could send far faster.
SlowPage measure_slow_page(Bench& b, bool tls, int chunks) {
    SlowPage out;
    out.threshold = b.pause_threshold;
    out.body_bytes = static_cast<std::uint64_t>(chunks) * 65536;
    const std::string url = b.api("stream?chunks=" + std::to_string(chunks) + "&size=65536", tls);
    BenchPage page;
    page.slow = true;
    std::uint64_t base = rss_bytes();
    std::atomic<std::uint64_t> peak_rss{base};
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
        while (!stop) {
            peak_rss = std::max<std::uint64_t>(peak_rss.load(), rss_bytes());
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread drain([&] {
        while (!stop) {
            std::this_thread::sleep_for(2ms);
            std::uint64_t q = page.queued.load();
            std::uint64_t take = std::min<std::uint64_t>(q, 64 * 1024);
            page.queued -= take;
        }
    });
    auto t = Clock::now();
    start_api_fetch(b.environment(tls), "slow", Bench::get(url), page.bind());
    bool finished = page.wait(120s);
    out.seconds = ms_since(t) / 1000.0;
    stop = true;
    drain.join();
    sampler.join();
    out.delivered = page.body.load();
    out.peak_queued = page.peak_queued.load();
    out.rss_growth = peak_rss.load() > base ? peak_rss.load() - base : 0;
    out.ok = finished && page.status == 200 && page.close_type == "end" && out.delivered == out.body_bytes;
    return out;
}

struct Refresh {
    long margin_tokens = -1, margin_ok = 0;
    long rejected_tokens = -1, rejected_ok = 0;
    long staggered_tokens = -1, staggered_ok = 0;
    double margin_ms = 0, rejected_ms = 0;
    bool signed_in = false;
};

// Fires n fetches at once and waits for all; the number that ended 200.
long fire(Bench& b, std::shared_ptr<AuthService> auth, const std::vector<std::string>& urls) {
    std::vector<std::unique_ptr<BenchPage>> pages;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        pages.push_back(std::make_unique<BenchPage>());
        start_api_fetch(b.environment(false, auth), "r" + std::to_string(i), Bench::get(urls[i]), pages.back()->bind());
    }
    long ok = 0;
    for (auto& p : pages)
        if (p->wait(vantorelle::test_support::kPatience) && p->status == 200) ++ok;
    return ok;
}

Refresh measure_refresh(Bench& b, int n) {
    Refresh out;
    {
        auto first = b.auth_service();
        out.signed_in = first->sign_in().status == AuthState::Status::SignedIn;
    }
    if (!out.signed_in) return out;

    // Inside the margin: the stored access token expires in a second, so every fetch asks for a
    // valid token at once and the service must refresh once for all of them.
    TokenStore peek = b.store();
    TokenSet stored = peek.load().value();
    stored.expires_at = now_ms() + 1000;
    peek.save(stored);
    auto auth = b.auth_service();
    std::vector<std::string> me(n, b.api("me", false));
    long before = b.token_requests();
    auto t = Clock::now();
    out.margin_ok = fire(b, auth, me);
    out.margin_ms = ms_since(t);
    out.margin_tokens = b.token_requests() - before;

    // The same token refused for all of them: the first 100 API answers are 401 after 400 ms, so
    // every fetch has gone out with the one token before any refusal arrives. One refresh, then
    // every resend carries the new token and succeeds.
    b.dev.post("faults", R"({"api":{"status":401,"delayMs":400,"times":)" + std::to_string(n) + "}}");
    before = b.token_requests();
    t = Clock::now();
    out.rejected_ok = fire(b, auth, me);
    out.rejected_ms = ms_since(t);
    out.rejected_tokens = b.token_requests() - before;
    b.dev.post("faults", R"({"api":null})");

    // Not a target: each fetch refused once on its own key, whatever token it carries. A fetch
    // that first goes out after the refresh carries the new token, so its 401 earns a refresh of
    // its own; more than one token request is the 401 rule working, not a lost race.
    std::vector<std::string> once;
    for (int i = 0; i < n; ++i) once.push_back(b.api("unauthorized-once?key=bench-" + std::to_string(getpid()) + "-" + std::to_string(i), false));
    before = b.token_requests();
    out.staggered_ok = fire(b, auth, once);
    out.staggered_tokens = b.token_requests() - before;
    return out;
}

const char* verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

int run() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto started = Clock::now();
    Bench b;
    std::fprintf(stderr, "dev service up: %s, %s\n", b.api("", false).c_str(), b.api("", true).c_str());

    // Memory first, while the process is still small and nothing else is in flight.
    SlowPage slow_h1 = measure_slow_page(b, false, 1024);  // 64 MiB
    SlowPage slow_h2 = measure_slow_page(b, true, 1024);
    std::fprintf(stderr, "slow page done (%.1f s)\n", ms_since(started) / 1000);

    Latency lat = measure_latency(b, false, 2000, nullptr, "");
    Latency lat_tls = measure_latency(b, true, 1000, nullptr, "");
    std::fprintf(stderr, "latency done (%.1f s)\n", ms_since(started) / 1000);

    Throughput h1 = measure_throughput(b, false, 5);
    Throughput h2 = measure_throughput(b, true, 5);
    std::fprintf(stderr, "throughput done (%.1f s)\n", ms_since(started) / 1000);

    Refresh refresh = measure_refresh(b, 100);

    // Latency with a signed-in user: the token read on every fetch is part of the path.
    Latency lat_auth;
    bool have_auth_latency = false;
    if (refresh.signed_in) {
        auto auth = b.auth_service();
        if (auto token = auth->valid_access_token()) {
            lat_auth = measure_latency(b, false, 1000, auth, *token);
            have_auth_latency = true;
        }
    }
    double total_s = ms_since(started) / 1000;

    const double added_p50 = lat.proxy_p50 - lat.multi_p50;
    const double added_p99 = lat.proxy_p99 - lat.multi_p99;
    const double ratio_h1 = h1.direct_mibs > 0 ? h1.proxy_mibs / h1.direct_mibs : 0;
    const double ratio_h2 = h2.direct_mibs > 0 ? h2.proxy_mibs / h2.direct_mibs : 0;
    // The page may hold the threshold plus one piece; the process around it gets the same again
    // for the engine's piece buffers and allocator slack.
    const std::uint64_t queue_bound = b.pause_threshold + kPieceSize;
    const std::uint64_t rss_bound = 2 * queue_bound + 4 * 1024 * 1024;
    auto mem_pass = [&](const SlowPage& s) { return s.ok && s.peak_queued <= queue_bound && s.rss_growth <= rss_bound; };

    const bool pass_latency = added_p50 < 0.5 && lat.failures == 0;
    const bool pass_h1 = ratio_h1 >= 0.8 && h1.failures == 0;
    const bool pass_h2 = ratio_h2 >= 0.8 && h2.failures == 0;
    const bool pass_mem = mem_pass(slow_h1) && mem_pass(slow_h2);
    const bool pass_refresh = refresh.margin_tokens == 1 && refresh.margin_ok == 100 && refresh.rejected_tokens == 1 &&
                              refresh.rejected_ok == 100;

    std::printf("\nFetch proxy vs direct libcurl (same options), dev service on 127.0.0.1\n");
    std::printf("%-44s %12s %12s %10s  %-22s %s\n", "measure", "proxy", "direct", "ratio", "target", "");
    std::printf("%-44s %9.3f ms %9.3f ms %10.2f  %-22s %s\n", "1 KiB GET p50, HTTP/1.1 (vs multi)", lat.proxy_p50, lat.multi_p50,
                lat.proxy_p50 / lat.multi_p50, "added < 0.5 ms", verdict(pass_latency));
    std::printf("%-44s %9.3f ms %9.3f ms %10.2f  %-22s\n", "1 KiB GET p99, HTTP/1.1 (vs multi)", lat.proxy_p99, lat.multi_p99,
                lat.proxy_p99 / lat.multi_p99, "");
    std::printf("%-44s %9.3f ms %9.3f ms %10.2f\n", "1 KiB GET p50/p99 direct easy, HTTP/1.1", lat.easy_p50, lat.easy_p99, 0.0);
    std::printf("%-44s %9.3f ms %9.3f ms %10.2f\n", "1 KiB GET p50, HTTP/2 TLS (vs multi)", lat_tls.proxy_p50, lat_tls.multi_p50,
                lat_tls.proxy_p50 / lat_tls.multi_p50);
    std::printf("%-44s %9.3f ms %9.3f ms %10.2f\n", "1 KiB GET p99, HTTP/2 TLS (vs multi)", lat_tls.proxy_p99, lat_tls.multi_p99,
                lat_tls.proxy_p99 / lat_tls.multi_p99);
    if (have_auth_latency) {
        std::printf("%-44s %9.3f ms %9.3f ms %10.2f\n", "1 KiB GET p50, signed in, HTTP/1.1", lat_auth.proxy_p50, lat_auth.multi_p50,
                    lat_auth.proxy_p50 / lat_auth.multi_p50);
        std::printf("%-44s %9.3f ms %9.3f ms %10.2f\n", "1 KiB GET p99, signed in, HTTP/1.1", lat_auth.proxy_p99, lat_auth.multi_p99,
                    lat_auth.proxy_p99 / lat_auth.multi_p99);
    }
    std::printf("%-44s %8.0f MiB/s %6.0f MiB/s %10.2f  %-22s %s\n", "256 MiB body, HTTP/1.1", h1.proxy_mibs, h1.direct_mibs, ratio_h1,
                ">= 0.8 of direct", verdict(pass_h1));
    std::printf("%-44s %8.0f MiB/s %6.0f MiB/s %10.2f  %-22s %s\n", "256 MiB body, HTTP/2 over TLS", h2.proxy_mibs, h2.direct_mibs, ratio_h2,
                ">= 0.8 of direct", verdict(pass_h2));
    for (auto [name, s] : {std::pair{"slow page 64 MiB, HTTP/1.1", &slow_h1}, std::pair{"slow page 64 MiB, HTTP/2 TLS", &slow_h2}}) {
        std::printf("%-44s peak queued %.2f MiB (bound %.2f), RSS +%.2f MiB (bound %.2f), %.1f s  %s\n", name,
                    s->peak_queued / 1048576.0, queue_bound / 1048576.0, s->rss_growth / 1048576.0, rss_bound / 1048576.0, s->seconds,
                    verdict(mem_pass(*s)));
    }
    std::printf("%-44s %ld token request(s), %ld/100 ok, %.0f ms  %-10s %s\n", "100 concurrent fetches inside refresh margin",
                refresh.margin_tokens, refresh.margin_ok, refresh.margin_ms, "exactly 1", verdict(refresh.margin_tokens == 1 && refresh.margin_ok == 100));
    std::printf("%-44s %ld token request(s), %ld/100 ok, %.0f ms  %-10s %s\n", "100 concurrent fetches, same token refused",
                refresh.rejected_tokens, refresh.rejected_ok, refresh.rejected_ms, "exactly 1",
                verdict(refresh.rejected_tokens == 1 && refresh.rejected_ok == 100));
    std::printf("%-44s %ld token request(s), %ld/100 ok  (informational)\n", "100 fetches each 401 once on its own key",
                refresh.staggered_tokens, refresh.staggered_ok);
    std::printf("added latency p50 %.3f ms, p99 %.3f ms (proxy minus direct multi); failures %d; run %.1f s\n", added_p50, added_p99,
                lat.failures + lat_tls.failures + h1.failures + h2.failures, total_s);

    json out{
        {"latency_1k_h1",
         {{"proxy_p50_ms", lat.proxy_p50}, {"proxy_p99_ms", lat.proxy_p99}, {"direct_multi_p50_ms", lat.multi_p50},
          {"direct_multi_p99_ms", lat.multi_p99}, {"direct_easy_p50_ms", lat.easy_p50}, {"direct_easy_p99_ms", lat.easy_p99},
          {"added_p50_ms", added_p50}, {"added_p99_ms", added_p99}, {"failures", lat.failures}}},
        {"latency_1k_h2",
         {{"proxy_p50_ms", lat_tls.proxy_p50}, {"proxy_p99_ms", lat_tls.proxy_p99}, {"direct_multi_p50_ms", lat_tls.multi_p50},
          {"direct_multi_p99_ms", lat_tls.multi_p99}}},
        {"throughput_h1", {{"proxy_mib_s", h1.proxy_mibs}, {"direct_mib_s", h1.direct_mibs}, {"ratio", ratio_h1}}},
        {"throughput_h2", {{"proxy_mib_s", h2.proxy_mibs}, {"direct_mib_s", h2.direct_mibs}, {"ratio", ratio_h2}}},
        {"slow_page",
         {{"pause_threshold", b.pause_threshold},
          {"h1", {{"peak_queued", slow_h1.peak_queued}, {"rss_growth", slow_h1.rss_growth}, {"ok", slow_h1.ok}}},
          {"h2", {{"peak_queued", slow_h2.peak_queued}, {"rss_growth", slow_h2.rss_growth}, {"ok", slow_h2.ok}}}}},
        {"refresh",
         {{"margin_token_requests", refresh.margin_tokens}, {"margin_ok", refresh.margin_ok},
          {"rejected_token_requests", refresh.rejected_tokens}, {"rejected_ok", refresh.rejected_ok},
          {"per_key_401_token_requests", refresh.staggered_tokens}, {"per_key_401_ok", refresh.staggered_ok}}},
        {"pass",
         {{"latency", pass_latency}, {"throughput_h1", pass_h1}, {"throughput_h2", pass_h2}, {"memory", pass_mem},
          {"one_token_request", pass_refresh}}},
        {"seconds", total_s},
    };
    if (have_auth_latency) out["latency_1k_h1_signed_in"] = {{"proxy_p50_ms", lat_auth.proxy_p50}, {"direct_multi_p50_ms", lat_auth.multi_p50}};
    std::printf("BENCH_JSON %s\n", dump_json(out).c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace
}  // namespace vantorelle

int main() { return vantorelle::run(); }
