/*
 * Binds a call's positional and keyword arguments to a method's parameter list. Each unset
 * parameter is filled from its default. A call that cannot be bound fails with ArgumentError.
 */
#include "ostrel/core/rpc_export.hpp"

#include <fmt/format.h>

namespace ostrel::core {

BoundArgs bind_arguments(const std::string& method, const std::vector<Param>& params, const List& args,
                         const Map& kwargs)
{
    if (args.size() > params.size())
        throw ArgumentError(fmt::format("{}() takes {} positional arguments but {} were given", method,
                                        params.size(), args.size()));
    BoundArgs bound(params.size());
    std::vector<bool> given(params.size(), false);
    for (std::size_t i = 0; i < args.size(); ++i) {
        bound[i] = args[i];
        given[i] = true;
    }
    // A non-string keyword key is compared by its repr. An unknown name, or one already set
    // positionally, throws.
    for (const auto& [key, value] : kwargs) {
        const std::string name = key.is_string() ? key.as_string() : key.repr();
        std::size_t i = 0;
        while (i < params.size() && params[i].name != name) ++i;
        if (i == params.size())
            throw ArgumentError(fmt::format("{}() got an unexpected keyword argument '{}'", method, name));
        if (given[i]) throw ArgumentError(fmt::format("{}() got multiple values for argument '{}'", method, name));
        bound[i] = value;
        given[i] = true;
    }
    // With params (a, b=1) and args [5], b is unset, so it takes 1; without a default, the call
    // would throw.
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (given[i]) continue;
        if (!params[i].default_value)
            throw ArgumentError(
                fmt::format("{}() missing required argument: '{}'", method, params[i].name));
        bound[i] = *params[i].default_value;
    }
    return bound;
}

}  // namespace ostrel::core
