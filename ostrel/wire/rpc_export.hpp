// How daemon objects offer methods over RPC.
//
// Each object lists its methods in a constant table: the method's name, the
// auth level a session needs to call it, its parameter names (with defaults)
// and the function. The RPC server registers a table under the object's
// name ("core", "daemon", a plugin's name) and binds each request's
// positional and keyword arguments to the parameters, as a call would.
// They belong to the foundation rather than to the daemon: the interfaces'
// standalone proxy calls an in-process daemon's methods with a CallContext
// too, without knowing the daemon.
//
// Every call gets the caller's CallContext explicitly. A method that keeps
// working after it first waits (a pending result) keeps using the context it
// was given, so it never acts with the identity of a later caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {

struct CallContext {
    // The RPC session number; -1 for work outside any RPC call.
    std::int64_t session_id = -1;
    std::string username;
    int auth_level = AUTH_LEVEL_ADMIN;

    // The in-process client of standalone mode: "localclient" at the
    // administrator's level.
    static CallContext local() { return CallContext{-1, "localclient", AUTH_LEVEL_ADMIN}; }
};

// A call whose arguments do not fit the method's parameters; clients see
// it as "ArgumentError".
class ArgumentBindingError : public std::invalid_argument, public WireTypeNamed {
public:
    using std::invalid_argument::invalid_argument;
    std::string_view wire_type_name() const override { return "ArgumentError"; }
};

// A parameter named "*args" takes every positional argument left over (as
// a list) and one named "**kwargs" every keyword no other parameter takes
// (as a map), so a method can accept and ignore whatever it is given.
inline constexpr const char* VAR_POSITIONAL = "*args";
inline constexpr const char* VAR_KEYWORD = "**kwargs";

// An argument of the wrong kind; clients see it as "TypeError".
class TypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Checks of bound argument values, for methods to call first. Each throws
// TypeError naming the argument and the value it got.
const std::string& text_argument(const Value& value, std::string_view name);
// A list of texts; none counts as an empty list.
std::vector<std::string> text_list_argument(const Value& value, std::string_view name);
// One text as a one-element list, or a list of texts (none is empty).
std::vector<std::string> text_or_list_argument(const Value& value, std::string_view name);
const Map& map_argument(const Value& value, std::string_view name);

struct Param {
    std::string name;
    // No default: the argument is required.
    std::optional<Value> default_value = std::nullopt;
};

// The argument values in parameter order, after binding.
using BoundArgs = List;

using MethodFunction = std::function<Pending<Value>(const CallContext&, const BoundArgs&)>;

// An answer in its vexpack encoding, made where the answer is worked out:
// a status list of thousands of torrents is then never built as a tree of
// values only to be encoded and dropped. Shared, so that its maker may
// keep the buffer and fill it again once the answer has gone.
struct EncodedValue {
    std::shared_ptr<std::string> bytes;
    // The bytes of `bytes` before the encoding: room the sender may write
    // the start of the message around it into, so that a message of
    // megabytes is compressed where it lies rather than copied first.
    std::size_t room = 0;

    std::string_view encoding() const { return std::string_view(*bytes).substr(room); }
};
// The answer of a call encoded, or none when `call` is to answer it (its
// arguments ask for what the encoded form does not cover). Answers the
// same value `call` would.
using EncodedMethodFunction = std::function<std::optional<Pending<EncodedValue>>(const CallContext&, const BoundArgs&)>;

struct ExportedMethod {
    ExportedMethod(std::string name, int auth_level, std::vector<Param> params, MethodFunction call,
                   EncodedMethodFunction call_encoded = {})
        : name(std::move(name)),
          auth_level(auth_level),
          params(std::move(params)),
          call(std::move(call)),
          call_encoded(std::move(call_encoded))
    {
    }

    std::string name;
    int auth_level = AUTH_LEVEL_DEFAULT;
    std::vector<Param> params;
    MethodFunction call;
    // For callers over the wire, when set: tried before `call`. The
    // in-process client reads values and always goes through `call`.
    EncodedMethodFunction call_encoded;
};

using MethodTable = std::vector<ExportedMethod>;

// Binds positional and keyword arguments to the parameters: positional
// first, then keywords by name, then defaults. Throws ArgumentBindingError
// naming the method for too many arguments, an unknown or doubled keyword,
// or a missing required one.
BoundArgs bind_arguments(const std::string& method, const std::vector<Param>& params, const List& args,
                         const Map& kwargs);

// A request's argument items as they come off the wire: the positional
// ones must be a list and the keyword ones a map, else TypeError.
const List& positional_arguments(const Value& args);
const Map& keyword_arguments(const Value& kwargs);
// What the RPC server does with a request's argument items before the
// method runs: the checks above, then bind_arguments.
BoundArgs bind_request_arguments(const std::string& method, const std::vector<Param>& params, const Value& args,
                                 const Value& kwargs);

}  // namespace ostrel
