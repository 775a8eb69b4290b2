// CoroutineDeferred<T>: the result of an operation written as a coroutine
// that callers may either await or treat as a pending result.
//
// A coroutine declared to return CoroutineDeferred<T> does not start when
// called. What happens first decides how it runs:
//   - another coroutine co_awaits it: the body runs inside that coroutine,
//     in place, with no pending result in between;
//   - a callback is added: the body starts at once and its outcome fires an
//     ordinary pending result, to which the callback is added;
//   - neither by the next loop turn: it starts then, as a pending result,
//     so the body always runs even when nobody waits for it.
// Adding callbacks after a coroutine took it in place is a programming
// error.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"

namespace ostrel {

template <typename T>
class CoroutineDeferred;

namespace detail {

enum class AwaitMode { undecided, awaited, pending };

template <typename T>
struct CoroutineDeferredPromise;

template <typename T>
struct CoroutineDeferredState {
    using Promise = CoroutineDeferredPromise<T>;

    std::coroutine_handle<Promise> coro;
    AwaitMode mode = AwaitMode::undecided;
    bool started = false;
    // Pending mode: fired when the body ends.
    Pending<T> result;
    // Awaited mode: the outcome, and who to resume with it.
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;

    ~CoroutineDeferredState()
    {
        // A body that never started is destroyed unrun (the loop went away
        // before its turn came).
        if (coro && !started) coro.destroy();
    }

    void become_pending(std::shared_ptr<CoroutineDeferredState> self)
    {
        if (mode != AwaitMode::undecided) return;
        mode = AwaitMode::pending;
        start(std::move(self));
    }

    void start(std::shared_ptr<CoroutineDeferredState> self)
    {
        started = true;
        coro.promise().state = std::move(self);  // the running body keeps its state alive
        coro.resume();
    }

    void finish()
    {
        if (mode == AwaitMode::pending) {
            if (error)
                result.reject(Failure(error));
            else if constexpr (std::is_void_v<T>)
                result.resolve();
            else
                result.resolve(std::move(*value));
        }
    }
};

template <typename T>
struct CoroutineDeferredPromiseBase {
    // Set once the body starts; the frame owns its state while it runs.
    std::shared_ptr<CoroutineDeferredState<T>> state;

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<CoroutineDeferredPromise<T>> h) noexcept
        {
            auto st = std::move(h.promise().state);
            st->coro = nullptr;
            h.destroy();
            std::coroutine_handle<> next = std::exchange(st->continuation, nullptr);
            st->finish();
            return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() { state->error = std::current_exception(); }
};

template <typename T>
struct CoroutineDeferredPromise : CoroutineDeferredPromiseBase<T> {
    CoroutineDeferred<T> get_return_object();
    void return_value(T v) { this->state->value.emplace(std::move(v)); }
};

template <>
struct CoroutineDeferredPromise<void> : CoroutineDeferredPromiseBase<void> {
    CoroutineDeferred<void> get_return_object();
    void return_void() { this->state->value.emplace(); }
};

}  // namespace detail

template <typename T>
class CoroutineDeferred {
public:
    using promise_type = detail::CoroutineDeferredPromise<T>;
    using State = detail::CoroutineDeferredState<T>;

    // The pending result, starting the body if nothing decided yet. Adding
    // any callback goes through here.
    Pending<T> as_pending() const
    {
        if (s_->mode == detail::AwaitMode::awaited)
            throw std::logic_error("Cannot add callbacks to an already awaited coroutine.");
        s_->become_pending(s_);
        return s_->result;
    }

    template <typename F>
    auto then(F f) const
    {
        return as_pending().then(std::move(f));
    }
    template <typename F>
    Pending<T> on_error(F f) const
    {
        return as_pending().on_error(std::move(f));
    }
    template <typename S, typename E>
    void add_callbacks(S on_value, E on_failure) const
    {
        as_pending().add_callbacks(std::move(on_value), std::move(on_failure));
    }
    template <typename F>
    Pending<T> finally(F f) const
    {
        return as_pending().finally(std::move(f));
    }
    operator Pending<T>() const { return as_pending(); }

    bool awaited_directly() const { return s_->mode == detail::AwaitMode::awaited; }

    struct Awaiter {
        std::shared_ptr<State> s;
        std::optional<typename Pending<T>::Awaiter> pending;

        bool await_ready()
        {
            if (s->mode == detail::AwaitMode::undecided) return false;
            if (s->mode == detail::AwaitMode::awaited)
                throw std::logic_error("a coroutine can be awaited directly only once");
            pending.emplace(s->result.operator co_await());
            return pending->await_ready();
        }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting)
        {
            if (pending) {
                pending->await_suspend(awaiting);
                return std::noop_coroutine();
            }
            // Run the body in place: it resumes `awaiting` when it ends.
            s->mode = detail::AwaitMode::awaited;
            s->continuation = awaiting;
            s->started = true;
            auto body = s->coro;
            body.promise().state = s;
            return body;
        }
        T await_resume()
        {
            if (pending) return pending->await_resume();
            if (s->error) std::rethrow_exception(s->error);
            if constexpr (!std::is_void_v<T>) return std::move(*s->value);
        }
    };
    Awaiter operator co_await() const { return Awaiter{s_, std::nullopt}; }

private:
    friend struct detail::CoroutineDeferredPromise<T>;
    explicit CoroutineDeferred(std::coroutine_handle<promise_type> h) : s_(std::make_shared<State>())
    {
        s_->coro = h;
        // Nobody decided by the next turn: run it as a pending result.
        std::shared_ptr<State> keep = s_;
        Loop::current().call_soon([keep]() { keep->become_pending(keep); });
    }

    std::shared_ptr<State> s_;
};

namespace detail {
template <typename T>
CoroutineDeferred<T> CoroutineDeferredPromise<T>::get_return_object()
{
    return CoroutineDeferred<T>(std::coroutine_handle<CoroutineDeferredPromise<T>>::from_promise(*this));
}
inline CoroutineDeferred<void> CoroutineDeferredPromise<void>::get_return_object()
{
    return CoroutineDeferred<void>(std::coroutine_handle<CoroutineDeferredPromise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace ostrel
