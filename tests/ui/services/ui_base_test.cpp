#include "ostrel/ui/services/ui_base.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

// Console logging set up by a start stays for the rest of the process, so
// its stream must too.
std::ostream& log_sink()
{
    static std::ostringstream sink;
    return sink;
}

std::string process_title()
{
    std::array<char, 17> name{};
    ::prctl(PR_GET_NAME, name.data(), 0, 0, 0);
    return name.data();
}

// Puts back the title of the test process.
class TitleKeeper {
public:
    TitleKeeper() : saved_(process_title()) {}
    ~TitleKeeper() { set_process_title(saved_); }

private:
    std::string saved_;
};

// An interface with the connect options the console has.
class ConsoleLikeUI : public UI {
public:
    explicit ConsoleLikeUI(std::vector<std::string> args)
        : UI("console", {.ui_args = {"info"},
                         .args = std::move(args),
                         .parser = {.prog = "ostrel console"},
                         .log_stream = &log_sink()})
    {
        auto& group = parser().add_argument_group("Console Options");
        group.add_argument({"-U", "--username"}, {.dest = "daemon_user"});
        group.add_argument({"-P", "--password"}, {.dest = "daemon_pass"});
    }
};

TEST(UIBase, StartParsesNamesTheProcessAndLogsWithThePasswordMasked)
{
    const test::TempDir config;
    const TitleKeeper title;
    ConsoleLikeUI ui({"-c", config.path().string(), "-L", "debug", "-U", "alice", "-P", "s3cret-word"});
    EXPECT_EQ(ui.name(), "console");
    EXPECT_EQ(ui.ui_args(), std::vector<std::string>{"info"});
    EXPECT_EQ(ui.cmd_description(), "Override with command description");

    const test::LogCapture logs;
    ui.start();

    EXPECT_EQ(ui.options().get_string("daemon_user"), "alice");
    EXPECT_EQ(ui.options().get("remaining"), Value(List{}));
    EXPECT_EQ(get_config_dir(), config.path());
    EXPECT_EQ(process_title(), "ostrel-console");
    EXPECT_EQ(logs.count(log::INFO, "Ostrel ui " + get_version()), 1u);
    EXPECT_EQ(logs.count(log::INFO, "Starting console ui.."), 1u);
    EXPECT_EQ(logs.count(log::DEBUG, "options: "), 1u);
    EXPECT_EQ(logs.count(log::DEBUG, "'daemon_pass': '********'"), 1u);
    EXPECT_EQ(logs.count(log::DEBUG, "'daemon_user': 'alice'"), 1u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("s3cret-word"), std::string::npos);
}

TEST(UIBase, StartWithAnotherParserUsesThatParser)
{
    const test::TempDir config;
    const TitleKeeper title;
    ConsoleLikeUI ui({"--only-here", "-c", config.path().string()});
    ArgParserBase other({.prog = "other"}, log_sink());
    other.add_argument({"--only-here"}, {.action = ArgAction::store_true});

    ui.start(other);

    EXPECT_TRUE(ui.options().get_bool("only_here"));
    EXPECT_FALSE(ui.options().contains("daemon_user"));
}

// A parser that leaves `remaining` as its subclass wants it.
class RemainingParser : public ArgParser {
public:
    explicit RemainingParser(std::optional<List> remaining) : remaining_(std::move(remaining)) {}
    ParsedArgs parse_args(const std::vector<std::string>& args) override
    {
        ParsedArgs options = ArgParser::parse_args(args);
        if (remaining_) options.set("remaining", *remaining_);
        return options;
    }

private:
    std::optional<List> remaining_;
};

TEST(UIBase, ParseArgsAlwaysAnswersARemainingList)
{
    ConsoleLikeUI ui({});
    RemainingParser without(std::nullopt);
    EXPECT_EQ(ui.parse_args(without, {}).get("remaining"), Value(List{}));
    RemainingParser with(List{"x"});
    EXPECT_EQ(ui.parse_args(with, {}).get("remaining"), Value(List{"x"}));
}

TEST(UIBase, MaskedOptionsHideOnlyGivenPasswords)
{
    ParsedArgs options;
    const std::vector<std::pair<std::string, bool>> dests{
        {"daemon_pass", true}, {"password", true},      {"proxy_passwd", true}, {"pass", true},
        {"bypass", false},     {"passive_mode", false}, {"daemon_user", false},
    };
    for (const auto& [dest, _] : dests) options.set(dest, "secret");
    options.set("web_password", Value());

    const Map shown = masked_options(options);
    for (const auto& [dest, masked] : dests) EXPECT_EQ(shown.at(dest), Value(masked ? "********" : "secret")) << dest;
    EXPECT_TRUE(shown.at("web_password").is_none());
}

}  // namespace
}  // namespace ostrel::ui
