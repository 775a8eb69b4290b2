#include "ostrel/ui/console/cmds/connect.hpp"

#include <charconv>
#include <memory>

#include "ostrel/ui/client.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/statusbars.hpp"

namespace ostrel::console {

namespace {

std::string describe(const HostPort& target)
{
    return target.host + ":" + std::to_string(target.port);
}

class ConnectCommand : public BaseCommand {
public:
    ConnectCommand()
        : BaseCommand({.name = "connect",
                       .description = "Connect to a new ostrel server",
                       .usage = "Usage: connect <host[:port]> [<username>] [<password>]"})
    {
    }

    void add_arguments(ArgParser& parser) const override
    {
        parser.add_argument({"host"}, {.help = "Daemon host and port", .metavar = "<host[:port]>"});
        parser.add_argument({"username"},
                            {.nargs = "?", .default_value = Value(""), .help = "Username", .metavar = "<username>"});
        parser.add_argument({"password"},
                            {.nargs = "?", .default_value = Value(""), .help = "Password", .metavar = "<password>"});
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        const HostPort target = split_host_port(options.get_string("host").value_or(""));
        const std::string user = options.get_string("username").value_or("");
        const std::string password = options.get_string("password").value_or("");

        Pending<Value> ready = Pending<Value>::ready(Value());
        if (client().connected()) {
            ready = client().disconnect().then([](const Value&) {
                if (StatusBars* bars = console().statusbars()) bars->update_statusbars();
                return Value();
            });
        }
        return ready.then([target, user, password](const Value&) { return connect(target, user, password); });
    }

private:
    static Pending<Value> connect(const HostPort& target, const std::string& user, const std::string& password)
    {
        return client()
            .connect(target.host, target.port, user, password)
            .on_error([target](const Failure& failure) -> Value {
                console().write("{!error!}Failed to connect to " + describe(target) +
                                " with reason: " + failure.message());
                failure.rethrow();
            })
            .then([target](const Value&) {
                if (console().interactive()) console().write("{!success!}Connected to " + describe(target) + "!");
                return component::start().then([](const ComponentResults&) { return Value(true); });
            });
    }
};

}  // namespace

HostPort split_host_port(std::string_view text)
{
    HostPort target{std::string(text), ui::DEFAULT_DAEMON_PORT};
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return target;
    target.host = std::string(text.substr(0, colon));
    const std::string_view port = text.substr(colon + 1);
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error == std::errc() && end == port.data() + port.size() && !port.empty()) target.port = number;
    return target;
}

std::shared_ptr<BaseCommand> make_connect_command()
{
    return std::make_shared<ConnectCommand>();
}

}  // namespace ostrel::console
