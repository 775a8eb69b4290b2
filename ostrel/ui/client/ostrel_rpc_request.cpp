/*
 * Builds the wire form of an outgoing daemon call and a log text of it in which secrets are
 * replaced by a fixed mask. format_message refuses to build until all four fields are set.
 * to_string masks every argument and keyword value of a method that carries_passkeys names, the
 * positional arguments listed in SECRET_ARGUMENTS, and, through masked, any map entry whose key
 * contains "password" at any nesting depth.
 */
#include "ostrel/ui/client/ostrel_rpc_request.hpp"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ostrel/wire/passkey_methods.hpp"

namespace ostrel::ui {

namespace {

constexpr std::string_view MASK = "********";

// Calls whose positional argument at that index is a password.
struct SecretArgument {
    std::string_view method;
    std::size_t index;
};
// Matched by exact method name and zero-based index: for daemon.login only the argument at index 1
// is masked, and the one at index 0 is printed as is.
constexpr std::array<SecretArgument, 3> SECRET_ARGUMENTS{{
    {"daemon.login", 1},
    {"core.create_account", 1},
    {"core.update_account", 1},
}};

bool is_secret_key(const Value& key)
{
    // A case-sensitive substring test: "password" and "proxy_password" both match, "Password" does
    // not.
    return key.is_string() && key.as_string().find("password") != std::string::npos;
}

// Map entries named like a password (a proxy's password inside a
// configuration map, a keyword argument) are masked at any depth.
Value masked(const Value& v)
{
    if (v.is_list()) {
        List out;
        for (const auto& item : v.as_list()) out.push_back(masked(item));
        return out;
    }
    if (v.is_map()) {
        Map out;
        // The key itself stays readable; its value is replaced whole, so a list or map under such
        // a key is not walked.
        for (const auto& [key, value] : v.as_map()) out.set(key, is_secret_key(key) ? Value(MASK) : masked(value));
        return out;
    }
    return v;
}

bool is_secret_position(const std::string& method, std::size_t index)
{
    for (const auto& s : SECRET_ARGUMENTS)
        if (s.method == method && s.index == index) return true;
    return false;
}

}  // namespace

List OstrelRPCRequest::format_message() const
{
    // Checked before anything is built, so a half-filled request throws here instead of sending a
    // partial list.
    if (!request_id || !method || !args || !kwargs)
        throw std::invalid_argument("You must set the properties of this object before calling format_message!");
    return List{*request_id, *method, *args, *kwargs};
}

std::string OstrelRPCRequest::to_string() const
{
    const std::string name = method.value_or("");
    std::string out = name + "(";
    bool first = true;
    const auto add = [&](const std::string& piece) {
        if (!first) out += ", ";
        out += piece;
        first = false;
    };
    // With passkeys every value is masked, not just the listed positions; keyword names stay
    // visible either way.
    const bool hidden = carries_passkeys(name);
    if (args) {
        for (std::size_t i = 0; i < args->size(); ++i)
            add(hidden || is_secret_position(name, i) ? std::string(MASK) : masked((*args)[i]).str());
    }
    if (kwargs) {
        for (const auto& [key, value] : *kwargs)
            add(key.str() + "=" + (hidden || is_secret_key(key) ? std::string(MASK) : masked(value).str()));
    }
    // An unset method prints as an empty name, so a blank request reads "()".
    return out + ")";
}

}  // namespace ostrel::ui
