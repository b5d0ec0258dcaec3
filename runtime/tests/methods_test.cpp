// The method table against the protocol's list of call methods.

#include <gtest/gtest.h>

#include "harness.h"
#include "protocol/methods.h"

using namespace vantorelle::runtime;

// Compares the method table with the names in methods.json position by position, and checks that
// each entry has a function, that its name looks up that same entry, and that an unknown name
// gives null.
TEST(MethodTable, HoldsEveryProtocolMethodOnceInItsOrder) {
    rt_test::json names = rt_test::read_fixture("methods.json");
    auto table = method_table();
    ASSERT_EQ(table.size(), names.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, names[i].get<std::string>()) << i;
        EXPECT_NE(table[i].fn, nullptr);
        EXPECT_EQ(find_method(table[i].name), &table[i]);
    }
    EXPECT_EQ(find_method("frobnicate"), nullptr);
}
