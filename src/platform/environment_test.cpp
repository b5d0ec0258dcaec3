/*
 * Checks that a variable the host sets for itself is seen by the host but not by the programs it
 * starts, while the user's values reach both. It looks at the list from child_environment and also
 * at what a real shell prints. The steps build on each other and change the test process's own
 * environment, so the names are unset at the end.
 */
#include "platform/environment.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace vantorelle::platform {
namespace {

bool has(const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
}

// What a real child sees of the variable, through the one spawner.
std::string seen_by_a_child(const std::string& name) {
    SpawnOptions options;
    // Without a colon, ${NAME-unset} gives "unset" only for a missing variable; one set to nothing
    // prints as nothing.
    options.argv = {"/bin/sh", "-c", "printf '%s' \"${" + name + "-unset}\""};
    options.stdout_stream = ChildStream::pipe();
    auto child = spawn_process(options);
    if (!child) return "cannot start: " + child.error().message;
    std::string out;
    char buffer[256];
    // Reads to the end before waiting for the child, which could not exit while blocked on a full
    // pipe.
    for (ssize_t n; (n = ::read(child->stdout_fd.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    (void)wait_process(child->pid);
    return out;
}

TEST(OwnVariables, TheHostSeesThemItsChildrenDoNotAndTheUsersOwnStay) {
    ::unsetenv("VANTORELLE_TEST_OWN_UNSET");
    ::setenv("VANTORELLE_TEST_OWN_USERS", "user", 1);

    EXPECT_TRUE(set_own_variable("VANTORELLE_TEST_OWN_UNSET", "1"));
    EXPECT_FALSE(set_own_variable("VANTORELLE_TEST_OWN_USERS", "1"));
    EXPECT_FALSE(set_own_variable("BAD=NAME", "1"));
    EXPECT_FALSE(set_own_variable("", "1"));

    // This process (and what its libraries start with its environment) sees both.
    EXPECT_STREQ(std::getenv("VANTORELLE_TEST_OWN_UNSET"), "1");
    EXPECT_STREQ(std::getenv("VANTORELLE_TEST_OWN_USERS"), "user");

    const auto env = child_environment();
    EXPECT_FALSE(has(env, "VANTORELLE_TEST_OWN_UNSET=1"));
    EXPECT_TRUE(has(env, "VANTORELLE_TEST_OWN_USERS=user"));
    EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }));

    EXPECT_EQ(seen_by_a_child("VANTORELLE_TEST_OWN_UNSET"), "unset");
    EXPECT_EQ(seen_by_a_child("VANTORELLE_TEST_OWN_USERS"), "user");

    // A value changed after the host set it is no longer the host's.
    ::setenv("VANTORELLE_TEST_OWN_UNSET", "2", 1);
    // The entry is now NAME=2, which no longer equals the recorded NAME=1, so it is passed on.
    EXPECT_EQ(seen_by_a_child("VANTORELLE_TEST_OWN_UNSET"), "2");

    ::unsetenv("VANTORELLE_TEST_OWN_UNSET");
    ::unsetenv("VANTORELLE_TEST_OWN_USERS");
}

}  // namespace
}  // namespace vantorelle::platform
