/*
 * One body string must come back unchanged with the flag false, and with markup characters turned
 * into entities with it true.
 */
#include "platform/notifications.h"

#include <gtest/gtest.h>

namespace vantorelle::platform {
namespace {

TEST(Notifications, BodiesShowAsWritten) {
    const std::string body = "Run <b>npm</b> & \"see\"";
    EXPECT_EQ(notification_body_text(body, false), body);
    EXPECT_EQ(notification_body_text(body, true), "Run &lt;b&gt;npm&lt;/b&gt; &amp; &quot;see&quot;");
}

}  // namespace
}  // namespace vantorelle::platform
