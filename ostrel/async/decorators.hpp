// Small markers other code puts on its functions.
//
// - proxy: routes every call of a function through another function, e.g.
//   onto a worker thread with Loop::defer_to_thread.
// - warn_deprecated: the warning an outdated operation gives on every call,
//   attributed to its caller.
// Marking a method as replacing a base operation is the language's own
// `override`, checked when the class is compiled; a coroutine usable both
// awaited and as a pending result is CoroutineDeferred.
#pragma once

#include <source_location>
#include <string_view>
#include <tuple>
#include <utility>

namespace ostrel {

// proxy(via, f)(args...) == via(g) where g() calls f(args...). The
// arguments are copied into g, since `via` may run it on another thread.
template <typename Via, typename F>
auto proxy(Via via, F f)
{
    return [via = std::move(via), f = std::move(f)](auto&&... args) mutable {
        return via([f, tuple = std::make_tuple(std::forward<decltype(args)>(args)...)]() mutable {
            return std::apply(f, tuple);
        });
    };
}

// Logs "Call to deprecated function <name>." at warning level, with the
// caller's source position. Give the outdated function a trailing
// parameter `std::source_location caller = std::source_location::current()`
// and pass it on, so the line shown is the caller's.
void warn_deprecated(std::string_view function_name, const std::source_location& caller);

}  // namespace ostrel
