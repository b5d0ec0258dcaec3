#pragma once
// A small value-or-error type. C++20 has no std::expected; this covers what the host needs:
// construction from either side, checked access, and TRY for early returns.

#include <cstdlib>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantorelle {

template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

// Ends the process at once with a message: for broken invariants, never for expected errors.
[[noreturn]] inline void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    template <class U>
    Result(Err<U> err) : m_value(std::in_place_index<1>, E(std::move(err.error))) {}

    bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        if (!ok()) fatal("Result::value() on an error");
        return std::get<0>(m_value);
    }
    const T& value() const& {
        if (!ok()) fatal("Result::value() on an error");
        return std::get<0>(m_value);
    }
    T&& value() && {
        if (!ok()) fatal("Result::value() on an error");
        return std::get<0>(std::move(m_value));
    }
    const E& error() const& {
        if (ok()) fatal("Result::error() on a value");
        return std::get<1>(m_value);
    }
    E&& error() && {
        if (ok()) fatal("Result::error() on a value");
        return std::get<1>(std::move(m_value));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> m_value;
};

struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() : m_error(), m_ok(true) {}
    template <class U>
    Result(Err<U> err) : m_error(std::move(err.error)), m_ok(false) {}
    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    const E& error() const& {
        if (m_ok) fatal("Result::error() on a value");
        return m_error;
    }
    E&& error() && {
        if (m_ok) fatal("Result::error() on a value");
        return std::move(m_error);
    }

private:
    E m_error;
    bool m_ok;
};

}  // namespace vantorelle

// Evaluates a Result-returning expression; on error returns the error from the enclosing function,
// otherwise yields the value (GNU statement expression, supported by GCC and Clang).
#define TRY(expr)                                                          \
    ({                                                                     \
        auto&& _try_result = (expr);                                       \
        if (!_try_result.ok()) return ::vantorelle::Err{std::move(_try_result).error()}; \
        std::move(_try_result).value();                                    \
    })

#define TRY_VOID(expr)                                                     \
    do {                                                                   \
        auto&& _try_result = (expr);                                       \
        if (!_try_result.ok()) return ::vantorelle::Err{std::move(_try_result).error()}; \
    } while (0)
