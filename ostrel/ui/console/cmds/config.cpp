#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/command_values.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/report_output.hpp"
#include "ostrel/ui/console/cmds/setting_arguments.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/core_config.hpp"

namespace ostrel::console {

namespace {

// Read afresh from the daemon, which also brings the console's copy up to
// date.
Pending<Value> show_config(ConsoleUI& ui, std::vector<std::string> keys)
{
    auto answer = ui.core_config().start_config();
    const Map config = co_await answer;
    const std::string text = config_text(config, keys);
    if (!text.empty()) ui.write(text);
    co_return Value(true);
}

class ConfigCommand final : public BaseCommand {
public:
    ConfigCommand()
        : BaseCommand({.name = "config",
                       .description = "Show and set configuration values",
                       .usage = "Usage: config [--set <key> <value>] [<key> [<key>...] ]"})
    {
    }

    void add_arguments(ArgParser& parser) const override { add_setting_arguments(parser); }

    std::vector<std::string> complete(const std::string& text) override
    {
        std::vector<std::string> keys;
        for (const std::string& key : console().core_config().keys())
            if (key.starts_with(text)) keys.push_back(key);
        return keys;
    }

    std::optional<Pending<Value>> handle(const ParsedArgs& options) override
    {
        const std::vector<std::string> words = options.get_strings("values");
        const auto key = options.get_string("set");
        if (!key) return show_config(console(), words);
        return set_config(console(), *key, json_eval(joined_words(words)));
    }

private:
    // Checked against the configuration cache before anything is sent, so
    // that a value of the wrong type never reaches the daemon.
    static Pending<Value> set_config(ConsoleUI& ui, std::string key, Value typed)
    {
        ui::CoreConfig& config = ui.core_config();
        // The cache is loaded when the console starts; a command that comes
        // first waits for it rather than calling every key invalid.
        if (config.empty()) {
            auto loading = config.start_config();
            co_await loading;
        }
        if (!config.contains(key)) {
            ui.write("{!error!}Invalid key: " + escape_markup(key));
            co_return Value(false);
        }
        std::optional<Value> value;
        try {
            value = convert_to_kind_of(typed, config.at(key));
        } catch (const std::invalid_argument& e) {
            // Reported as any other failure of a command's handler is.
            ui.write(std::string("{!error!} ") + e.what());
            co_return Value(false);
        }
        if (!value) {
            ui.write("{!error!}Configuration value provided has incorrect type.");
            co_return Value(false);
        }
        ui.write("Setting \"" + escape_markup(key) + "\" to: " + escape_markup(value->repr()));
        auto answer = config.set(key, *value);
        std::optional<Failure> refused;
        try {
            co_await answer;
        } catch (...) {
            refused = Failure::current();
        }
        if (refused) {
            // The daemon's reason, then the value it kept.
            ui.write("{!error!}" + escape_markup(failure_reason(*refused)));
            const std::string held = config_text(config.items(), std::span<const std::string>(&key, 1));
            if (!held.empty()) ui.write(held);
            co_return Value(false);
        }
        ui.write("{!success!}Configuration value successfully updated.");
        co_return Value(true);
    }
};

}  // namespace

std::shared_ptr<BaseCommand> make_config_command()
{
    return std::make_shared<ConfigCommand>();
}

}  // namespace ostrel::console
