#pragma once
// Test support for the loopback listener's tests.

#include <sys/resource.h>
#include <unistd.h>

namespace vantorelle::net::test {

// Leaves this process without a free descriptor: with a connection waiting in a listener's queue,
// every accept then fails at once with "Too many open files". For a process of its own (a death
// test), which nothing else shares.
inline void run_out_of_descriptors() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    while (::dup(0) >= 0) {
    }
}

}  // namespace vantorelle::net::test
