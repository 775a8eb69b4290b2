/*
 * Binds an RPC request's arguments to a method's parameters the way a call would, and checks the
 * kinds of bound argument values. bind_request_arguments first requires the positional items to be
 * a list and the keyword items a map. bind_arguments then fills one slot per parameter: positional
 * values in order, leftovers to "*args", keywords by name or into "**kwargs", then defaults. The
 * text, list and map helpers are for methods to call on bound values, and each throws TypeError
 * naming the argument.
 */
#include "ostrel/wire/rpc_export.hpp"

#include <fmt/format.h>

namespace ostrel {

BoundArgs bind_arguments(const std::string& method, const std::vector<Param>& params, const List& args,
                         const Map& kwargs)
{
    // Returns params.size() when no parameter has the name, so var_positional or var_keyword equal
    // to params.size() means the method lacks that catch-all parameter.
    auto position_of = [&](std::string_view name) {
        std::size_t i = 0;
        while (i < params.size() && params[i].name != name) ++i;
        return i;
    };
    const std::size_t var_positional = position_of(VAR_POSITIONAL);
    const std::size_t var_keyword = position_of(VAR_KEYWORD);
    // Parameters that take one argument each, in order.
    std::size_t named = 0;
    while (named < params.size() && named != var_positional && named != var_keyword) ++named;

    // Extra positional arguments are an error only without "*args": with params (a, b, "*args"),
    // named is 2 and args [1, 2, 3] bind as a=1, b=2 and "*args"=[3].
    if (args.size() > named && var_positional == params.size())
        throw ArgumentBindingError(
            fmt::format("{}() takes {} positional arguments but {} were given", method, named, args.size()));
    BoundArgs bound(params.size());
    std::vector<bool> given(params.size(), false);
    for (std::size_t i = 0; i < std::min(args.size(), named); ++i) {
        bound[i] = args[i];
        given[i] = true;
    }
    if (var_positional < params.size()) {
        List rest;
        for (std::size_t i = named; i < args.size(); ++i) rest.push_back(args[i]);
        bound[var_positional] = std::move(rest);
        given[var_positional] = true;
    }
    Map extra;
    for (const auto& [key, value] : kwargs) {
        const std::string name = key.is_string() ? key.as_string() : key.repr();
        // A non-string key is looked up by its repr, which matches no parameter unless a parameter
        // has that name.
        const std::size_t i = position_of(name);
        // Only the first `named` parameters take keywords, so a keyword naming "*args", "**kwargs"
        // or an unknown parameter goes to "**kwargs" or throws.
        if (i >= named) {
            if (var_keyword == params.size())
                throw ArgumentBindingError(fmt::format("{}() got an unexpected keyword argument '{}'", method, name));
            extra.set(key, value);
            continue;
        }
        // Rejects f(1, a=2) when a is the first parameter, since the positional value already
        // filled it.
        if (given[i])
            throw ArgumentBindingError(fmt::format("{}() got multiple values for argument '{}'", method, name));
        bound[i] = value;
        given[i] = true;
    }
    if (var_keyword < params.size()) {
        bound[var_keyword] = std::move(extra);
        given[var_keyword] = true;
    }
    // Defaults come last so that keywords can fill what the positional arguments left; the
    // catch-all slots are already marked given when present.
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (given[i]) continue;
        if (!params[i].default_value)
            throw ArgumentBindingError(fmt::format("{}() missing required argument: '{}'", method, params[i].name));
        bound[i] = *params[i].default_value;
    }
    return bound;
}

const List& positional_arguments(const Value& args)
{
    if (!args.is_list()) throw TypeError(fmt::format("positional arguments must be a list, not {}", args.repr()));
    return args.as_list();
}

const Map& keyword_arguments(const Value& kwargs)
{
    if (!kwargs.is_map()) throw TypeError(fmt::format("keyword arguments must be a map, not {}", kwargs.repr()));
    return kwargs.as_map();
}

BoundArgs bind_request_arguments(const std::string& method, const std::vector<Param>& params, const Value& args,
                                 const Value& kwargs)
{
    return bind_arguments(method, params, positional_arguments(args), keyword_arguments(kwargs));
}

const std::string& text_argument(const Value& value, std::string_view name)
{
    if (!value.is_string()) throw TypeError(fmt::format("{} must be text, not {}", name, value.repr()));
    return value.as_string();
}

std::vector<std::string> text_list_argument(const Value& value, std::string_view name)
{
    // None gives an empty list rather than a TypeError.
    if (value.is_none()) return {};
    if (!value.is_list()) throw TypeError(fmt::format("{} must be a list of text, not {}", name, value.repr()));
    std::vector<std::string> out;
    out.reserve(value.as_list().size());
    for (const auto& item : value.as_list()) out.push_back(text_argument(item, name));
    return out;
}

std::vector<std::string> text_or_list_argument(const Value& value, std::string_view name)
{
    // A single string becomes a one-element list.
    if (value.is_string()) return {value.as_string()};
    return text_list_argument(value, name);
}

const Map& map_argument(const Value& value, std::string_view name)
{
    if (!value.is_map()) throw TypeError(fmt::format("{} must be a map, not {}", name, value.repr()));
    return value.as_map();
}

}  // namespace ostrel
