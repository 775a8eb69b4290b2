// Completion on the command-line screen (a pseudo-terminal): command
// names, torrent ids and names, the pages of candidates that later Tab
// presses list, and paths of a scratch folder.
#define NCURSES_NOMACROS
#include <curses.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/ui/console/modes/cmdline.hpp"
#include "tests/ui/console/cmdline_fixture.hpp"

namespace ostrel::console {
namespace {

using namespace test_cmdline;

// --- completion ---------------------------------------------------------------

TEST_F(CmdLineTest, TabCompletesACommandName)
{
    start();
    // Tab completes "inf" to the only matching command and adds a blank, so the cursor ends at 5,
    // after "info ".
    press("inf\t");
    EXPECT_EQ(cmdline->input(), "info ");
    EXPECT_EQ(cmdline->input_cursor(), 5);
}

// The page size of 100 puts every command on one page. The first Tab lists nothing, the second
// lists every command in the order of console->commands(), and the third, like the fifth press in
// StartsOverAfterTheLastPage, adds no lines.
TEST_F(CmdLineTest, TabOnAnEmptyLineListsEveryCommandOnTheSecondPress)
{
    set_cmdline_option("torrents_per_tab_press", 100);
    start();
    press("\t");
    EXPECT_TRUE(cmdline->lines().empty());
    press("\t\t");
    Lines expected{" ", "{!green!}Autocompletion matches:"};
    for (const auto& [name, command] : console->commands()) expected.push_back(name);
    EXPECT_EQ(cmdline->lines(), expected);
}

// A key sequence and the input it must leave behind, with nothing written to the lines.
struct UnchangedCase {
    const char* name;
    std::string keys;
    std::string input;
};

class TabUnchangedTest : public CmdLineTest, public ::testing::WithParamInterface<UnchangedCase> {};

TEST_P(TabUnchangedTest, TabLeavesTheLineAloneWhereItCannotComplete)
{
    start();
    press(GetParam().keys);
    EXPECT_EQ(cmdline->input(), GetParam().input);
    EXPECT_TRUE(cmdline->lines().empty());
}

// probe gets two Tabs, so both the completing press and the listing press find nothing. In
// CursorInsideAWord, HOME and then RIGHT put the cursor after "i".
INSTANTIATE_TEST_SUITE_P(Lines, TabUnchangedTest,
                         ::testing::Values(UnchangedCase{"UnknownCommand", "nosuch x\t", "nosuch x"},
                                           UnchangedCase{"NoCandidate", "probe x\t\t", "probe x"},
                                           UnchangedCase{"NoCommandStartsSo", "zz\t", "zz"},
                                           UnchangedCase{"CursorInsideAWord", "info" + HOME + RIGHT + "\t", "info"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmdLineTest, TabCompletesASingleTorrentId)
{
    load_torrents();
    start();
    // Only CMDLINE_ID_B starts with "ab1", so Tab writes the whole id followed by a blank.
    press("torrents ab1\t");
    EXPECT_EQ(cmdline->input(), "torrents " + CMDLINE_ID_B + " ");
}

TEST_F(CmdLineTest, TabListsSeveralTorrentsOnTheSecondPress)
{
    load_torrents();
    start();
    // The two ids and the name share only the typed "ab".
    press("torrents ab\t");
    EXPECT_EQ(cmdline->input(), "torrents ab");
    EXPECT_TRUE(cmdline->lines().empty());
    press("\t\t");
    // Id candidates show the typed prefix in info colour, the rest of the id, and the name in
    // quotes. Name candidates show the name followed by the id in cyan.
    EXPECT_EQ(cmdline->lines(), (Lines{" ", "{!info!}ab{!input!}" + CMDLINE_ID_B.substr(2) + " - \"beta ab\"",
                                       "{!info!}ab{!input!}" + CMDLINE_ID_C.substr(2) + " - \"ab gamma\"",
                                       "{!info!}ab{!input!} gamma ({!cyan!}" + CMDLINE_ID_C + "{!input!})"}));
}

// Text given to tab_complete_torrent and the candidates it must return, in order.
struct TorrentCase {
    const char* name;
    std::string text;
    Lines candidates;
};

class TorrentCompletionTest : public CmdLineTest, public ::testing::WithParamInterface<TorrentCase> {};

TEST_P(TorrentCompletionTest, CandidatesFollowExactAndLooseHits)
{
    load_torrents();
    start();
    EXPECT_EQ(cmdline->tab_complete_torrent(GetParam().text), GetParam().candidates);
}

// A single hit comes back as the bare completion with blanks escaped. Several hits come back as
// markup lines. Case-sensitive prefix hits, ids before names per torrent, come ahead of hits found
// only by ignoring case ("Alpha Two" for "a"). When there is an exact hit, as in "alp", the loose
// ones are left out. Empty text lists names only.
INSTANTIATE_TEST_SUITE_P(
    Texts, TorrentCompletionTest,
    ::testing::Values(TorrentCase{"OneExactName", "be", {"beta\\ ab"}},
                      TorrentCase{"OneExactId", "ddd", {CMDLINE_ID_D}},
                      TorrentCase{"ATrailingBackslashIsDropped", "be\\", {"beta\\ ab"}},
                      TorrentCase{"EscapedBlanksMatchBlanks", "Alpha\\ T", {"Alpha\\ Two"}},
                      TorrentCase{"OneExactWinsOverLooseHits", "alp", {"alpha"}},
                      TorrentCase{"LooseHitsIgnoreCase",
                                  "ALP",
                                  {"{!info!}alp{!input!}ha ({!cyan!}" + CMDLINE_ID_A + "{!input!})",
                                   "{!info!}Alp{!input!}ha\\ Two ({!cyan!}" + CMDLINE_ID_D + "{!input!})"}},
                      TorrentCase{"ExactBeforeLoose",
                                  "a",
                                  {"{!info!}a{!input!}" + CMDLINE_ID_A.substr(1) + " - \"alpha\"",
                                   "{!info!}a{!input!}lpha ({!cyan!}" + CMDLINE_ID_A + "{!input!})",
                                   "{!info!}a{!input!}" + CMDLINE_ID_B.substr(1) + " - \"beta ab\"",
                                   "{!info!}a{!input!}" + CMDLINE_ID_C.substr(1) + " - \"ab gamma\"",
                                   "{!info!}a{!input!}b\\ gamma ({!cyan!}" + CMDLINE_ID_C + "{!input!})",
                                   "{!info!}A{!input!}lpha\\ Two ({!cyan!}" + CMDLINE_ID_D + "{!input!})"}},
                      TorrentCase{"EmptyTextListsNamesOnly",
                                  "",
                                  {"{!info!}{!input!}alpha ({!cyan!}" + CMDLINE_ID_A + "{!input!})",
                                   "{!info!}{!input!}beta\\ ab ({!cyan!}" + CMDLINE_ID_B + "{!input!})",
                                   "{!info!}{!input!}ab\\ gamma ({!cyan!}" + CMDLINE_ID_C + "{!input!})",
                                   "{!info!}{!input!}Alpha\\ Two ({!cyan!}" + CMDLINE_ID_D + "{!input!})"}},
                      TorrentCase{"NoHit", "zz", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CmdLineTest, TorrentNamesAreEscapedForTheMarkup)
{
    // The first name holds a colour tag that must come through as literal text.
    torrents = {{CMDLINE_ID_A, "x{!red!}y"}, {CMDLINE_ID_B, "x2"}};
    load_torrents();
    start();
    const Lines found = cmdline->tab_complete_torrent("x");
    ASSERT_EQ(found.size(), 2u);
    // plain_text shows the tag as characters of the name, so the name was escaped rather than read
    // as markup.
    EXPECT_EQ(plain_text(found[0]), "x{!red!}y (" + CMDLINE_ID_A + ")");
    // "x{" matches only the first torrent, so the input receives its raw name.
    press("torrents x{\t");
    EXPECT_EQ(cmdline->input(), "torrents x{!red!}y ");
}

// The typed word, the candidates, and the line complete_line must return.
struct CompleteLineCase {
    const char* name;
    std::string word;
    Lines candidates;
    std::string result;
};

class CompleteLineTest : public ::testing::TestWithParam<CompleteLineCase> {};

TEST_P(CompleteLineTest, GivesTheCommonPrefixOfTheCandidates)
{
    EXPECT_EQ(complete_line(GetParam().word, GetParam().candidates), GetParam().result);
}

// The prefix is compared without regard to case but keeps the spelling of the first candidate
// ("Abc", "aBd" give "Ab"). Markup is stripped, blanks are escaped again, and with no candidates
// the word comes back as it was.
INSTANTIATE_TEST_SUITE_P(
    Words, CompleteLineTest,
    ::testing::Values(CompleteLineCase{"NoCandidates", "ab", {}, "ab"},
                      CompleteLineCase{"SharedPrefix", "a", {"abc", "abd"}, "ab"},
                      CompleteLineCase{"CaseIgnoredFirstKept", "", {"Abc", "aBd"}, "Ab"},
                      CompleteLineCase{"BlanksEscapedAgain", "my", {"my\\ file1", "my\\ file2"}, "my\\ file"},
                      CompleteLineCase{"MarkupRemoved", "/", {"{!cyan!}/tmp/x/", "{!cyan!}/tmp/y/"}, "/tmp/"},
                      CompleteLineCase{"NothingShared", "", {"abc", "xyz"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// third_lists_all sets the option of the same name, tabs are the presses after "probe ", and
// written and input_after are the lines and input that must result.
struct ListingCase {
    const char* name;
    bool third_lists_all;
    std::string tabs;
    Lines written;
    std::string input_after;
};

class ListingTest : public CmdLineTest, public ::testing::WithParamInterface<ListingCase> {};

// Five candidates, two per press; the first press completes "m".
TEST_P(ListingTest, LaterPressesListThePagesOfCandidates)
{
    set_cmdline_option("torrents_per_tab_press", 2);
    set_cmdline_option("third_tab_lists_all", GetParam().third_lists_all);
    start();
    probe_->completer = [](const std::string&) { return Lines{"m\\ 1", "m2", "m3", "m4", "m5"}; };
    press("probe " + GetParam().tabs);
    EXPECT_EQ(cmdline->lines(), GetParam().written);
    EXPECT_EQ(cmdline->input(), GetParam().input_after);
}

// The second press writes a blank line, the header and the first page of two.
const Lines SECOND_PRESS = {" ", "{!green!}Autocompletion matches:", "m 1", "m2"};

Lines concat(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// With five candidates and two per page there are three pages. The count before each page is what
// remains: 3, then 1. A fifth press after the last page writes nothing more. With
// third_tab_lists_all, the third press lists the remaining three at once.
INSTANTIATE_TEST_SUITE_P(
    Presses, ListingTest,
    ::testing::Values(ListingCase{"FirstPressCompletes", false, "\t", {}, "probe m"},
                      ListingCase{"PageByPage", false, "\t\t\t\t",
                                  concat(SECOND_PRESS, {"{!error!}And 3 more (1/3). Press <tab> to view more", "m3",
                                                        "m4", "{!error!}And 1 more (2/3). Press <tab> to view more",
                                                        "m5", "{!green!}Finished listing 5 torrents (3/3)"}),
                                  "probe m"},
                      ListingCase{"StartsOverAfterTheLastPage", false, "\t\t\t\t\t",
                                  concat(SECOND_PRESS, {"{!error!}And 3 more (1/3). Press <tab> to view more", "m3",
                                                        "m4", "{!error!}And 1 more (2/3). Press <tab> to view more",
                                                        "m5", "{!green!}Finished listing 5 torrents (3/3)"}),
                                  "probe m"},
                      ListingCase{
                          "ThirdPressListsAll", true, "\t\t\t",
                          concat(SECOND_PRESS, {"{!error!}And 3 more. Press <tab> to list them", "m3", "m4", "m5"}),
                          "probe m"}),
    [](const auto& info) { return std::string(info.param.name); });

class PathCompletionTest : public CmdLineTest {
protected:
    // Builds two folders (one with a blank in its name), three visible files and a hidden one, and
    // dates all but the hidden file a whole number of hours in the past so the date order is
    // fixed. start() runs only once the files exist.
    void SetUp() override
    {
        CmdLineTest::SetUp();
        fs::create_directories(root / "sub dir");
        fs::create_directories(root / "sub2");
        for (const char* name : {"a.torrent", "b.txt", ".hidden", "c.torrent"}) write_file(root / name, "x");
        const auto now = fs::file_time_type::clock::now();
        // Newest first by date: sub2, c.torrent, sub dir, b.txt, a.torrent.
        const std::pair<const char*, int> ages[] = {
            {"sub2", 1}, {"c.torrent", 2}, {"sub dir", 3}, {"b.txt", 4}, {"a.torrent", 5}};
        for (const auto& [name, age] : ages) fs::last_write_time(root / name, now - std::chrono::hours(age));
        start();
    }

    std::string dir(const std::string& name) const
    {
        // Expected folder candidate: the full path with a trailing "/", blanks escaped, coloured
        // cyan.
        std::string path = (root / name).string() + "/";
        std::string escaped;
        for (char c : path) escaped += c == ' ' ? std::string("\\ ") : std::string(1, c);
        return "{!cyan!}" + escaped;
    }
    // Expected file candidate: the plain full path, with no markup.
    std::string file(const std::string& name) const { return (root / name).string(); }

    test::TempDir temp;
    fs::path root = temp.path() / "files";
};

// Sorts both sides where the test does not care about candidate order.
Lines sorted(Lines lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(PathCompletionTest, AFolderListsItsVisibleEntriesWithTheExtension)
{
    // Filtering by ".torrent" drops b.txt, but both folders stay, and .hidden is not listed.
    // Without a filter the trailing "/" lists 5 entries, the two folders and three visible files.
    EXPECT_EQ(sorted(cmdline->tab_complete_path(root.string(), "file", ".torrent")),
              sorted({dir("sub dir"), dir("sub2"), file("a.torrent"), file("c.torrent")}));
    EXPECT_EQ(sorted(cmdline->tab_complete_path(root.string() + "/")).size(), 5u);
}

TEST_F(PathCompletionTest, APartialNameListsTheMatchingEntriesOfItsFolder)
{
    const std::string base = root.string() + "/";
    // A partial name lists the matching entries of its folder. A name typed with an escaped blank
    // matches the folder with the blank, a complete name is still listed, and ".h" reaches the
    // hidden file. A missing folder gives nothing.
    EXPECT_EQ(sorted(cmdline->tab_complete_path(base + "su")), sorted({dir("sub dir"), dir("sub2")}));
    EXPECT_EQ(cmdline->tab_complete_path(base + "sub\\ d"), Lines{dir("sub dir")});
    EXPECT_EQ(cmdline->tab_complete_path(base + "a"), Lines{file("a.torrent")});
    EXPECT_EQ(cmdline->tab_complete_path(base + "a.torrent"), Lines{file("a.torrent")});
    EXPECT_EQ(cmdline->tab_complete_path(base + ".h"), Lines{file(".hidden")});
    EXPECT_EQ(cmdline->tab_complete_path(base + "none/x"), Lines{});
}

TEST_F(PathCompletionTest, ATildeStandsForTheHomeFolder)
{
    // HOME points at the scratch folder only during the call and is set back before the check.
    const char* saved = std::getenv("HOME");
    const std::string home = saved ? saved : "";
    ::setenv("HOME", root.c_str(), 1);
    const Lines found = cmdline->tab_complete_path("~/b");
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(found, Lines{file("b.txt")});
}

// The sort name and folder placement passed to tab_complete_path, with the entry order expected.
struct SortCase {
    const char* name;
    std::string sort;
    DirsFirst dirs_first;
    std::vector<std::string> order;  // entry names, a trailing "/" for folders
};

class PathSortTest : public PathCompletionTest, public ::testing::WithParamInterface<SortCase> {};

TEST_P(PathSortTest, DateSortAndFolderPlacement)
{
    // A trailing "/" in order marks a folder, which is turned into a dir() candidate.
    Lines expected;
    for (const auto& name : GetParam().order)
        expected.push_back(name.ends_with('/') ? dir(name.substr(0, name.size() - 1)) : file(name));
    EXPECT_EQ(cmdline->tab_complete_path(root.string(), "file", "", GetParam().sort, GetParam().dirs_first), expected);
}

// Ages in hours are sub2 1, c.torrent 2, sub dir 3, b.txt 4, a.torrent 5. Newest comes first, and
// folder placement moves folders ahead of or behind the files without changing the date order
// within each group.
INSTANTIATE_TEST_SUITE_P(Orders, PathSortTest,
                         ::testing::Values(SortCase{"DateOnly",
                                                    "date",
                                                    DirsFirst::UNSORTED,
                                                    {"sub2/", "c.torrent", "sub dir/", "b.txt", "a.torrent"}},
                                           SortCase{"DateFoldersFirst",
                                                    "date",
                                                    DirsFirst::FOLDERS_FIRST,
                                                    {"sub2/", "sub dir/", "c.torrent", "b.txt", "a.torrent"}},
                                           SortCase{"DateFilesFirst",
                                                    "date",
                                                    DirsFirst::FILES_FIRST,
                                                    {"c.torrent", "b.txt", "a.torrent", "sub2/", "sub dir/"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathCompletionTest, AFolderThatCannotBeListedIsReported)
{
    // The superuser can list a folder that has no permissions, so the test is skipped for it.
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser lists every folder";
    fs::create_directory(root / "locked");
    fs::permissions(root / "locked", fs::perms::none);
    EXPECT_EQ(cmdline->tab_complete_path((root / "locked").string()), Lines{});
    // Access is given back before the error line is checked. That line is the last one written:
    // "Permission denied" followed by the path.
    fs::permissions(root / "locked", fs::perms::owner_all);
    EXPECT_EQ(cmdline->lines().back(), "{!error!}Permission denied: {!info!}" + (root / "locked").string());
}

TEST_F(PathCompletionTest, TabCompletesAPathThroughTheCommand)
{
    press("paths " + root.string() + "/sub\\ d\t");
    EXPECT_EQ(cmdline->input(), "paths " + root.string() + "/sub\\ dir/");
    // Two more presses leave the input unchanged.
    press("\t\t");
    EXPECT_EQ(cmdline->input(), "paths " + root.string() + "/sub\\ dir/");
}

}  // namespace
}  // namespace ostrel::console
