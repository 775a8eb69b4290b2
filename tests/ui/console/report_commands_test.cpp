// The reporting and settings commands without a daemon: their arguments,
// the values typed for config and manage, the torrent options sent under
// the daemon's names, and the texts built from the daemon's answers (daemon
// text escaped, columns aligned, lists laid out).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/cmds/command_values.hpp"
#include "ostrel/ui/console/cmds/commands.hpp"
#include "ostrel/ui/console/cmds/report_output.hpp"
#include "ostrel/ui/console/console_parser.hpp"
#include "ostrel/ui/console/torrent_option_types.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::console {
namespace {

// Returns what the command's own parser makes of the words. The words are written as a user types
// them after the command, so the command's name is put in front to form a whole console line.
// `words` is taken by value, so the caller's list is not changed by the insert.
ParsedArgs parse(const std::shared_ptr<BaseCommand>& command, std::vector<std::string> words)
{
    words.insert(words.begin(), command->name());
    return command->create_parser()->parse_args(words);
}

// Removes the colour markup from each line, keeping the order and the count of lines, so that
// tests can compare only the visible text.
std::vector<std::string> plain(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(plain_text(line));
    return out;
}

// --- arguments -------------------------------------------------------------

TEST(ReportCommandArguments, InfoTakesFlagsSortKeysAndPatterns)
{
    // Parses with no words at all, to check the defaults.
    const auto info = make_info_command();
    const ParsedArgs defaults = parse(info, {});
    EXPECT_FALSE(defaults.get_bool("verbose"));
    EXPECT_FALSE(defaults.get_bool("detailed"));
    // `state` has no default, so get_string gives an empty optional. The two sort keys default to
    // empty text, which is why they are compared with "" instead.
    EXPECT_FALSE(defaults.get_string("state"));
    EXPECT_EQ(defaults.get_string("sort"), "");
    EXPECT_EQ(defaults.get_string("sort_rev"), "");
    EXPECT_TRUE(defaults.get_strings("torrent_ids").empty());

    // Patterns come before the options: the optional list of them is
    // taken (empty) as soon as an option follows the command word.
    const ParsedArgs given =
        parse(info, {"ab*", "*cd", "-v", "-d", "-s", "seeding", "--sort", "ratio", "--sort-reverse", "eta"});
    EXPECT_TRUE(given.get_bool("verbose"));
    EXPECT_TRUE(given.get_bool("detailed"));
    EXPECT_EQ(given.get_string("state"), "seeding");
    EXPECT_EQ(given.get_string("sort"), "ratio");
    EXPECT_EQ(given.get_string("sort_rev"), "eta");
    EXPECT_EQ(given.get_strings("torrent_ids"), (std::vector<std::string>{"ab*", "*cd"}));

    // An unknown option is an error; it is not taken as one more pattern.
    EXPECT_THROW(parse(info, {"--bogus"}), OptionParserError);
}

TEST(ReportCommandArguments, InfoHelpEndsWithItsEpilogAsWritten)
{
    // The same help is built twice, once without its epilog and once with it. Only the full help
    // is stripped of markup before it is searched, because its epilog carries colour tags.
    const std::string help = make_info_command()->create_parser()->format_help_without_epilog();
    const std::string full = plain_text(make_info_command()->create_parser()->format_help());
    // The epilog must appear exactly as written, including its two-space indent and the blank line
    // between its paragraphs.
    EXPECT_NE(full.find("\n  You can give the first few characters of a torrent-id to identify the torrent.\n\n"
                        "  Tab Completion in interactive mode (info *pattern*<tab>):\n"),
              std::string::npos)
        << full;
    EXPECT_NE(full.find("      | (To modify behaviour of third <tab>, set `third_tab_lists_all` to False)\n"),
              std::string::npos)
        << full;
    // Proves that the short form really leaves the epilog out, and does not merely repeat the full
    // help.
    EXPECT_EQ(help.find("You can give"), std::string::npos);
}

TEST(ReportCommandArguments, StatusFlags)
{
    const auto status = make_status_command();
    const ParsedArgs defaults = parse(status, {});
    EXPECT_FALSE(defaults.get_bool("raw"));
    // `show_torrents` is on by default, and `--no-torrents` stores false into it, as checked
    // below.
    EXPECT_TRUE(defaults.get_bool("show_torrents"));
    const ParsedArgs given = parse(status, {"-r", "--no-torrents"});
    EXPECT_TRUE(given.get_bool("raw"));
    EXPECT_FALSE(given.get_bool("show_torrents"));
    // The cache command takes no positional words, so a stray word makes parsing fail.
    EXPECT_THROW(parse(make_cache_command(), {"extra"}), OptionParserError);
}

TEST(ReportCommandArguments, ConfigAndManagePutEveryWordInValues)
{
    // One parse case. `torrent` is set only for manage, and `set` is empty when no --set was
    // given.
    struct Case {
        std::shared_ptr<BaseCommand> command;
        std::vector<std::string> words;
        std::optional<std::string> torrent;
        std::optional<std::string> set;
        std::vector<std::string> values;
    };
    // Worked case: "--set listen_ports (6881, 6891)" gives set = "listen_ports" and two values,
    // "(6881," and "6891)". The words stay split where the user put spaces; they are not joined
    // back into one text.
    const Case cases[] = {
        {make_config_command(), {"max_connections_global", "dht"}, {}, {}, {"max_connections_global", "dht"}},
        {make_config_command(), {"--set", "listen_ports", "(6881,", "6891)"}, {}, "listen_ports", {"(6881,", "6891)"}},
        {make_config_command(), {"-s", "dht", "false"}, {}, "dht", {"false"}},
        {make_manage_command(), {"ab*", "max_connections"}, "ab*", {}, {"max_connections"}},
        {make_manage_command(), {"ab*", "--set", "is_auto_managed", "false"}, "ab*", "is_auto_managed", {"false"}},
    };
    for (const Case& c : cases) {
        const ParsedArgs parsed = parse(c.command, c.words);
        EXPECT_EQ(parsed.get_string("set"), c.set) << c.words[0];
        EXPECT_EQ(parsed.get_strings("values"), c.values) << c.words[0];
        // Every word left over goes into `values`, never into `keys`, for both commands.
        EXPECT_TRUE(parsed.get_strings("keys").empty());
        // Config has no torrent argument, so the torrent is checked only in the manage cases.
        if (c.torrent) EXPECT_EQ(parsed.get_string("torrent"), c.torrent);
    }
    // A key or a value is required.
    EXPECT_THROW(parse(make_config_command(), {}), OptionParserError);
    // A torrent pattern alone is not enough for manage; it also needs a key or a value.
    EXPECT_THROW(parse(make_manage_command(), {"ab*"}), OptionParserError);
}

// --- typed values ----------------------------------------------------------

TEST(JsonEval, ReadsFriendlySpellingsAndKeepsOtherTextAsIs)
{
    // One text as typed, paired with the value json_eval should give for it.
    struct Case {
        const char* text;
        Value expected;
    };
    // The cases show the rules. A parenthesised pair becomes a list. True, FALSE, none and None
    // are read without regard to case. "12\nnot read" gives 12, so only the first line is read.
    // Text that does not parse, such as "(unbalanced" or a path with a space, comes back as the
    // same text. Empty text stays empty text.
    const Case cases[] = {
        {"", ""},
        {"(6881, 6891)", List{6881, 6891}},
        {"[1, 2]", List{1, 2}},
        {"True", true},
        {"FALSE", false},
        {"none", Value()},
        {"None", Value()},
        {"42", 42},
        {"1.5", 1.5},
        {"\"quoted\"", "quoted"},
        {"{\"a\": 1}", Map{{"a", 1}}},
        {"/srv/down loads", "/srv/down loads"},
        {"12\nnot read", 12},
        {"(unbalanced", "(unbalanced"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_eval(c.text), c.expected) << c.text;
}

// convert_to_kind_of turns the first value into the kind of the second, where the second is a
// stored value and only its kind matters.
TEST(ConvertToKindOf, ConvertsToTheStoredValuesKind)
{
    struct Case {
        Value value;
        Value target;
        std::optional<Value> expected;
    };
    // Worked cases: " 17 " is trimmed to 17, 2.0 becomes the integer 2, and true becomes 1. For a
    // boolean target, empty text, 0 and an empty list are false and any other text is true. A list
    // or a map that cannot be converted gives nullopt, not an exception. A target of None keeps
    // the value as it is.
    const Case cases[] = {
        {"17", 5, 17},
        {" 17 ", 5, 17},
        {2.0, 5, 2},
        {-3.0, 5, -3},
        {true, 5, 1},
        {"2.5", 1.0, 2.5},
        {3, 1.0, 3.0},
        {"", true, false},
        {"anything", true, true},
        {0, true, false},
        {List{}, true, false},
        {12, "", "12"},
        {true, "", Value(true).str()},
        {List{1}, 5, std::nullopt},
        {Map{}, 1.0, std::nullopt},
        {5, List{}, std::nullopt},
        {List{1, 2}, List{}, List{1, 2}},
        {"new", Value(), "new"},
    };
    // repr() labels a failing case, so the kind of the input shows in the message.
    for (const Case& c : cases) EXPECT_EQ(convert_to_kind_of(c.value, c.target), c.expected) << c.value.repr();
    // Text that does not parse as a number throws invalid_argument, unlike the kind mismatches
    // above that give nullopt.
    EXPECT_THROW(convert_to_kind_of("abc", 5), std::invalid_argument);
    EXPECT_THROW(convert_to_kind_of("1.5x", 1.0), std::invalid_argument);
    // A whole number is never made by cutting off what was typed.
    for (const double fraction : {2.9, -0.5, 1e300, std::nan("")}) {
        SCOPED_TRACE(fraction);
        EXPECT_THROW(convert_to_kind_of(fraction, 5), std::invalid_argument);
    }
}

TEST(TorrentOptions, ConsoleNamesReachTheDaemonUnderItsNames)
{
    // Only the console-side names are renamed: prioritize_first_last becomes
    // prioritize_first_last_pieces, and is_auto_managed becomes auto_managed. Every other key and
    // every value passes through unchanged.
    const Map sent = to_daemon_options(
        Map{{"prioritize_first_last", true}, {"is_auto_managed", false}, {"max_connections", 5}, {"stop_ratio", 2.0}});
    EXPECT_EQ(sent, (Map{{"prioritize_first_last_pieces", true},
                         {"auto_managed", false},
                         {"max_connections", 5},
                         {"stop_ratio", 2.0}}));
    // The option table has 12 entries and is looked up by console name only, so the daemon's own
    // name "auto_managed" is not found.
    ASSERT_EQ(TORRENT_OPTIONS.size(), 12u);
    EXPECT_EQ(find_torrent_option("auto_managed"), nullptr);
}

TEST(TorrentOptions, ValuesTakeTheOptionsType)
{
    struct Case {
        const char* option;
        Value typed;
        Value expected;
    };
    // Each option's type decides the result. "100" becomes the real 100.0 for a speed, and "30"
    // becomes an integer. json_eval("0") gives the integer 0, which becomes false for a boolean
    // option.
    const Case cases[] = {
        {"max_download_speed", "100", 100.0},           {"max_connections", "30", 30},
        {"is_auto_managed", json_eval("false"), false}, {"is_auto_managed", json_eval("0"), false},
        {"is_auto_managed", json_eval("TRUE"), true},   {"move_completed_path", "/srv/done", "/srv/done"},
    };
    for (const Case& c : cases) {
        const TorrentOption* option = find_torrent_option(c.option);
        ASSERT_NE(option, nullptr) << c.option;
        const Value converted = convert_option_value(option->type, c.typed);
        EXPECT_EQ(converted, c.expected) << c.option;
        // The kind is checked on its own, so a converted value must also be of the expected kind,
        // for example real for the speed.
        EXPECT_EQ(converted.kind(), c.expected.kind()) << c.option;
    }
    // Text that is not a number cannot become an integer, and a list cannot become a real; both
    // throw.
    EXPECT_THROW(convert_option_value(OptionType::integer, "many"), std::invalid_argument);
    EXPECT_THROW(convert_option_value(OptionType::real, List{}), std::invalid_argument);
}

// --- info ------------------------------------------------------------------

Map torrent_status(std::string name, std::string state)
{
    // A status fixture whose numbers appear in later expectations. Its values include 1024 done of
    // 2048 total, 50.5 percent progress, 1000 payload bytes against 1024 downloaded in all, 1 of 4
    // seeds, 2 of 8 peers, and 1.5 distributed copies.
    return Map{
        {"state", std::move(state)},
        {"download_location", "/srv/down"},
        {"tracker_host", "tracker.example"},
        {"tracker_status", "Announce OK"},
        {"next_announce", 0},
        {"name", std::move(name)},
        {"total_size", 2048},
        {"progress", 50.5},
        {"num_seeds", 1},
        {"total_seeds", 4},
        {"num_peers", 2},
        {"total_peers", 8},
        {"eta", 90},
        {"download_payload_rate", 4096},
        {"upload_payload_rate", 0},
        {"ratio", 0.5},
        {"distributed_copies", 1.5},
        {"num_pieces", 2},
        {"piece_length", 1024},
        {"total_done", 1024},
        {"files", List{Map{{"index", 0}, {"path", "x.bin"}, {"size", 2048}}}},
        {"file_priorities", List{4}},
        {"file_progress", List{0.5}},
        {"peers", List{}},
        {"is_seed", false},
        {"is_finished", false},
        {"active_time", 100},
        {"seeding_time", 0},
        {"time_since_transfer", 5},
        {"last_seen_complete", 0},
        {"seed_rank", 0},
        {"all_time_download", 1024},
        {"total_uploaded", 0},
        {"total_payload_download", 1000},
        {"total_payload_upload", 0},
        {"time_added", 1700000000},
    };
}

// A full 40-character id, long enough to need shortening when the name leaves little room.
constexpr std::string_view ID = "0123456789abcdef0123456789abcdef01234567";

TEST(InfoShortForm, TwoLinesWithStateProgressNameIdAndTransfers)
{
    // The last argument false asks for the one-shot form, not the interactive one.
    const auto lines = info_short_lines(ID, torrent_status("ubuntu.iso", "Downloading"), false);
    ASSERT_EQ(lines.size(), 2u);
    // The first line must begin with exactly the markup that state_color gives for the state.
    EXPECT_EQ(lines[0].substr(0, state_color("Downloading").size()), state_color("Downloading"));
    // Worked line: "[D]" is the state's first letter, and the progress is padded to six cells, so
    // " 50.5%" lines up with "99.99%". The name and the whole id follow.
    EXPECT_EQ(plain_text(lines[0]), "[D]  50.5% ubuntu.iso " + std::string(ID));
    // The totals pair all_time_download (1024) with total_payload_download (1000). The speed is
    // the download payload rate, 4096. The line ends with a newline.
    EXPECT_EQ(plain_text(lines[1]), "    DL: " + ftotal_sized(1024, 1000) + " @ " + fspeed(4096, 1, true) +
                                        " UL: " + ftotal_sized(0, 0) + " ETA: " + format_time(90) + "\n");
}

TEST(InfoShortForm, StateWithoutColourIsListedPlain)
{
    // A state that has no colour of its own is still shown with its bracketed first letter at the
    // start of the line.
    const auto lines = info_short_lines(ID, torrent_status("x", "Allocating"), false);
    EXPECT_TRUE(lines[0].starts_with("[A]")) << lines[0];
}

TEST(InfoShortForm, InteractiveShortensAnIdThatWouldOverflow)
{
    // Leaves 19 cells for the id: enough to shorten it in the middle.
    const std::string long_name(50, 'n');
    // The one-shot form keeps the whole id, however long the name is.
    const auto one_shot = info_short_lines(ID, torrent_status(long_name, "Paused"), false);
    EXPECT_TRUE(plain_text(one_shot[0]).ends_with(std::string(ID)));
    const auto interactive = info_short_lines(ID, torrent_status(long_name, "Paused"), true);
    // Worked room: the prefix "[S] 99.99% " is 11 cells and the name is 50, so 61 cells are taken.
    // That leaves 19 cells for the 40-character id, which therefore gets shortened in the middle.
    const int room = INFO_LINE_WIDTH - strwidth("[S] 99.99% " + long_name);
    EXPECT_TRUE(plain_text(interactive[0]).ends_with(shorten_hash(ID, room))) << interactive[0];
    EXPECT_NE(interactive[0].find("..."), std::string::npos);
}

TEST(InfoOutput, DaemonTextCannotChangeColoursOrHideText)
{
    // Texts from the daemon carry colour tags, and "f{!.bin" even has an unclosed one. They are
    // put into the name, the tracker status, a file path and a peer's client.
    const std::string hostile = "{!red!}evil{!input!}";
    Map status = torrent_status(hostile, "Seeding");
    status.set(Value("tracker_status"), Value("Error: {!error!}"));
    status.set(Value("files"), List{Map{{"index", 0}, {"path", "{!x!}/f{!.bin"}, {"size", 10}}});
    status.set(Value("peers"), List{Map{{"client", "{!blue!}cl"},
                                        {"country", "DE"},
                                        {"ip", "10.0.0.1:5"},
                                        {"seed", 1},
                                        {"up_speed", 0},
                                        {"down_speed", 0}}});
    // Gathers the short lines and the interactive long lines, which include the file and peer
    // lists, so every place that shows daemon text is covered.
    std::vector<std::string> all = info_short_lines(ID, status, false);
    for (auto& line : info_long_lines(ID, status, true)) all.push_back(line);
    std::string joined;
    for (const auto& line : all) {
        // Every line stays valid markup, and the escaped texts come back
        // unchanged when the markup is removed.
        EXPECT_NO_THROW(parse_color_string(line)) << line;
        joined += plain_text(line) + "\n";
    }
    // Each hostile text must come back literally once the markup is removed. This shows it was
    // escaped, not read as colour and not dropped.
    for (const char* text : {"{!red!}evil{!input!}", "Error: {!error!}", "{!x!}", "f{!.bin", "{!blue!}cl"})
        EXPECT_NE(joined.find(text), std::string::npos) << text << "\n" << joined;
}

TEST(InfoLongForm, LinesFollowTheTorrentsState)
{
    struct Case {
        const char* state;
        bool down_speed;
        bool up_speed;
        bool seeds_line;
    };
    // Downloading shows both speeds, Seeding only the upload speed, and Queued no speed but still
    // the seeds line. Paused shows neither.
    const Case cases[] = {
        {"Downloading", true, true, true},
        {"Seeding", false, true, true},
        {"Queued", false, false, true},
        {"Paused", false, false, false},
    };
    for (const Case& c : cases) {
        const auto lines = plain(info_long_lines(ID, torrent_status("t", c.state), false));
        // At least the name, the id and the speed line must be present.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Name: t");
        EXPECT_EQ(lines[1], "ID: " + std::string(ID));
        EXPECT_EQ(lines[2].find("Down Speed:") != std::string::npos, c.down_speed) << c.state;
        EXPECT_EQ(lines[2].find("Up Speed:") != std::string::npos, c.up_speed) << c.state;
        const bool has_seeds = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            // Worked line: 1 seed of 4, 2 peers of 8, availability 1.5 printed with two decimals,
            // and seed rank 0 shown as "-".
            return l.starts_with("Seeds: 1 (4) Peers: 2 (8) Availability: 1.50 Seed Rank: -");
        });
        EXPECT_EQ(has_seeds, c.seeds_line) << c.state;
    }
}

TEST(InfoLongForm, SizeProgressAndLabel)
{
    Map status = torrent_status("t", "Paused");
    auto lines = plain(info_long_lines(ID, status, false));
    // Returns the first line that starts with the prefix, or empty text when there is none. It
    // captures `lines` by reference, so it also sees the lines rebuilt further down.
    const auto find = [&](std::string_view prefix) {
        const auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
        return it == lines.end() ? std::string() : *it;
    };
    // While unfinished, the Size line shows done over total: 1024 of 2048.
    EXPECT_TRUE(find("Size: ").starts_with("Size: " + fsize(1024, 1, true) + "/" + fsize(2048, 1, true) + " "));
    const std::string progress = find("Progress: ");
    // 50.5 is printed as "50.50%", followed by a bar 80 - (13 + 6) = 61 cells wide.
    EXPECT_EQ(progress, "Progress: 50.50% " + f_progressbar(50.5, 80 - (13 + 6)));
    // With no label in the status there is no Label line at all.
    EXPECT_EQ(find("Label: "), "");
    EXPECT_EQ(find("Download Folder: "), "Download Folder: /srv/down");

    // Once everything is done and the torrent is finished, Size shows a single total followed by
    // "Downloaded:", and the Progress line disappears.
    status.set(Value("total_done"), Value(2048));
    status.set(Value("is_finished"), Value(true));
    status.set(Value("label"), Value("linux"));
    lines = plain(info_long_lines(ID, status, false));
    EXPECT_TRUE(find("Size: ").starts_with("Size: " + fsize(2048, 1, true) + " Downloaded: "));
    EXPECT_EQ(find("Progress: "), "");
    EXPECT_EQ(find("Label: "), "Label: linux");
}

TEST(InfoFileList, FoldersOnceAboveTheirFilesAndColumnsAligned)
{
    Map status = torrent_status("t", "Downloading");
    // Two files share the folders t/a, one is in t/b, and one is in u/a, which reuses the name "a"
    // under another parent.
    status.set(Value("files"), List{Map{{"index", 0}, {"path", "t/a/x.bin"}, {"size", 100}},
                                    Map{{"index", 1}, {"path", "t/a/y.bin"}, {"size", 2048}},
                                    Map{{"index", 2}, {"path", "t/b/z.bin"}, {"size", 5}},
                                    Map{{"index", 3}, {"path", "u/a/w.bin"}, {"size", 5}}});
    // Progress and priorities are matched to files by position. The priorities 4, 7, 0 and 1 show
    // below as Normal, High, Skip and Low.
    status.set(Value("file_progress"), List{1.0, 0.25, 0.0, 0.0});
    status.set(Value("file_priorities"), List{4, 7, 0, 1});
    const auto lines = file_list_lines(status);
    const auto text = plain(lines);
    // Nine lines: five folder lines and four file lines. Each folder is printed once, indented two
    // spaces for each level, with its files indented one level further.
    ASSERT_EQ(text.size(), 9u);
    const std::vector<std::string> folders{"t", "  a", "  b", "u", "  a"};
    EXPECT_EQ(text[0], "t");
    EXPECT_EQ(text[1], "  a");
    EXPECT_TRUE(text[2].starts_with("    x.bin "));
    EXPECT_TRUE(text[3].starts_with("    y.bin "));
    EXPECT_EQ(text[4], "  b");
    EXPECT_TRUE(text[5].starts_with("    z.bin "));
    EXPECT_EQ(text[6], "u");
    // Same name as the folder above, but under another parent.
    EXPECT_EQ(text[7], "  a");
    EXPECT_TRUE(text[8].starts_with("    w.bin "));

    // Every file line has "Priority:" in the same column and the same width, whatever the length
    // of its name or its size.
    const std::size_t column = text[2].find("Priority:");
    for (const std::size_t file : {2u, 3u, 5u, 8u}) {
        EXPECT_EQ(text[file].find("Priority:"), column) << text[file];
        EXPECT_EQ(strwidth(text[file]), strwidth(text[2])) << text[file];
    }
    // File progress 1.0 is printed as "100.00%" and 0.25 as " 25.00%", padded to the same seven
    // cells.
    EXPECT_TRUE(text[2].find("100.00% Priority: Normal") != std::string::npos) << text[2];
    EXPECT_TRUE(text[3].find(" 25.00% Priority: High") != std::string::npos) << text[3];
    // A finished file's priority in plain colour; skipped in error colour.
    EXPECT_NE(lines[2].find("{!input!}Normal"), std::string::npos);
    // These checks read the lines with their markup. Unfinished files that are not skipped show
    // their priority in the success colour, whether High or Low.
    EXPECT_NE(lines[3].find("{!success!}High"), std::string::npos);
    EXPECT_NE(lines[5].find("{!error!}Skip"), std::string::npos);
    EXPECT_NE(lines[8].find("{!success!}Low"), std::string::npos);
}

TEST(InfoFileList, LongNamesAreTrimmedToTheLine)
{
    Map status = torrent_status("t", "Downloading");
    const std::string long_name(100, 'f');
    // A name made of double-width characters, whose width in cells is about twice its length in
    // characters.
    const std::string wide_name =
        "文件文件文件文件文件文件文件文件文件文件文件文件文件文件文件文件文件文件文件文件文件文件.bin";
    status.set(Value("files"), List{Map{{"index", 0}, {"path", long_name}, {"size", 1}},
                                    Map{{"index", 1}, {"path", wide_name}, {"size", 1}},
                                    Map{{"index", 2}, {"path", std::string(45, 'm')}, {"size", 1}}});
    status.set(Value("file_progress"), List{0.0, 0.0, 0.0});
    status.set(Value("file_priorities"), List{4, 4, 4});
    // Each line must fit in INFO_LINE_WIDTH and still end with the whole priority text, so the
    // trimming takes cells from the name, not from the columns.
    for (const auto& line : plain(file_list_lines(status))) {
        EXPECT_LE(strwidth(line), INFO_LINE_WIDTH) << line;
        EXPECT_NE(line.find("Priority: Normal"), std::string::npos) << line;
    }
}

TEST(InfoPeerList, OneLinePerPeerWithAddressesBracketedForIPv6)
{
    // An empty peer list gives one indented "None" line.
    EXPECT_EQ(peer_list_text(List{}), "    None");
    // The second address is an IPv6 one with the port after its last colon. It is expected back as
    // "[2001:db8::1]:51413". A blank country is kept as two spaces.
    const List peers{
        Map{{"client", "libtorrent 2.0"},
            {"country", "DE"},
            {"ip", "10.0.0.1:6881"},
            {"seed", 1},
            {"up_speed", 2048},
            {"down_speed", 0}},
        Map{{"client", "a client with a long name"},
            {"country", "  "},
            {"ip", "2001:db8::1:51413"},
            {"seed", 0},
            {"up_speed", 0},
            {"down_speed", 1024}},
    };
    const std::string text = peer_list_text(peers);
    const auto lines = plain({text});
    // The columns are separated by tabs, and the seed flag shows as Seed or Peer. The shorter
    // client name gets one extra tab. The up speed comes before the down speed.
    EXPECT_EQ(lines[0], "Seed\tDE\t10.0.0.1:6881\tlibtorrent 2.0\t\t" + fspeed(2048, 1, true) + "\t" +
                            fspeed(0, 1, true) + "\nPeer\t  \t[2001:db8::1]:51413\ta client with a long name\t" +
                            fspeed(0, 1, true) + "\t" + fspeed(1024, 1, true));
    // A seed's line starts in the same colour as the Seeding state.
    EXPECT_TRUE(text.starts_with(std::string(state_color("Seeding")) + "Seed"));
}

TEST(InfoHelpers, StatesAndSorting)
{
    // A state is found whatever its case and returned in its usual spelling. Unknown or empty text
    // gives nullopt.
    EXPECT_EQ(state_from_text("seeding"), "Seeding");
    EXPECT_EQ(state_from_text("ACTIVE"), "Active");
    EXPECT_EQ(state_from_text("Moving"), "Moving");
    EXPECT_EQ(state_from_text("Bogus"), std::nullopt);
    EXPECT_EQ(state_from_text(""), std::nullopt);

    // The map keeps the order of insertion, c, a, b, which stands for the order the daemon sent.
    const Map torrents{{"c", Map{{"name", "beta"}, {"ratio", 1.0}}},
                       {"a", Map{{"name", "alpha"}, {"ratio", 1.0}}},
                       {"b", Map{{"name", "gamma"}, {"ratio", 0.5}}}};
    const auto ids = [](const auto& sorted) {
        std::vector<std::string> out;
        for (const auto& [id, status] : sorted) out.push_back(id);
        return out;
    };
    EXPECT_EQ(ids(sort_torrents(torrents, "name", false)), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(ids(sort_torrents(torrents, "name", true)), (std::vector<std::string>{"b", "c", "a"}));
    // Equal keys keep the daemon's order.
    EXPECT_EQ(ids(sort_torrents(torrents, "ratio", false)), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(ids(sort_torrents(torrents, "ratio", true)), (std::vector<std::string>{"c", "a", "b"}));
}

// --- status, cache, config, manage -----------------------------------------

TEST(StatusOutput, RawRatesAndTorrentCounts)
{
    const Map session{{"peer.num_peers_connected", 3},
                      {"payload_upload_rate", 1024.5},
                      {"payload_download_rate", 0},
                      {"dht.dht_nodes", 0}};
    // The raw form prints rates with six decimals, so 1024.5 becomes "1024.500000". Otherwise the
    // rates go through fspeed. The DHT node count is printed as an integer either way.
    EXPECT_EQ(plain(session_status_lines(session, true)),
              (std::vector<std::string>{"Total upload: 1024.500000", "Total download: 0.000000", "DHT Nodes: 0"}));
    EXPECT_EQ(
        plain(session_status_lines(session, false)),
        (std::vector<std::string>{"Total upload: " + fspeed(1024.5), "Total download: " + fspeed(0), "DHT Nodes: 0"}));

    const Map torrents{
        {"a", Map{{"state", "Seeding"}}}, {"b", Map{{"state", "Paused"}}}, {"c", Map{{"state", "Seeding"}}}};
    // The total comes first, then one line for each state in a fixed order, with zero counts
    // included.
    EXPECT_EQ(plain(torrent_count_lines(torrents)),
              (std::vector<std::string>{"Total torrents: 3", " Allocating: 0", " Checking: 0", " Downloading: 0",
                                        " Seeding: 2", " Paused: 1", " Error: 0", " Queued: 0", " Moving: 0"}));
}

TEST(CacheOutput, KeysInSortedOrder)
{
    const Map status{{"write_hit_ratio", 0.5}, {"disk.num_read_ops", 7}, {"read_hit_ratio", 0.25}};
    // Keys are sorted as text, so "disk.num_read_ops" comes before "read_hit_ratio".
    EXPECT_EQ(plain(cache_lines(status)),
              (std::vector<std::string>{"disk.num_read_ops: 7", "read_hit_ratio: 0.25", "write_hit_ratio: 0.5"}));
}

TEST(ConfigOutput, OnlyTheAskedKeysSortedAndColouredByType)
{
    const Map config{{"max_connections_global", 200},
                     {"dht", false},
                     {"download_location", "/srv/{!red!}down"},
                     {"listen_ports", List{6881, 6891}},
                     {"proxy_ratio", 1.5},
                     {"not_asked", 1},
                     {"nothing", Value()}};
    const std::vector<std::string> keys{
        "max_connections_global", "listen_ports", "download_location", "dht", "proxy_ratio", "nothing", "missing"};
    // The asked keys are printed sorted. A key missing from the config is skipped, and a key that
    // was not asked for is left out.
    const std::string text = config_text(config, keys);
    // Booleans and None are printed as False and None, and lists in brackets. The daemon's path
    // with a colour tag comes back literally, so it was escaped.
    EXPECT_EQ(plain_text(text),
              "dht: False\ndownload_location: /srv/{!red!}down\nlisten_ports: [6881, 6891]\n"
              "max_connections_global: 200\nnothing: None\nproxy_ratio: 1.5");
    EXPECT_NE(text.find("dht: " + std::string(type_color(ValueKind::BOOLEAN)) + "False"), std::string::npos);
    EXPECT_NE(text.find("listen_ports: " + std::string(type_color(ValueKind::LIST))), std::string::npos);
    EXPECT_NE(text.find("max_connections_global: " + std::string(type_color(ValueKind::INTEGER))), std::string::npos);
    EXPECT_NE(text.find("proxy_ratio: " + std::string(type_color(ValueKind::REAL))), std::string::npos);
    EXPECT_NE(text.find("nothing: {!white,black,bold!}None"), std::string::npos);
    // When none of the asked keys exist, the result is empty text.
    EXPECT_EQ(config_text(config, std::vector<std::string>{"missing"}), "");
}

TEST(ConfigOutput, MapValuesPrintOneColouredLinePerLine)
{
    Map wide;
    // Six long entries make the map too wide to fit on one line.
    for (int i = 0; i < 6; ++i)
        wide.set(Value("proxy_setting_" + std::to_string(i)), Value("value number " + std::to_string(i)));
    const Map config{{"proxy", Value(wide)}, {"small", Map{{"a", 1}}}};
    const std::string text = config_text(config, std::vector<std::string>{"proxy", "small"});
    const std::string color(type_color(ValueKind::MAP));
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits the text at each newline. Using `<=` keeps a final piece even when there is no
    // newline left. `end` clamps npos to the size, so after the last piece `start` passes the size
    // and the loop stops.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Nine pieces: "proxy: {", six entries, the closing "}", and the small map on one line.
    ASSERT_EQ(lines.size(), 9u) << text;
    EXPECT_EQ(lines[0], "proxy: " + color + "{");
    for (std::size_t i = 1; i <= 6; ++i) {
        // Every line of a wide map repeats the map colour and stays within 80 cells once the
        // markup is removed.
        EXPECT_TRUE(lines[i].starts_with(color + "  'proxy_setting_")) << lines[i];
        EXPECT_LE(strwidth(plain_text(lines[i])), 80);
    }
    EXPECT_EQ(lines[7], color + "}");
    EXPECT_EQ(plain_text(lines[8]), "small: {'a': 1}");
}

TEST(ManageOutput, NameAndIdFirstThenTheOptions)
{
    const Map status{{"max_connections", 30}, {"name", "{!red!}t"}, {"is_auto_managed", true}};
    const auto lines = manage_lines("abc", status);
    // manage_lines gives a blank line first, then Name and ID, then the other options in the map's
    // order. The name's colour tag is escaped and shows literally.
    EXPECT_EQ(plain(lines), (std::vector<std::string>{"", "Name: {!red!}t", "ID: abc", "max_connections: 30",
                                                      "is_auto_managed: True"}));
    // A status without a name gives no Name line, only the blank line, the ID and the options.
    EXPECT_EQ(plain(manage_lines("abc", Map{{"stop_ratio", 2.5}})),
              (std::vector<std::string>{"", "ID: abc", "stop_ratio: 2.5"}));
}

}  // namespace
}  // namespace ostrel::console
