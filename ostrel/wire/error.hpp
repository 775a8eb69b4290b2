// The error family that crosses the RPC wire, and Failure, the error half of
// a pending result.
//
// Every OstrelError records the exact arguments it was built with. Those
// arguments and the class name are what travel to a client, which builds
// the same error again from them; the message is derived, never sent.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "ostrel/wire/value.hpp"

namespace ostrel {

class OstrelError : public std::exception {
public:
    explicit OstrelError(Value message = Value());
    ~OstrelError() override;

    // The class name: the error's identity on the wire.
    virtual std::string_view class_name() const { return "OstrelError"; }
    const List& args() const { return args_; }
    const Map& kwargs() const { return kwargs_; }
    // The message, or none.
    const Value& message() const { return message_; }
    // The text form: the message (empty when none).
    const char* what() const noexcept override { return text_.c_str(); }

protected:
    // For subclasses: the recorded constructor arguments and the message.
    OstrelError(List args, Map kwargs, Value message);
    void set_text(std::string text) { text_ = std::move(text); }

private:
    List args_;
    Map kwargs_;
    Value message_;
    std::string text_;
};

// Errors whose only constructor argument is the message, known on the wire
// as `WireName`.
#define OSTREL_MESSAGE_ERROR_AS(Name, WireName, Base)                                   \
    class Name : public Base {                                                          \
    public:                                                                             \
        explicit Name(Value message = Value()) : Base(List{message}, Map{}, message) {} \
        std::string_view class_name() const override { return WireName; }               \
                                                                                        \
    protected:                                                                          \
        using Base::Base;                                                               \
    };
#define OSTREL_MESSAGE_ERROR(Name, Base) OSTREL_MESSAGE_ERROR_AS(Name, #Name, Base)

OSTREL_MESSAGE_ERROR(DaemonRunningError, OstrelError)
OSTREL_MESSAGE_ERROR(InvalidTorrentError, OstrelError)
OSTREL_MESSAGE_ERROR(AddTorrentError, OstrelError)
OSTREL_MESSAGE_ERROR(InvalidPathError, OstrelError)
// Marker base of errors a client expects (it logs them at debug level). The
// wire name keeps the leading underscore that clients know it by.
OSTREL_MESSAGE_ERROR_AS(ClientSideRecreateError, "_ClientSideRecreateError", OstrelError)
#undef OSTREL_MESSAGE_ERROR
#undef OSTREL_MESSAGE_ERROR_AS

// Any exception outside the family, carried by its text, class name and
// traceback.
class WrappedException : public OstrelError {
public:
    WrappedException(std::string message, std::string type, std::string traceback);
    std::string_view class_name() const override { return "WrappedException"; }
    const std::string& type() const { return type_; }
    const std::string& traceback() const { return traceback_; }

private:
    std::string type_;
    std::string traceback_;
};

class IncompatibleClient : public ClientSideRecreateError {
public:
    explicit IncompatibleClient(Value daemon_version);
    std::string_view class_name() const override { return "IncompatibleClient"; }
    const Value& daemon_version() const { return daemon_version_; }

private:
    Value daemon_version_;
};

class NotAuthorizedError : public ClientSideRecreateError {
public:
    NotAuthorizedError(Value current_level, Value required_level);
    std::string_view class_name() const override { return "NotAuthorizedError"; }
    const Value& current_level() const { return current_level_; }
    const Value& required_level() const { return required_level_; }

private:
    Value current_level_;
    Value required_level_;
};

// Known on the wire by its name with a leading underscore, like its base.
class UsernameBasedPasstroughError : public ClientSideRecreateError {
public:
    UsernameBasedPasstroughError(Value message, Value username);
    std::string_view class_name() const override { return "_UsernameBasedPasstroughError"; }
    const Value& username() const { return username_; }

private:
    Value username_;
};

#define OSTREL_USERNAME_ERROR(Name)                                                                                    \
    class Name : public UsernameBasedPasstroughError {                                                                 \
    public:                                                                                                            \
        Name(Value message, Value username) : UsernameBasedPasstroughError(std::move(message), std::move(username)) {} \
        std::string_view class_name() const override { return #Name; }                                                 \
    };
OSTREL_USERNAME_ERROR(BadLoginError)
OSTREL_USERNAME_ERROR(AuthenticationRequired)
OSTREL_USERNAME_ERROR(AuthManagerError)
#undef OSTREL_USERNAME_ERROR

// Base of an exception outside the family whose type travels under a name
// other than its C++ class name: the one clients have always known it by.
class WireTypeNamed {
public:
    virtual ~WireTypeNamed() = default;
    virtual std::string_view wire_type_name() const = 0;
};

// The missing-key error: an unknown name, key or torrent id. Outside the
// family, so it travels as WrappedException with the type "KeyError".
class KeyError : public std::out_of_range {
public:
    explicit KeyError(const std::string& key) : std::out_of_range(key) {}
};

// Builds the error of that class name from its recorded arguments. Unknown
// names, or arguments the constructor cannot take, give none.
std::exception_ptr recreate_error(std::string_view class_name, const List& args, const Map& kwargs);
bool is_error_class(std::string_view class_name);
// Whether the class is (or derives from) ClientSideRecreateError.
bool is_client_side_error(std::string_view class_name);

// The class name of an exception object as the wire knows it: an
// OstrelError's own, a WireTypeNamed's wire name, else the readable,
// demangled name without its namespaces.
std::string exception_type_name(const std::exception& e);

// The innermost frames of the calling stack, one line each.
std::string stack_text(int max_frames, int skip = 0);

// The failure of a pending result: any exception, usually of the family.
class Failure {
public:
    Failure() = default;
    explicit Failure(std::exception_ptr e);
    template <typename E>
    requires std::is_base_of_v<std::exception, std::decay_t<E>> Failure(E&& e)
        : Failure(std::make_exception_ptr(std::forward<E>(e)))
    {
    }
    // The failure of the exception being handled (inside a catch block).
    static Failure current();

    explicit operator bool() const { return static_cast<bool>(ptr_); }
    const std::exception_ptr& exception() const { return ptr_; }
    [[noreturn]] void rethrow() const;

    // The exception object when it is of type E (or derived), else null.
    template <typename E>
    const E* get() const
    {
        try {
            std::rethrow_exception(ptr_);
        } catch (const E& e) {
            return &e;
        } catch (...) {
            return nullptr;
        }
    }
    template <typename E>
    bool is() const
    {
        return get<E>() != nullptr;
    }

    // The exception's text.
    std::string message() const;
    // The class name (an OstrelError's own, else the demangled type).
    std::string type_name() const;
    // Where it came from, when known.
    const std::string& traceback() const { return traceback_; }
    void set_traceback(std::string text) { traceback_ = std::move(text); }

    // The same failure as an OstrelError: itself, or WrappedException.
    Failure as_wire_error() const;

    // "TypeName: message", for logs.
    std::string describe() const;

private:
    std::exception_ptr ptr_;
    std::string traceback_;
};

}  // namespace ostrel
