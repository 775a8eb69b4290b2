// The ostrel launcher as a user runs it: with a configuration folder of
// its own, and stand-in interface programs that write down the arguments
// they were started with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/plugin_eggs.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class Launcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The launcher looks beside itself first; a copy of it keeps
        // interface programs built next to the real one out of the test.
        fs::create_directories(root_ / "bin");
        // The error code keeps a failed hard link (for example across file systems) from throwing,
        // so a plain copy is made instead.
        std::error_code ec;
        fs::create_hard_link(OSTREL_PROGRAM, launcher_, ec);
        if (ec) fs::copy_file(OSTREL_PROGRAM, launcher_);
        // Console is found beside the launcher, while web can only be found through PATH, so tests
        // that start web rely on the PATH lookup.
        make_interface(root_ / "bin" / "ostrel-console", "console");
        make_interface(root_ / "path" / "ostrel-web", "web");
        // PATH still ends in /usr/bin and /bin so the usual system programs stay reachable for the
        // launcher and the scripts.
        env_.set("PATH", (root_ / "path").string() + ":/usr/bin:/bin");
    }

    void make_interface(const fs::path& program, const std::string& name)
    {
        fs::create_directories(program.parent_path());
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record(name).string() << "'\n";
        // owner_all includes the execute bit, so the launcher can run the script directly through
        // its #! line.
        fs::permissions(program, fs::perms::owner_all);
    }

    fs::path record(const std::string& name) const { return root_ / (name + ".argv"); }

    // The arguments the interface was started with; none when it was not.
    std::optional<std::vector<std::string>> started(const std::string& name) const
    {
        // A missing record means the interface was not started, which is told apart from being
        // started with no arguments.
        std::ifstream in(record(name));
        if (!in) return std::nullopt;
        std::vector<std::string> args;
        for (std::string line; std::getline(in, line);) args.push_back(line);
        // Removing the record means the next check sees only what a later run wrote.
        fs::remove(record(name));
        return args;
    }

    test::CommandResult run(const std::vector<std::string>& args) const
    {
        // Every run puts -c and the test's config folder before the test's own arguments, so the
        // launcher never touches a real user folder.
        std::vector<std::string> command{launcher_.string(), "-c", config().string()};
        command.insert(command.end(), args.begin(), args.end());
        return test::run_command(command);
    }

    // Arguments an interface gets when the launcher had these.
    std::vector<std::string> with_config(const std::vector<std::string>& args) const
    {
        // The launcher passes its -c pair on to the interface ahead of the interface's own
        // arguments, so expected argument lists start with it too.
        std::vector<std::string> all{"-c", config().string()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    fs::path config() const { return root_ / "config"; }
    // ui.conf is searched as text for "default_ui": "<name>" rather than parsed.
    std::string ui_conf() const { return test::read_file(config() / "ui.conf"); }

    test::TempDir root_;
    // This initializer uses root_, so root_ must stay declared before launcher_ in this class.
    fs::path launcher_ = root_ / "bin" / "ostrel";
    test::ScopedEnv env_;
};

// The tail of the launcher's message when the chosen interface cannot be found.
constexpr const char* NOT_FOUND = "Please choose a different UI or use \"--set-default-ui\" to change default UI.";

TEST_F(Launcher, SubCommandStartsItsInterfaceWithEveryArgumentButItsName)
{
    struct Case {
        std::vector<std::string> args;
        std::string interface;
        std::vector<std::string> passed;
    };
    const std::vector<Case> cases{
        {{"console", "info"}, "console", {"info"}},
        {{"console", "-h"}, "console", {"-h"}},
        {{"-L", "info", "web", "-V", "--port", "8112"}, "web", {"-L", "info", "-V", "--port", "8112"}},
        {{"console", "add", "console"}, "console", {"add", "console"}},
        {{"console", "--unknown", "-P", "secret"}, "console", {"--unknown", "-P", "secret"}},
    };
    // Options before the interface name (-L info) are kept in order, only the first occurrence of
    // the name is dropped, and a later "console" in the arguments stays an argument.
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(started(c.interface), with_config(c.passed)) << ::testing::PrintToString(c.args);
        // Reading the other interface's record checks that it was not started, and also clears any
        // record it left.
        EXPECT_EQ(started(c.interface == "web" ? "console" : "web"), std::nullopt);
    }
}

TEST_F(Launcher, StoredDefaultIsGtkUntilSetAndThenStartsWithoutSubCommand)
{
    // With no ui.conf the stored default is gtk, which is not installed here: status 1, and
    // ui.conf is written with gtk.
    auto result = run({});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find(std::string("Unable to find chosen UI: \"gtk\". ") + NOT_FOUND), std::string::npos)
        << result.output;
    EXPECT_NE(ui_conf().find("\"default_ui\": \"gtk\""), std::string::npos) << ui_conf();

    // Setting the default only stores it; no interface starts.
    result = run({"-s", "web"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(ui_conf().find("\"default_ui\": \"web\""), std::string::npos) << ui_conf();
    EXPECT_EQ(started("web"), std::nullopt);

    result = run({});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(started("web"), with_config({}));
    // "info" names no interface, so it goes to the stored default along with -L debug.
    result = run({"-L", "debug", "info"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(started("web"), with_config({"-L", "debug", "info"}));
    // A named interface wins over the stored default.
    result = run({"console"});
    EXPECT_EQ(started("console"), with_config({}));
}

TEST_F(Launcher, HelpAndVersionWithoutSubCommandAreTheLaunchers)
{
    ASSERT_EQ(run({"--set-default-ui", "console"}).status, 0);

    const auto help = run({"-h"});
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_NE(help.output.find("{console,web} [UI args]"), std::string::npos) << help.output;
    // The stored default is marked with "* " in the list of interfaces; the others are indented to
    // line up with it.
    EXPECT_NE(help.output.find("    * console "), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("      web "), std::string::npos) << help.output;
    EXPECT_EQ(help.output.find("gtk"), std::string::npos) << "not installed, not offered:\n" << help.output;

    const auto version = run({"-V"});
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_EQ(version.output.rfind("ostrel ", 0), 0u) << version.output;
    // -V answers for the launcher itself and does not start the default console.
    EXPECT_EQ(started("console"), std::nullopt);
}

TEST_F(Launcher, InterfaceNotInstalledOrUnknownIsRefusedWithoutHarm)
{
    // An interface the launcher knows but cannot find fails with status 1.
    auto result = run({"gtk", "a.torrent"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Unable to find chosen UI: \"gtk\""), std::string::npos) << result.output;

    for (const char* name : {"foo", "gtk"}) {
        result = run({"-s", name});
        // -s refuses names that are not available with the argument parser's status 2, and the
        // stored gtk default stays as it is.
        EXPECT_EQ(result.status, 2) << result.output;
        EXPECT_NE(result.output.find("invalid choice"), std::string::npos) << result.output;
        EXPECT_NE(ui_conf().find("\"default_ui\": \"gtk\""), std::string::npos) << ui_conf();
    }

    // A default no interface has, as a hand-edited ui.conf may hold.
    std::ofstream(config() / "ui.conf") << "{\"file\": 1, \"format\": 1}{\"default_ui\": \"foo\"}";
    result = run({"info"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find(std::string("Unable to find chosen UI: \"foo\". ") + NOT_FOUND), std::string::npos)
        << result.output;
    EXPECT_EQ(started("console"), std::nullopt);
    EXPECT_EQ(started("web"), std::nullopt);
}

#ifdef SAMPLE_UI_PLUGIN_PATH
// The lines the sample interface printed, none when it did not start.
std::vector<std::string> sample_lines(const std::string& output)
{
    // Keeps the lines from "sample ui started" onward, dropping whatever the launcher printed
    // first; the result is empty if that line never came.
    std::vector<std::string> lines;
    std::istringstream in(output);
    bool started = false;
    for (std::string line; std::getline(in, line);) {
        started = started || line == "sample ui started";
        if (started) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> sample_started_with(const std::vector<std::string>& ui_args, const std::string& greeting)
{
    // Expected output: the start line, one "ui arg" line for each argument received, then the
    // greeting the interface parsed.
    std::vector<std::string> lines{"sample ui started"};
    for (const auto& arg : ui_args) lines.push_back("ui arg: " + arg);
    lines.push_back("greeting: " + greeting);
    return lines;
}

TEST_F(Launcher, InterfaceOfAPluginPackageIsListedAndStartedBySubCommandAndAsDefault)
{
    test::write_ui_egg(config() / "plugins" / "Sample_UI-1.0.egg", "Sample UI", SAMPLE_UI_PLUGIN_PATH, "sample");
    // A package cannot take the name of one of the system's own interfaces.
    test::write_ui_egg(config() / "plugins" / "Other_UI-1.0.egg", "Other UI", SAMPLE_UI_PLUGIN_PATH, "console");

    const auto help = run({"-h"});
    EXPECT_EQ(help.status, 0) << help.output;
    // The list names console only once, so the second package, which claims that name, adds
    // nothing.
    EXPECT_NE(help.output.find("{console,sample,web} [UI args]"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("      sample "), std::string::npos) << help.output;
    EXPECT_NE(help.output.find(test::SAMPLE_UI_SUMMARY), std::string::npos) << help.output;
    EXPECT_TRUE(sample_lines(help.output).empty()) << help.output;

    auto result = run({"sample", "--greeting", "hello"});
    EXPECT_EQ(result.status, 0) << result.output;
    // The plugin interface also receives the -c pair first and parses --greeting itself.
    EXPECT_EQ(sample_lines(result.output), sample_started_with(with_config({"--greeting", "hello"}), "hello"))
        << result.output;

    result = run({"console", "info"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(started("console"), with_config({"info"}));
    EXPECT_TRUE(sample_lines(result.output).empty()) << result.output;

    ASSERT_EQ(run({"-s", "sample"}).status, 0);
    EXPECT_NE(ui_conf().find("\"default_ui\": \"sample\""), std::string::npos) << ui_conf();
    // With sample stored as the default, arguments alone reach it.
    result = run({"--greeting", "hi"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(sample_lines(result.output), sample_started_with(with_config({"--greeting", "hi"}), "hi"))
        << result.output;

    // Its own parser's errors end the launcher as they would the interface.
    result = run({"sample", "--no-such-option"});
    // The plugin's own parser ends with status 2, and its message names the program as "ostrel
    // sample".
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_NE(result.output.find("ostrel sample"), std::string::npos) << result.output;
}

TEST_F(Launcher, InterfaceOfAPackageForAnotherPluginAbiIsRefusedWithItsReason)
{
    test::write_ui_egg(config() / "plugins" / "Sample_UI-1.0.egg", "Sample UI", SAMPLE_UI_PLUGIN_PATH, "sample",
                       test::SAMPLE_WRONG_ABI_VERSION);
    // The reason names both ABI numbers: the one the package was built for and the one this
    // program has.
    const std::string reason = "it was built for plugin ABI version " + std::to_string(test::SAMPLE_WRONG_ABI_VERSION) +
                               ", this program has version " + std::to_string(OSTREL_PLUGIN_ABI_VERSION);

    const auto help = run({"-h"});
    EXPECT_EQ(help.status, 0) << help.output;
    EXPECT_NE(help.output.find("{console,web} [UI args]"), std::string::npos) << help.output;
    // A package refused for its ABI is left out of the help entirely.
    EXPECT_EQ(help.output.find("sample"), std::string::npos) << help.output;

    auto result = run({"sample", "--greeting", "hello"});
    EXPECT_EQ(result.status, 1) << result.output;
    // Naming the package directly reports the package file name together with the reason, and then
    // the launch error.
    EXPECT_NE(result.output.find("Sample_UI-1.0.egg: " + reason), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Encountered an error launching the request UI: sample"), std::string::npos)
        << result.output;
    EXPECT_TRUE(sample_lines(result.output).empty()) << result.output;

    result = run({"-s", "sample"});
    // Since the package is not loaded, -s treats sample as an unknown choice.
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_NE(result.output.find("invalid choice"), std::string::npos) << result.output;

    // Stored as the default before the package was replaced.
    std::ofstream(config() / "ui.conf") << "{\"file\": 1, \"format\": 1}{\"default_ui\": \"sample\"}";
    // A stored default that points at the refused package fails with status 1 and still prints the
    // reason.
    result = run({});
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.output.find(reason), std::string::npos) << result.output;
    EXPECT_TRUE(sample_lines(result.output).empty()) << result.output;
}
#endif

}  // namespace
}  // namespace ostrel
