/*
 * Drives the two trust checks through tables that start from an accepted combination and change
 * one field per refused row, so a failing row names the condition that broke. The last step of
 * each test leaves both keys empty and expects a refusal.
 */
#include "framework/ipc_checks.h"

#include <gtest/gtest.h>

namespace vantorelle::framework {
namespace {

TEST(IpcChecks, OnlyTheEmbeddedPageWithItsKeyIsTrusted) {
    const std::string key = "k3y";
    struct Case {
        const char* view;
        std::optional<std::string_view> origin;
        std::optional<std::string_view> key;
        bool trusted;
    };
    // The views on localhost.example.com and localhost:1 both begin with the full text of the
    // embedded origin, so a bare prefix comparison would let them in; the host has to end where
    // the origin ends.
    const Case cases[] = {
        {"vantorelle://localhost/agent/chat", "vantorelle://localhost", "k3y", true},
        {"vantorelle://localhost", "vantorelle://localhost", "k3y", true},
        {"vantorelle://localhost/agent/chat", "vantorelle://localhost", "k3Y", false},
        {"vantorelle://localhost/agent/chat", "vantorelle://localhost", std::nullopt, false},
        {"vantorelle://localhost/agent/chat", "vantorelle://localhost", "", false},
        {"vantorelle://localhost/agent/chat", std::nullopt, "k3y", false},
        {"vantorelle://localhost/agent/chat", "null", "k3y", false},
        {"vantorelle://localhost/agent/chat", "https://example.com", "k3y", false},
        {"https://example.com/", "vantorelle://localhost", "k3y", false},
        {"vantorelle://localhost.example.com/", "vantorelle://localhost", "k3y", false},
        {"vantorelle://localhost:1/", "vantorelle://localhost", "k3y", false},
        {"about:blank", "vantorelle://localhost", "k3y", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request_is_trusted(c.view, c.origin, c.key, key), c.trusted) << c.view << " " << c.origin.value_or("-");
    // The two keys are equal here, so comparing them is not enough: an empty current key has to be
    // refused by itself.
    EXPECT_FALSE(request_is_trusted("vantorelle://localhost/", "vantorelle://localhost", "", ""));
}

TEST(IpcChecks, AMessageNeedsTheEmbeddedPageAndItsKey) {
    const std::string key = "k3y";
    struct Case {
        const char* view;
        std::string_view key;
        bool trusted;
    };
    // The key k3 is a proper prefix of k3y, which catches a comparison that stops at the shorter
    // length, while k3Y has the right length and differs only in its last byte.
    const Case cases[] = {
        {"vantorelle://localhost/agent/chat", "k3y", true},
        {"vantorelle://localhost/agent/chat", "k3Y", false},
        {"vantorelle://localhost/agent/chat", "k3", false},
        {"vantorelle://localhost/agent/chat", "", false},
        {"https://example.com/", "k3y", false},
        {"vantorelle://localhost.example.com/", "k3y", false},
        {"about:blank", "k3y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(message_is_trusted(c.view, c.key, key), c.trusted) << c.view << " " << c.key;
    // Without a key of its own (no random source) the page is never trusted.
    EXPECT_FALSE(message_is_trusted("vantorelle://localhost/", "", ""));
}

}  // namespace
}  // namespace vantorelle::framework
