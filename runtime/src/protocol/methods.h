#pragma once
// The call methods: one function per method, found by name in one table. Each reads its
// positional arguments into a typed record first (protocol/fields.h) and answers a value or the
// error of the client library's class.

#include <span>
#include <string_view>

#include "agent/runs.h"
#include "protocol/fields.h"
#include "protocol/hub.h"

namespace vantorelle::runtime {

struct Handle;

// What a method may use: the handle it was called on (its folder, store and gateway), the
// process's runs and streams.
struct CallContext {
    const Handle& handle;
    Store& store;
    Runs& runs;
    Hub& hub;
    BackgroundTasks& tasks;
};

using MethodFn = RtResult<json> (*)(CallContext&, const Args&);

// Where a call runs: on the reading thread, answered before the next line is read, or on a worker
// thread of its own, for calls that wait on other processes (git, the model gateway, whose token
// the host's answer on the input brings).
enum class Execution { Inline, Worker };

struct Method {
    std::string_view name;
    MethodFn fn;
    Execution execution = Execution::Inline;
};

std::span<const Method> method_table();
const Method* find_method(std::string_view name);

}  // namespace vantorelle::runtime
