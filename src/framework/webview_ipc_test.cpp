#include "framework/webview_ipc.h"

#include "framework/huge_pages.h"

#include <memory>

#include <gtest/gtest.h>

namespace vantorelle::framework {
namespace {

// The web process extension gets a load's deliveries only with that load's key, and loses them
// with the load.
TEST(WebViewIpc, TheExtensionOpensOnlyWithTheCurrentLoadsKey) {
    auto ipc = std::make_shared<WebViewIpc>("main", nullptr);
    ipc->begin_load();
    const std::string key = ipc->key();
    ASSERT_EQ(key.size(), 64u);

    EXPECT_FALSE(ipc->open_extension(""));
    EXPECT_FALSE(ipc->open_extension(std::string(64, '0')));
    EXPECT_FALSE(ipc->open_extension(key.substr(0, 63)));
    EXPECT_FALSE(ipc->extension_open());

    EXPECT_TRUE(ipc->open_extension(key));
    EXPECT_TRUE(ipc->extension_open());

    ipc->begin_load();
    EXPECT_FALSE(ipc->extension_open());
    EXPECT_FALSE(ipc->open_extension(key));  // the old load's key
    EXPECT_TRUE(ipc->open_extension(ipc->key()));

    ipc->detach();
    EXPECT_FALSE(ipc->extension_open());
    EXPECT_FALSE(ipc->open_extension(ipc->key()));
}

// Without an open extension nothing is shared: the caller answers with the bytes themselves.
TEST(WebViewIpc, NothingIsSharedWithoutTheExtension) {
    auto ipc = std::make_shared<WebViewIpc>("main", nullptr);
    ipc->begin_load();
    std::string bytes(kSharedBytesMin, 'x');
    EXPECT_EQ(ipc->share_bytes(bytes), std::nullopt);
    ASSERT_TRUE(ipc->open_extension(ipc->key()));
    // Open, but the view is gone (here: never there).
    EXPECT_EQ(ipc->share_bytes(bytes), std::nullopt);
    // The caller still has its bytes to send another way.
    EXPECT_EQ(bytes, std::string(kSharedBytesMin, 'x'));
}

// A paused producer hears when the page's side took the queue below its level, once per crossing.
TEST(Channel, TheDrainCallbackIsToldWhenTheQueueFallsBelowItsLevel) {
    auto target = std::make_shared<ChannelTarget>();
    Channel channel(target);
    int told = 0;
    channel.when_drained(100, [&] { ++told; });
    struct Step {
        std::uint64_t queued, handed;
        bool tells;
    };
    const Step steps[] = {
        {300, 100, false},  // 300 -> 200: still at or above the level
        {200, 100, false},  // 200 -> 100: not below it yet
        {100, 1, true},     // 100 -> 99: below
        {99, 50, false},    // it was below already
        {150, 150, true},   // 150 -> 0
        {50, 50, false},
    };
    for (const auto& step : steps) {
        target->queued_bytes = step.queued;
        const int before = told;
        target->handed_over(step.handed);
        EXPECT_EQ(target->queued_bytes.load(), step.queued - step.handed);
        EXPECT_EQ(told - before, step.tells ? 1 : 0) << step.queued << " - " << step.handed;
    }
    // A channel without a callback only counts.
    auto plain = std::make_shared<ChannelTarget>();
    plain->queued_bytes = 10;
    plain->handed_over(10);
    EXPECT_EQ(plain->queued_bytes.load(), 0u);
}

// An answer from a file reaches a plain deliverer read into its bytes.
TEST(Responder, AFileAnswerIsReadForDeliverersWithoutTheExtension) {
    FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    std::fputs("file bytes", tmp);
    std::fflush(tmp);
    Answer got;
    {
        Responder responder = make_responder([&](Answer a) { got = std::move(a); });
        responder.resolve_file(UniqueFd(::dup(fileno(tmp))), 4);
    }
    std::fclose(tmp);
    EXPECT_EQ(got.kind, Answer::Kind::ResolveBytes);
    EXPECT_EQ(got.body, "file");
    EXPECT_EQ(got.file, nullptr);
}

// The huge-page advice changes no byte, whether the buffer was written before it or after; a
// large answer built in the framework's buffer arrives whole.
TEST(Responder, ALargeBytesAnswerBuiltInItsBufferArrivesWhole) {
    constexpr std::size_t size = 9 * 1024 * 1024 + 7;
    std::string written(size, '\0');
    for (std::size_t i = 0; i < size; ++i) written[i] = static_cast<char>((i * 131 + 7) & 255);
    const std::string copy = written;
    advise_huge_pages(written.data(), written.size());
    EXPECT_EQ(written, copy);

    std::string bytes = bytes_answer_buffer(size);
    EXPECT_TRUE(bytes.empty());
    EXPECT_GE(bytes.capacity(), size);
    bytes.append(copy);
    Answer got;
    make_responder([&](Answer a) { got = std::move(a); }).resolve_bytes(std::move(bytes));
    EXPECT_EQ(got.kind, Answer::Kind::ResolveBytes);
    EXPECT_EQ(got.body, copy);
}

}  // namespace
}  // namespace vantorelle::framework
