/*
 * Implements the connect command and the helpers that read its host text and hide its password in
 * a typed line. handle disconnects first when a connection exists and refreshes the status bars,
 * then connects and, on success, starts the components; a connect failure is written to the
 * console and passed on. split_host_port turns "host:port" into a HostPort. connect_password_spans
 * scans a line into words grouped by ';' so mask_connect_passwords can replace each connect
 * command's fourth word onward with PASSWORD_MASK.
 */
#include "ostrel/ui/console/cmds/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/statusbars.hpp"

namespace ostrel::console {

namespace {

constexpr int MAX_PORT = 65535;

bool is_blank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The raw extent of each word, grouped by command.
std::vector<std::vector<ByteSpan>> command_word_spans(std::string_view line)
{
    // Starts with one empty group so that words before any ';' have a command to join; a trailing
    // or doubled ';' leaves an empty group.
    std::vector<std::vector<ByteSpan>> commands(1);
    std::size_t i = 0;
    while (i < line.size()) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == ';') {
            commands.emplace_back();
            ++i;
            continue;
        }
        const std::size_t begin = i;
        char quote = 0;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            // Inside quotes only the matching quote ends the quoting; a backslash escapes the next
            // character only within double quotes, so in single quotes it is literal.
            if (quote) {
                if (c == quote)
                    quote = 0;
                else if (c == '\\' && quote == '"' && i + 1 < line.size())
                    ++i;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\' && i + 1 < line.size()) {
                ++i;
            } else if (is_blank(c) || c == ';') {
                break;
            }
        }
        // Spans are half-open byte ranges of the raw text, quotes and backslashes included; for
        // "connect h" they are {0,7} and {8,9}.
        commands.back().push_back({begin, std::min(i, line.size())});
    }
    return commands;
}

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

        // An already-ready value lets both paths, with and without a prior disconnect, chain the
        // same connect step.
        Pending<Value> ready = Pending<Value>::ready(Value());
        if (client().connected()) {
            // The watch may go empty, so the callback checks that the console still exists before
            // touching its status bars.
            ready = client().disconnect().then([ui = console_watch()](const Value&) {
                if (ConsoleUI* console = ui.get())
                    if (StatusBars* bars = console->statusbars()) bars->update_statusbars();
                return Value();
            });
        }
        // Values are copied into the callback because it runs after handle has returned.
        return ready.then([ui = console_watch(), target, user, password](const Value&) {
            return connect(ui, target, user, password);
        });
    }

private:
    static Pending<Value> connect(const Liveness<ConsoleUI>::Watch& ui, const HostPort& target, const std::string& user,
                                  const std::string& password)
    {
        return client()
            .connect(target.host, target.port, user, password)
            .on_error([ui, target](const Failure& failure) -> Value {
                if (ConsoleUI* console = ui.get())
                    console->write("{!error!}Failed to connect to " + describe(target) +
                                   " with reason: " + failure.message());
                failure.rethrow();
            })
            .then([ui, target](const Value&) {
                // The success line is shown only in interactive mode.
                if (ConsoleUI* console = ui.get(); console && console->interactive())
                    console->write("{!success!}Connected to " + describe(target) + "!");
                // The command's result waits for component::start to finish and is then true.
                return component::start().then([](const ComponentResults&) { return Value(true); });
            });
    }
};

}  // namespace

HostPort split_host_port(std::string_view text)
{
    // Starts as the whole text with the default port, which is what is returned when there is no
    // ':' or more than one, as in the IPv6 address "::1".
    HostPort target{std::string(text), ui::DEFAULT_DAEMON_PORT};
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return target;
    target.host = std::string(text.substr(0, colon));
    const std::string_view port = text.substr(colon + 1);
    // "host:" keeps the default port with the host "host".
    if (port.empty()) return target;
    // Example: "h:80" gives port 80, while "h:0", "h:70000", "h:8x" and "h:-1" throw.
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // A port typed wrong must not quietly become another daemon's.
    if (error != std::errc() || end != port.data() + port.size() || number < 1 || number > MAX_PORT)
        throw std::invalid_argument(
            fmt::format("Invalid port \"{}\": a port is a number from 1 to {}", port, MAX_PORT));
    target.port = number;
    return target;
}

std::vector<ByteSpan> connect_password_spans(std::string_view line)
{
    // connect <host[:port]> [<username>] [<password>]: a fourth word and
    // any after it may all be the password.
    constexpr std::size_t PASSWORD_WORD = 3;
    std::vector<ByteSpan> spans;
    for (const auto& words : command_word_spans(line)) {
        // Commands of three or fewer words have no password; "connect h u p q" gives one span from
        // 'p' to the end of 'q'.
        if (words.size() <= PASSWORD_WORD) continue;
        // Only a first word that is exactly "connect" in the raw text counts, so a quoted
        // "connect" is not matched.
        if (line.substr(words.front().begin, words.front().end - words.front().begin) != "connect") continue;
        spans.push_back({words[PASSWORD_WORD].begin, words.back().end});
    }
    return spans;
}

std::string mask_connect_passwords(std::string_view line)
{
    std::string masked;
    std::size_t kept_from = 0;
    for (const ByteSpan& span : connect_password_spans(line)) {
        // Spans come in line order and do not overlap, so copying the gap before each one keeps
        // every other byte as typed.
        masked.append(line.substr(kept_from, span.begin - kept_from));
        masked.append(PASSWORD_MASK);
        kept_from = span.end;
    }
    masked.append(line.substr(kept_from));
    return masked;
}

std::shared_ptr<BaseCommand> make_connect_command()
{
    return std::make_shared<ConnectCommand>();
}

}  // namespace ostrel::console
