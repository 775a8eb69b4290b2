// An in-process daemon for client-side services, on the virtual-time loop
// without any socket: every call is recorded, a responder answers the calls
// it knows and the rest stay pending until the test answers them, so a
// test decides whether an answer or an event arrives first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/ui/standalone/daemon_standalone_proxy.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/rpc_export.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::test {

class ScriptedDaemon {
public:
    struct Call {
        std::string method;
        List args;
        Map kwargs;
        Pending<Value> result;
    };
    // Answers a call at once, or leaves it pending with std::nullopt.
    using Responder = std::function<std::optional<Value>(const Call&)>;

    Responder responder = [](const Call&) { return std::nullopt; };
    std::vector<Call> calls;

    std::vector<Call> calls_to(const std::string& method) const
    {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.method == method) out.push_back(c);
        return out;
    }

    // Runs the handlers registered for the event, as the daemon's event
    // manager does during an emit.
    void emit(const std::string& event, const List& args) const
    {
        const auto handlers = handlers_;  // a handler may deregister itself
        for (const auto& [name, handler] : handlers)
            if (name == event) (*handler)(args);
    }

    // For Client::start_standalone; this object outlives the client.
    ui::StandaloneProxyFactory factory()
    {
        return ui::standalone_proxy_factory([this] { return std::make_unique<Adapter>(*this); });
    }

private:
    class Adapter : public ui::StandaloneDaemon {
    public:
        explicit Adapter(ScriptedDaemon& daemon) : daemon_(daemon) {}
        void start() override {}
        ui::StandaloneMethod get_object_method(const std::string& name) override
        {
            return [this, name](const CallContext&, const List& args, const Map& kwargs) {
                Call call{name, args, kwargs, Pending<Value>()};
                daemon_.calls.push_back(call);
                if (auto answer = daemon_.responder(call)) call.result.resolve(std::move(*answer));
                return call.result;
            };
        }
        void register_event_handler(const std::string& event, const ui::EventHandler& handler) override
        {
            daemon_.handlers_.emplace_back(event, handler);
        }
        void deregister_event_handler(const std::string& event, const ui::EventHandler& handler) override
        {
            std::erase(daemon_.handlers_, std::pair<std::string, ui::EventHandler>(event, handler));
        }
        Map auth_levels_mapping() const override { return Map{{"NONE", 0}, {"ADMIN", 10}}; }
        Map auth_levels_mapping_reverse() const override { return Map{{0, "NONE"}, {10, "ADMIN"}}; }

    private:
        ScriptedDaemon& daemon_;
    };

    std::vector<std::pair<std::string, ui::EventHandler>> handlers_;
};

}  // namespace ostrel::test
