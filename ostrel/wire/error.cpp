/*
 * Rebuilds wire errors from a class name plus recorded constructor arguments, and turns any caught
 * exception into something the wire can carry. A fixed table maps each wire class name to a
 * client-side flag and a factory that binds the arguments the way a call would; recreate_error,
 * is_error_class and is_client_side_error all look names up there. Failure holds an exception_ptr
 * and inspects it by rethrowing and catching. as_wire_error wraps exceptions from outside the
 * family as WrappedException, naming them through exception_type_name and keeping the traceback.
 * stack_text turns backtrace frames into readable lines.
 */
#include "ostrel/wire/error.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ostrel {

namespace {

// A none message records no arguments, so a default-built error is rebuilt from an empty list.
List message_args(const Value& message)
{
    return message.is_none() ? List{} : List{message};
}

std::string text_of(const Value& v)
{
    return v.is_none() ? std::string() : v.str();
}

// Binds recorded positional and keyword arguments to a constructor's
// parameter list the way a call would; none when they do not fit.
std::optional<List> bind(const List& args, const Map& kwargs, std::initializer_list<std::string_view> params,
                         std::size_t required)
{
    // Example: params {"message","username"}, required 2, args ["m"], kwargs {username:"u"} gives
    // ["m","u"]. With an extra "message" kwarg, slot 0 is filled twice and binding fails.
    if (args.size() > params.size()) return std::nullopt;
    // Optional parameters that nobody fills stay default-constructed Values.
    List bound(params.size());
    std::vector<bool> given(params.size(), false);
    for (std::size_t i = 0; i < args.size(); ++i) {
        bound[i] = args[i];
        given[i] = true;
    }
    std::size_t used_kwargs = 0;
    std::size_t i = 0;
    for (auto name : params) {
        if (const Value* v = kwargs.find(Value(std::string(name)))) {
            if (given[i]) return std::nullopt;  // given twice
            bound[i] = *v;
            given[i] = true;
            ++used_kwargs;
        }
        ++i;
    }
    // Catches keyword names that match no parameter, which would otherwise be dropped silently.
    if (used_kwargs != kwargs.size()) return std::nullopt;
    // Only a prefix of params can be required, so required parameters must come first in each
    // list.
    for (std::size_t k = 0; k < required; ++k)
        if (!given[k]) return std::nullopt;
    return bound;
}

// client_side marks the classes derived from ClientSideRecreateError; make returns null when the
// arguments do not bind.
struct ErrorClass {
    std::string_view name;
    bool client_side;
    std::function<std::exception_ptr(const List&, const Map&)> make;
};

template <typename E>
std::exception_ptr message_only(const List& args, const Map& kwargs)
{
    auto b = bind(args, kwargs, {"message"}, 0);
    return b ? std::make_exception_ptr(E((*b)[0])) : nullptr;
}

template <typename E>
std::exception_ptr message_username(const List& args, const Map& kwargs)
{
    auto b = bind(args, kwargs, {"message", "username"}, 2);
    return b ? std::make_exception_ptr(E((*b)[0], (*b)[1])) : nullptr;
}

const std::array<ErrorClass, 13>& error_classes()
{
    // Built once, on first use; the names are distinct, so find_class's first match is the only
    // match.
    static const std::array<ErrorClass, 13> classes{{
        {"OstrelError", false, message_only<OstrelError>},
        {"DaemonRunningError", false, message_only<DaemonRunningError>},
        {"InvalidTorrentError", false, message_only<InvalidTorrentError>},
        {"AddTorrentError", false, message_only<AddTorrentError>},
        {"InvalidPathError", false, message_only<InvalidPathError>},
        {"WrappedException", false,
         [](const List& args, const Map& kwargs) -> std::exception_ptr {
             // The constructor takes strings, so a none argument becomes empty text.
             auto b = bind(args, kwargs, {"message", "exception_type", "traceback"}, 3);
             if (!b) return nullptr;
             return std::make_exception_ptr(WrappedException(text_of((*b)[0]), text_of((*b)[1]), text_of((*b)[2])));
         }},
        {"_ClientSideRecreateError", true, message_only<ClientSideRecreateError>},
        {"IncompatibleClient", true,
         [](const List& args, const Map& kwargs) -> std::exception_ptr {
             auto b = bind(args, kwargs, {"daemon_version"}, 1);
             return b ? std::make_exception_ptr(IncompatibleClient((*b)[0])) : nullptr;
         }},
        {"NotAuthorizedError", true,
         [](const List& args, const Map& kwargs) -> std::exception_ptr {
             auto b = bind(args, kwargs, {"current_level", "required_level"}, 2);
             return b ? std::make_exception_ptr(NotAuthorizedError((*b)[0], (*b)[1])) : nullptr;
         }},
        {"_UsernameBasedPasstroughError", true, message_username<UsernameBasedPasstroughError>},
        {"BadLoginError", true, message_username<BadLoginError>},
        {"AuthenticationRequired", true, message_username<AuthenticationRequired>},
        {"AuthManagerError", true, message_username<AuthManagerError>},
    }};
    return classes;
}

const ErrorClass* find_class(std::string_view name)
{
    for (const auto& c : error_classes())
        if (c.name == name) return &c;
    return nullptr;
}

std::string demangle(const char* name)
{
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free; on any failure the raw name is
    // returned.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "ostrel::core::Foo" -> "Foo": the wire knows classes by their short name.
std::string short_name(std::string name)
{
    // Only the last component is kept: "a::b::C" gives "C".
    const auto pos = name.rfind("::");
    return pos == std::string::npos ? name : name.substr(pos + 2);
}

}  // namespace

// Records just the message as a positional argument, which is exactly what message_only binds when
// the error is rebuilt.
OstrelError::OstrelError(Value message) : OstrelError(message_args(message), Map{}, message) {}

OstrelError::OstrelError(List args, Map kwargs, Value message)
    : args_(std::move(args)), kwargs_(std::move(kwargs)), message_(std::move(message)), text_(text_of(message_))
{
}

OstrelError::~OstrelError() = default;

// The three strings are recorded so a client rebuilds the same error. what() shows the traceback
// after a newline, while message() stays the bare message.
WrappedException::WrappedException(std::string message, std::string type, std::string traceback)
    : OstrelError(List{message, type, traceback}, Map{}, Value(message)),
      type_(std::move(type)),
      traceback_(std::move(traceback))
{
    set_text(message + "\n" + traceback_);
}

// Only the version is recorded; the client derives the same text from it again.
IncompatibleClient::IncompatibleClient(Value daemon_version)
    : ClientSideRecreateError(
          List{daemon_version}, Map{},
          Value(fmt::format("Your ostrel client is not compatible with the daemon. Please upgrade your client to {}",
                            text_of(daemon_version)))),
      daemon_version_(std::move(daemon_version))
{
}

// The two levels are recorded, and the message text is built from them.
NotAuthorizedError::NotAuthorizedError(Value current_level, Value required_level)
    : ClientSideRecreateError(
          List{current_level, required_level}, Map{},
          Value(fmt::format("Auth level too low: {} < {}", text_of(current_level), text_of(required_level)))),
      current_level_(std::move(current_level)),
      required_level_(std::move(required_level))
{
}

UsernameBasedPasstroughError::UsernameBasedPasstroughError(Value message, Value username)
    : ClientSideRecreateError(List{message, username}, Map{}, message), username_(std::move(username))
{
}

std::exception_ptr recreate_error(std::string_view class_name, const List& args, const Map& kwargs)
{
    const ErrorClass* c = find_class(class_name);
    return c ? c->make(args, kwargs) : nullptr;
}

bool is_error_class(std::string_view class_name)
{
    return find_class(class_name) != nullptr;
}

bool is_client_side_error(std::string_view class_name)
{
    const ErrorClass* c = find_class(class_name);
    return c && c->client_side;
}

std::string exception_type_name(const std::exception& e)
{
    // The checks run in a fixed order: a family error's own name first, then an explicit wire
    // name. KeyError has neither, so it falls through and becomes "KeyError" after demangling.
    if (const auto* oe = dynamic_cast<const OstrelError*>(&e)) return std::string(oe->class_name());
    if (const auto* named = dynamic_cast<const WireTypeNamed*>(&e)) return std::string(named->wire_type_name());
    return short_name(demangle(typeid(e).name()));
}

std::string stack_text(int max_frames, int skip)
{
    std::array<void*, 64> frames{};
    // At most 64 frames are captured, so skip plus max_frames beyond that yields fewer lines.
    // Example: total 10, skip 2 gives first 3; max_frames 5 gives count 5.
    const int total = backtrace(frames.data(), static_cast<int>(frames.size()));
    // Skip this function's own frame as well.
    const int first = std::min(total, skip + 1);
    const int count = std::min(total - first, max_frames);
    if (count <= 0) return {};
    // backtrace_symbols returns one malloc'd block, freed once; when it is null, every line reads
    // "?".
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames.data() + first, count), std::free);
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string line = symbols ? symbols.get()[i] : "?";
        // "binary(mangled+0x12) [0x...]": show the demangled function.
        const auto open = line.find('(');
        const auto plus = line.find('+', open);
        // plus > open + 1 requires a non-empty symbol, so frames like "bin(+0x12)" are kept raw
        // with only the indent.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1)
            line = "  " + demangle(line.substr(open + 1, plus - open - 1).c_str()) + " in " + line.substr(0, open);
        else
            line = "  " + line;
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

Failure::Failure(std::exception_ptr e) : ptr_(std::move(e)) {}

Failure Failure::current()
{
    return Failure(std::current_exception());
}

void Failure::rethrow() const
{
    // An empty exception_ptr cannot be rethrown, so a logic_error is thrown in its place.
    if (!ptr_) throw std::logic_error("empty failure");
    std::rethrow_exception(ptr_);
}

std::string Failure::message() const
{
    if (!ptr_) return {};
    // Rethrowing is the only way to reach the object; exceptions not derived from std::exception
    // get fixed text.
    try {
        std::rethrow_exception(ptr_);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string Failure::type_name() const
{
    if (!ptr_) return {};
    try {
        std::rethrow_exception(ptr_);
    } catch (const std::exception& e) {
        return exception_type_name(e);
    } catch (...) {
        return "unknown";
    }
}

Failure Failure::as_wire_error() const
{
    // Family errors travel as themselves. Others are wrapped, and the traceback goes both into the
    // exception and onto the new Failure, so describe still shows it.
    if (is<OstrelError>()) return *this;
    Failure wrapped(WrappedException(message(), type_name(), traceback_));
    wrapped.set_traceback(traceback_);
    return wrapped;
}

std::string Failure::describe() const
{
    // Example: a KeyError("abc") gives "KeyError: abc", followed by the traceback on new lines
    // when one is set.
    std::string out = type_name() + ": " + message();
    if (!traceback_.empty()) out += "\n" + traceback_;
    return out;
}

}  // namespace ostrel
