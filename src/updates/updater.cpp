/*
 * Checks the configured feeds for a release and installs one, making the engine's callback-driven
 * transfers look like plain blocking calls. Updater::build validates the settings and prepares two
 * HTTP clients, one for feeds and one for packages. A check walks the endpoints and parses the
 * first feed it gets. An install downloads into a staging folder, verifies the signature, unpacks,
 * checks the result and only then swaps it in, so an error before that last step leaves the
 * installation untouched.
 */
#include "updates/updater.h"

#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "net/http_engine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <mutex>

namespace vantorelle::updates {

namespace {

constexpr std::string_view kLogTarget = "vantorelle_desktop_lib::updater";

// Collects one transfer's response into a consumer, blocking the caller until it ends.
class BlockingSink final : public TransferSink {
public:
    using Consume = std::function<Result<void, std::string>(std::string_view piece)>;
    explicit BlockingSink(Consume consume) : m_consume(std::move(consume)) {}

    void on_head(EngineHead head) override { m_head = std::move(head); }
    BodyVerdict on_body(std::string_view piece) override {
        // Relies on on_head having come first. Taking the piece without keeping it lets the
        // transfer run to its end, so the caller receives the head and can report the status.
        if (m_head.status != 200) return BodyVerdict::Take;  // an error page is not kept
        if (auto taken = m_consume(piece); !taken) {
            // The consumer's own error is recorded before the transfer is stopped, so the waiting
            // caller sees that reason and not one that the stop may cause.
            finish(Err{std::move(taken).error()});
            return BodyVerdict::Stop;
        }
        return BodyVerdict::Take;
    }
    bool ready() override { return true; }
    bool wanted() override { return true; }
    void on_end(std::optional<std::string> error) override {
        if (error) return finish(Err{std::move(*error)});
        finish(m_head);
    }

    // Call this once per sink: a promise gives out its future a single time, and a second
    // get_future throws.
    Result<EngineHead, std::string> wait() { return m_done.get_future().get(); }

private:
    // The first outcome wins. on_end may still follow an error from the consumer, and setting the
    // promise twice would throw.
    void finish(Result<EngineHead, std::string> outcome) {
        std::call_once(m_once, [&] { m_done.set_value(std::move(outcome)); });
    }
    Consume m_consume;
    EngineHead m_head;
    std::once_flag m_once;
    std::promise<Result<EngineHead, std::string>> m_done;
};

// Blocks until the sink is finished, which is why callers may pass lambdas that refer to their own
// locals. It must not run on the thread that delivers the sink's callbacks, since it would wait
// for itself.
Result<EngineHead, std::string> transfer(const HttpClient& client, const std::string& url, BlockingSink::Consume consume) {
    EngineRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json, application/octet-stream"}};
    auto sink = std::make_shared<BlockingSink>(std::move(consume));
    HttpEngine::instance().start(client, std::move(request), sink);
    return sink->wait();
}

}  // namespace

// The settings are checked before any client is built, and config is moved into the updater last
// because the steps before it still read from it.
Result<Updater, std::string> Updater::build(UpdaterConfig config, VersionComparator comparator,
                                            std::function<void()> on_before_exit) {
    if (config.endpoints.empty()) return Err{std::string("the updater has no endpoint")};
    for (const auto& endpoint : config.endpoints) {
        auto parsed = parse_url(endpoint);
        if (!parsed || parsed->scheme != "https") return Err{fmt::format("the update endpoint {} is not https", endpoint)};
    }
    Updater updater;
    auto key = parse_public_key(config.pubkey);
    if (!key) return Err{fmt::format("the updater's public key: {}", key.error())};
    updater.m_key = *key;
    auto current = parse_semver(config.current_version);
    if (!current) return Err{fmt::format("the running version: {}", current.error())};
    updater.m_current = std::move(current).value();

    HttpClientSettings feed = config.http;
    feed.follow_redirects = true;
    feed.redirects_https_only = true;
    // The feed's limit of 60 seconds applies only when the settings give none, whereas the
    // download below always gets 30 minutes.
    if (!feed.total_timeout) feed.total_timeout = std::chrono::seconds(60);
    updater.m_feed_client = TRY(HttpClient::build(feed));
    HttpClientSettings download = config.http;
    download.follow_redirects = true;
    download.redirects_https_only = true;
    download.total_timeout = std::chrono::minutes(30);
    updater.m_download_client = TRY(HttpClient::build(download));

    updater.m_config = std::move(config);
    // An empty std::function would throw when called, so a missing comparator is replaced by
    // release_version_differs.
    updater.m_comparator = comparator ? std::move(comparator) : VersionComparator(release_version_differs);
    updater.m_on_before_exit = std::move(on_before_exit);
    return updater;
}

// A failed transfer or an unexpected status moves on to the next endpoint, and the last such error
// is returned if none answers. With a first endpoint giving 500 and a second giving 204, the
// result is no release and no error.
Result<std::optional<Release>, std::string> Updater::check() {
    std::string last_error;
    for (const auto& endpoint : m_config.endpoints) {
        std::string body;
        auto head = transfer(m_feed_client, endpoint, [&](std::string_view piece) -> Result<void, std::string> {
            // Tested before appending, so the body never grows past kFeedLimit.
            if (body.size() + piece.size() > kFeedLimit) return Err{std::string("the update feed is too large")};
            body.append(piece);
            return {};
        });
        if (!head) {
            last_error = std::move(head).error();
            continue;
        }
        if (head->status == 204) return std::optional<Release>();
        if (head->status != 200) {
            last_error = fmt::format("the update feed answered with status {}", head->status);
            continue;
        }
        // A feed that arrives but does not parse ends the check with its error; later endpoints
        // are not asked.
        auto release = TRY(parse_feed(body, head->url.empty() ? endpoint : head->url, m_config.target));
        if (!release || !m_comparator(m_current, release->semver)) return std::optional<Release>();
        return release;
    }
    return Err{std::move(last_error)};
}

Result<void, std::string> Updater::download_and_install(const Release& release) {
    const InstallTarget target = install_target_for(m_config.executable, m_config.main_binary, m_config.identifier);
    // The installation and the form of the signature are checked first, so a hopeless install
    // fails before anything is downloaded.
    TRY_VOID(check_installation(target));
    auto signature = parse_signature(release.signature);
    if (!signature) return Err{fmt::format("the package's signature: {}", signature.error())};

    Staging staging = TRY(Staging::create(target));
    {
        // O_EXCL makes the open fail if something already has this name, so the download goes into
        // a file created here.
        UniqueFd file(::open(staging.package().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file) return Err{fmt::format("cannot create the download file: {}", std::strerror(errno))};
        std::uint64_t received = 0;
        auto head = transfer(m_download_client, release.url, [&](std::string_view piece) -> Result<void, std::string> {
            received += piece.size();
            // Counted before writing, so the file never exceeds the size in the feed. With a size
            // of 10 and two pieces of 6 bytes, the second makes 12 and is refused unwritten.
            if (received > release.size) return Err{std::string("the package is larger than the feed says")};
            if (!write_all(file.get(), piece)) return Err{fmt::format("cannot write the download: {}", std::strerror(errno))};
            return {};
        });
        if (!head) return Err{fmt::format("the download failed: {}", head.error())};
        // Must precede the size test: the body of an error page is dropped, so a 404 would
        // otherwise be reported as 0 bytes received.
        if (head->status != 200) return Err{fmt::format("the download answered with status {}", head->status)};
        if (received != release.size)
            return Err{fmt::format("the download ended after {} of {} bytes", received, release.size)};
        if (::fsync(file.get()) != 0 || file.close_checked() != 0)
            return Err{fmt::format("cannot write the download: {}", std::strerror(errno))};
    }
    // The order matters: the archive is not unpacked until its signature matches, and the
    // installed files are not replaced until the unpacked ones pass their check.
    TRY_VOID(verify_file(m_key, *signature, staging.package()));
    TRY_VOID(unpack_package(staging.package(), staging.files()));
    TRY_VOID(check_unpacked(staging.files(), target, release.version));
    TRY_VOID(swap_in(staging.files(), target));
    log_info(kLogTarget, "installed version {} in {}", release.version, lossy_path_text(target.dir));
    // `staging` goes with the previous files in it.
    return {};
}

// Derived from the same install target as the install itself, so it names the main binary in the
// folder that was swapped in, whichever executable is running.
std::filesystem::path Updater::installed_executable() const {
    return install_target_for(m_config.executable, m_config.main_binary, m_config.identifier).dir / m_config.main_binary;
}

}  // namespace vantorelle::updates
