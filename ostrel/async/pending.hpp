// Pending<T>: a value that arrives later, on the event-loop thread.
//
// A pending result fires once, with a value or a Failure. Callbacks added
// before it fires run when it fires, in the order they were added; callbacks
// added afterwards run at once. Every listener sees the same outcome, and
// `then`/`on_error` derive a new pending result from it, so a chain is a
// line of pending results. A failure that no listener took is logged when
// the last handle to it goes away.
//
// Pending<T> is also a C++20 coroutine type: a coroutine returning it runs
// at once up to its first co_await, and co_await on a pending result
// suspends until it fires (resuming inside the call that fires it).
// GCC 12 destroys a lambda (with its captures) that is a temporary of a
// co_await expression twice: make the awaited result in a statement of its
// own and await it by name whenever the expression would hold a lambda.
//
// Not thread-safe: only the loop thread touches a pending result. Workers
// hand results back through Loop::defer_to_thread.
#pragma once

#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/wire/error.hpp"

namespace ostrel {

template <typename T>
class Pending;

namespace detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct PendingTraits : std::false_type {
    using value_type = T;
};
template <typename T>
struct PendingTraits<Pending<T>> : std::true_type {
    using value_type = T;
};
template <typename T>
inline constexpr bool is_pending_v = PendingTraits<std::decay_t<T>>::value;
// Pending<X> -> X; any other R -> R.
template <typename R>
using unwrap_t = typename PendingTraits<std::decay_t<R>>::value_type;

// Logs a failure that nobody consumed.
void report_unhandled_failure(const Failure& failure);

// Calls f with the stored value, or with nothing for Pending<void>.
template <typename T, typename F>
decltype(auto) call_with_value(F& f, Stored<T>& value)
{
    if constexpr (std::is_void_v<T>)
        return f();
    else
        return f(static_cast<const T&>(value));
}

template <typename T>
class PendingState {
public:
    using Callback = std::function<void(PendingState&)>;

    PendingState() = default;
    PendingState(const PendingState&) = delete;
    PendingState& operator=(const PendingState&) = delete;
    ~PendingState()
    {
        if (failure_ && !consumed_) report_unhandled_failure(*failure_);
    }

    bool ready() const { return value_.has_value() || failure_.has_value(); }
    bool failed() const { return failure_.has_value(); }
    Stored<T>& value() { return *value_; }
    const Failure& failure() const { return *failure_; }

    void set_value(Stored<T> v)
    {
        check_unfired();
        value_.emplace(std::move(v));
        fire();
    }
    void set_failure(Failure f)
    {
        check_unfired();
        failure_.emplace(std::move(f));
        fire();
    }

    // A consuming callback takes responsibility for a failure.
    void add(Callback cb, bool consumes)
    {
        consumed_ = consumed_ || consumes;
        if (ready() && !firing_) {
            run(cb);
            return;
        }
        callbacks_.push_back(std::move(cb));
    }
    void mark_consumed() { consumed_ = true; }

private:
    void check_unfired() const
    {
        if (ready()) throw std::logic_error("pending result already fired");
    }
    void fire()
    {
        // Callbacks added while firing join the end of the line, keeping
        // the order in which they were added.
        firing_ = true;
        for (std::size_t i = 0; i < callbacks_.size(); ++i) {
            Callback cb = std::move(callbacks_[i]);
            run(cb);
        }
        callbacks_.clear();
        firing_ = false;
    }
    // Chain links turn their callbacks' exceptions into failures of the
    // results they derive; what still escapes comes from a terminal
    // callback, which has nobody to hand it to. It is logged, and the
    // other listeners still hear the outcome.
    void run(Callback& cb)
    {
        try {
            cb(*this);
        } catch (...) {
            report_unhandled_failure(Failure::current());
        }
    }

    std::optional<Stored<T>> value_;
    std::optional<Failure> failure_;
    std::vector<Callback> callbacks_;
    bool firing_ = false;
    bool consumed_ = false;
};

template <typename T>
struct PendingPromise;

}  // namespace detail

// Success flag with value or failure: one entry of all_settled.
template <typename T>
struct Outcome {
    bool ok = false;
    detail::Stored<T> value{};
    Failure failure;
};

template <typename T>
class Pending {
public:
    using value_type = T;
    using stored_type = detail::Stored<T>;
    using promise_type = detail::PendingPromise<T>;

    Pending() : s_(std::make_shared<detail::PendingState<T>>()) {}

    static Pending ready() requires std::is_void_v<T>
    {
        Pending p;
        p.resolve();
        return p;
    }
    template <typename V>
    requires(!std::is_void_v<T> && std::is_constructible_v<stored_type, V&&>) static Pending ready(V&& v)
    {
        Pending p;
        p.resolve(std::forward<V>(v));
        return p;
    }
    static Pending failed(Failure f)
    {
        Pending p;
        p.reject(std::move(f));
        return p;
    }

    void resolve() requires std::is_void_v<T> { s_->set_value(std::monostate{}); }
    template <typename V>
    requires(!std::is_void_v<T> && std::is_constructible_v<stored_type, V&&>) void resolve(V&& v)
    {
        s_->set_value(stored_type(std::forward<V>(v)));
    }
    void reject(Failure f) { s_->set_failure(std::move(f)); }

    bool is_ready() const { return s_->ready(); }
    bool has_failed() const { return s_->failed(); }
    bool has_value() const { return s_->ready() && !s_->failed(); }
    // Valid once fired with a value / a failure.
    const stored_type& value() const
    {
        if (!has_value()) throw std::logic_error("pending result has no value");
        return s_->value();
    }
    const Failure& failure() const
    {
        if (!has_failed()) throw std::logic_error("pending result has not failed");
        return s_->failure();
    }

    // Derives a pending result from the value: f(value) may return a
    // value, nothing, or another pending result (which is waited for). A
    // failure passes through; an exception thrown by f becomes the failure.
    template <typename F>
    auto then(F f) const
    {
        using R = decltype(detail::call_with_value<T>(f, std::declval<stored_type&>()));
        using U = detail::unwrap_t<R>;
        Pending<U> out;
        s_->add(
            [out, f = std::move(f)](detail::PendingState<T>& s) mutable {
                if (s.failed()) {
                    out.reject(s.failure());
                    return;
                }
                try {
                    if constexpr (detail::is_pending_v<R>) {
                        detail::call_with_value<T>(f, s.value()).forward_to(out);
                    } else if constexpr (std::is_void_v<R>) {
                        detail::call_with_value<T>(f, s.value());
                        out.resolve();
                    } else {
                        out.resolve(detail::call_with_value<T>(f, s.value()));
                    }
                } catch (...) {
                    out.reject(Failure::current());
                }
            },
            true);
        return out;
    }

    // Derives a pending result that recovers from a failure: f(failure)
    // answers a replacement value (or pending result of one), or throws to
    // pass a failure on. A value passes through untouched.
    template <typename F>
    Pending<T> on_error(F f) const
    {
        using R = std::invoke_result_t<F&, const Failure&>;
        Pending<T> out;
        s_->add(
            [out, f = std::move(f)](detail::PendingState<T>& s) mutable {
                if (!s.failed()) {
                    out.s_->set_value(s.value());
                    return;
                }
                try {
                    if constexpr (detail::is_pending_v<R>) {
                        f(s.failure()).forward_to(out);
                    } else if constexpr (std::is_void_v<R>) {
                        static_assert(std::is_void_v<T>, "an error handler of a valued result must answer a value");
                        f(s.failure());
                        out.resolve();
                    } else {
                        out.resolve(f(s.failure()));
                    }
                } catch (...) {
                    out.reject(Failure::current());
                }
            },
            true);
        return out;
    }

    // Terminal pair of callbacks: on_value(value) or on_failure(failure).
    template <typename S, typename E>
    void add_callbacks(S on_value, E on_failure) const
    {
        s_->add(
            [on_value = std::move(on_value), on_failure = std::move(on_failure)](detail::PendingState<T>& s) mutable {
                if (s.failed())
                    on_failure(s.failure());
                else
                    detail::call_with_value<T>(on_value, s.value());
            },
            true);
    }

    // Runs f() either way; the outcome passes through unchanged.
    template <typename F>
    Pending<T> finally(F f) const
    {
        Pending<T> out;
        s_->add(
            [out, f = std::move(f)](detail::PendingState<T>& s) mutable {
                try {
                    f();
                } catch (...) {
                    if (s.failed()) s.mark_consumed();
                    out.reject(Failure::current());
                    return;
                }
                if (s.failed())
                    out.reject(s.failure());
                else
                    out.s_->set_value(s.value());
            },
            true);
        return out;
    }

    // Fires `target` with this result's outcome once it arrives.
    void forward_to(Pending<T> target) const
    {
        s_->add(
            [target](detail::PendingState<T>& s) mutable {
                if (s.failed())
                    target.reject(s.failure());
                else
                    target.s_->set_value(s.value());
            },
            true);
    }

    // Declares that nobody needs to hear about a failure of this result.
    void ignore_failure() const { s_->mark_consumed(); }

    // The same result as Pending<void>, dropping the value.
    Pending<void> discard_value() const
    {
        if constexpr (std::is_void_v<T>)
            return *this;
        else
            return then([](const T&) {});
    }

    struct Awaiter {
        std::shared_ptr<detail::PendingState<T>> s;
        bool await_ready() const noexcept { return s->ready(); }
        void await_suspend(std::coroutine_handle<> h)
        {
            s->add([h](detail::PendingState<T>&) { h.resume(); }, true);
        }
        T await_resume()
        {
            s->mark_consumed();
            if (s->failed()) s->failure().rethrow();
            if constexpr (!std::is_void_v<T>) return s->value();
        }
    };
    Awaiter operator co_await() const { return Awaiter{s_}; }

    // Whether both handles share one result.
    bool same_as(const Pending& other) const { return s_ == other.s_; }

private:
    template <typename>
    friend class Pending;
    std::shared_ptr<detail::PendingState<T>> s_;
};

namespace detail {

template <typename T>
struct PendingPromiseBase {
    Pending<T> result;
    Pending<T> get_return_object() { return result; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() { result.reject(Failure::current()); }
};

template <typename T>
struct PendingPromise : PendingPromiseBase<T> {
    void return_value(T v) { this->result.resolve(std::move(v)); }
};

template <>
struct PendingPromise<void> : PendingPromiseBase<void> {
    void return_void() { this->result.resolve(); }
};

}  // namespace detail

template <typename T>
Pending<std::decay_t<T>> make_ready(T&& value)
{
    return Pending<std::decay_t<T>>::ready(std::forward<T>(value));
}
inline Pending<void> make_ready()
{
    return Pending<void>::ready();
}

template <typename T>
Pending<T> make_failed(Failure f)
{
    return Pending<T>::failed(std::move(f));
}

// Calls f and turns its answer (a value, nothing, a pending result or an
// exception) into a pending result.
template <typename F>
auto maybe_pending(F&& f)
{
    using R = std::invoke_result_t<F&>;
    using U = detail::unwrap_t<R>;
    try {
        if constexpr (detail::is_pending_v<R>)
            return f();
        else if constexpr (std::is_void_v<R>) {
            f();
            return Pending<void>::ready();
        } else
            return Pending<U>::ready(f());
    } catch (...) {
        return Pending<U>::failed(Failure::current());
    }
}

// Fires when every result has fired, with one Outcome per result in the
// given order; never fails.
template <typename T>
Pending<std::vector<Outcome<T>>> all_settled(std::vector<Pending<T>> results)
{
    Pending<std::vector<Outcome<T>>> out;
    if (results.empty()) {
        out.resolve(std::vector<Outcome<T>>{});
        return out;
    }
    struct Gather {
        std::vector<Outcome<T>> outcomes;
        std::size_t left;
    };
    auto g = std::make_shared<Gather>(Gather{std::vector<Outcome<T>>(results.size()), results.size()});
    for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].add_callbacks(
            [g, i, out](const auto&... v) mutable {
                g->outcomes[i].ok = true;
                if constexpr (sizeof...(v) == 1) g->outcomes[i].value = (v, ...);
                if (--g->left == 0) out.resolve(std::move(g->outcomes));
            },
            [g, i, out](const Failure& f) mutable {
                g->outcomes[i].failure = f;
                if (--g->left == 0) out.resolve(std::move(g->outcomes));
            });
    }
    return out;
}

// Fires with every value in order once all have values; fails with the
// first failure as soon as it happens (later failures are consumed).
template <typename T>
Pending<std::vector<detail::Stored<T>>> gather(std::vector<Pending<T>> results)
{
    using V = detail::Stored<T>;
    Pending<std::vector<V>> out;
    if (results.empty()) {
        out.resolve(std::vector<V>{});
        return out;
    }
    struct Gather {
        std::vector<V> values;
        std::size_t left;
        bool failed = false;
    };
    auto g = std::make_shared<Gather>(Gather{std::vector<V>(results.size()), results.size()});
    for (std::size_t i = 0; i < results.size(); ++i) {
        results[i].add_callbacks(
            [g, i, out](const auto&... v) mutable {
                if constexpr (sizeof...(v) == 1) g->values[i] = (v, ...);
                if (--g->left == 0 && !g->failed) out.resolve(std::move(g->values));
            },
            [g, out](const Failure& f) mutable {
                --g->left;
                if (g->failed) return;
                g->failed = true;
                out.reject(f);
            });
    }
    return out;
}

}  // namespace ostrel
