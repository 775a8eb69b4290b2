// One outgoing daemon call, as the client sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/wire/value.hpp"

namespace ostrel::ui {

class OstrelRPCRequest {
public:
    std::optional<std::int64_t> request_id;
    // "object.method".
    std::optional<std::string> method;
    std::optional<List> args;
    std::optional<Map> kwargs;

    // (request id, method, positional arguments, keyword arguments). Throws
    // std::invalid_argument while any of them is unset.
    List format_message() const;

    // The call as it reads in logs: method(arg, arg, key=value). Secrets
    // (passwords) are masked, since this text goes into error logs.
    std::string to_string() const;
};

}  // namespace ostrel::ui
