// Tracker lists typed as text into the add-torrent, create-torrent and
// edit-trackers dialogs.
#include "ostrel/ui/services/tracker_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::ui {
namespace {

TEST(TrackerText, ReadsTiersUrlsAndSkipsTheRest)
{
    struct Case {
        const char* name;
        std::string text;
        TrackerTiers expected;
    };
    const std::vector<Case> cases{
        {"a blank line ends the tier",
         "http://a/1\nhttp://b/2\n\nhttp://c/3",
         {{"http://a/1", 0}, {"http://b/2", 0}, {"http://c/3", 1}}},
        {"each blank line counts", "http://a/1\n\n\nudp://b:80", {{"http://a/1", 0}, {"udp://b:80", 2}}},
        {"a repeat keeps its first tier",
         "http://a/1\n\nhttp://a/1\nhttp://b/2",
         {{"http://a/1", 0}, {"http://b/2", 1}}},
        {"backslashes are slashes", "http:\\\\t.org\\announce", {{"http://t.org/announce", 0}}},
        {"a non-URL line neither counts nor ends the tier",
         "http://a/1\nnot a url\nmagnet:?xt=x\nhttp://b/2",
         {{"http://a/1", 0}, {"http://b/2", 0}}},
        {"blanks around the whole text are dropped",
         "\n\n  http://a/1\nhttp://b/2 \n\n",
         {{"http://a/1", 0}, {"http://b/2", 0}}},
        {"blanks around a line are dropped, a blank line ends the tier",
         "http://a/1 \n \t \n\thttp://b/2\nhttp://c/3",
         {{"http://a/1", 0}, {"http://b/2", 1}, {"http://c/3", 1}}},
        {"line ends of pasted text", "http://a/1\r\n\r\nhttp://b/2\r\n", {{"http://a/1", 0}, {"http://b/2", 1}}},
        {"empty", "", {}},
        {"blanks only", " \n\n\t", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(trackers_tiers_from_text(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace ostrel::ui
