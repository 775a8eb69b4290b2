#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace ostrel {

// Tells callbacks that may run after their object is gone whether it still
// lives. The object holds a Liveness; a callback holds a Watch (or is wrapped
// by guard()) and does nothing once the object was destroyed or revoked its
// token. Everything runs on one loop, so no locking is involved.
//
// Declare the Liveness as the object's last member, so it is destroyed
// first, or call revoke() at the start of the destructor when members'
// destructors may fire callbacks themselves.
template <class T>
class Liveness {
public:
    class Watch {
    public:
        Watch() = default;

        // The object, or nullptr once it is gone.
        T* get() const
        {
            const auto alive = token_.lock();
            return alive ? *alive : nullptr;
        }
        explicit operator bool() const { return get() != nullptr; }

    private:
        friend class Liveness;
        explicit Watch(std::weak_ptr<T*> token) : token_(std::move(token)) {}
        std::weak_ptr<T*> token_;
    };

    explicit Liveness(T* self) : token_(std::make_shared<T*>(self)) {}
    ~Liveness() { revoke(); }
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    Watch watch() const { return Watch(token_); }

    // From now on every watch answers nullptr and guarded callbacks do nothing.
    void revoke() { *token_ = nullptr; }

    // Wraps `fn` so it runs only while the object lives. For callbacks that
    // answer nothing; a callback that must answer a value checks a watch().
    template <class Fn>
    auto guard(Fn fn) const
    {
        return [watch = watch(), fn = std::move(fn)](auto&&... args) mutable {
            static_assert(std::is_void_v<decltype(fn(std::forward<decltype(args)>(args)...))>,
                          "guard() is for callbacks that answer nothing; use watch() for the others");
            if (watch) fn(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<T*> token_;
};

}  // namespace ostrel
