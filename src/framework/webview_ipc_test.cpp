#include "framework/webview_ipc.h"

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

}  // namespace
}  // namespace vantorelle::framework
