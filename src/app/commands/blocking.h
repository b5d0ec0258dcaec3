#pragma once
// Running a command's blocking work on the blocking pool and answering it.

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "base/result.h"
#include "core/local_error.h"
#include "framework/async_runtime.h"
#include "framework/ipc.h"

namespace vantorelle::commands {

// Runs `body(responder)` on the blocking pool. A body that throws rejects the call with the
// LocalError "The operation failed: {}" rather than leaving it to the framework's answer guard.
template <class Body>
void on_blocking_pool(framework::Responder responder, Body body) {
    auto held = std::make_shared<framework::Responder>(std::move(responder));
    framework::AsyncRuntime::instance().spawn_blocking([held, body = std::move(body)]() mutable {
        try {
            body(*held);
        } catch (const std::exception& e) {
            held->reject(bad_request_error(fmt::format("The operation failed: {}", e.what())).to_json());
        } catch (...) {
            held->reject(bad_request_error("The operation failed: unknown error").to_json());
        }
    });
}

// Answers a body's value or its LocalError: bytes as raw bytes, anything else as JSON.
template <class T>
void answer(framework::Responder& responder, Result<T, LocalError> result) {
    if (!result) return responder.reject(result.error().to_json());
    if constexpr (std::is_same_v<T, std::string>)
        responder.resolve_bytes(std::move(result).value());
    else
        responder.resolve(result.value());
}

inline void answer(framework::Responder& responder, const Result<void, LocalError>& result) {
    if (!result) return responder.reject(result.error().to_json());
    responder.resolve(json(nullptr));
}

}  // namespace vantorelle::commands
