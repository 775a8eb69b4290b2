// The saved record <-> torrent options table: a record comes back through
// its options, and options of looser kinds (as core.conf and the RPC hold
// them) reach the record converted or not at all.
#include "ostrel/core/torrent_state_options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/torrent_options.hpp"

namespace ostrel::core {
namespace {

// What a record keeps apart from its options: the torrent manager fills it
// from the torrent and the engine.
TorrentState without_options(const TorrentState& record)
{
    // Only the fields the options table does not carry are copied. Every other field keeps its
    // default until take_options writes it, so a row missing from the table shows up as a
    // difference when the whole record is compared.
    TorrentState out;
    out.torrent_id = record.torrent_id;
    out.filename = record.filename;
    out.trackers = record.trackers;
    out.storage_mode = record.storage_mode;
    out.paused = record.paused;
    out.queue = record.queue;
    out.is_finished = record.is_finished;
    out.magnet = record.magnet;
    return out;
}

// Every field differs from a default TorrentState: storage_mode is not "sparse", the limits are
// not -1, queue is set, and auto_managed is false. A round trip that dropped or mixed up any field
// therefore compares unequal.
TorrentState every_field_changed()
{
    TorrentState s;
    s.torrent_id = std::string(40, 'a');
    s.filename = "x.torrent";
    s.trackers = List{Map{{"url", "http://127.0.0.1:1/announce"}, {"tier", 0}}};
    s.storage_mode = "allocate";
    s.paused = true;
    s.save_path = "/data/in";
    s.max_connections = 30;
    s.max_upload_slots = 4;
    s.max_upload_speed = 12.5;
    s.max_download_speed = 0.25;
    s.prioritize_first_last = true;
    s.sequential_download = true;
    s.file_priorities = {0, 1, 7};
    s.queue = 3;
    s.auto_managed = false;
    s.is_finished = true;
    s.stop_ratio = 1.5;
    s.stop_at_ratio = true;
    s.remove_at_ratio = true;
    s.move_completed = true;
    s.move_completed_path = "/data/done";
    s.magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
    s.owner = "alice";
    s.shared = true;
    s.super_seeding = true;
    s.name = "Shown";
    return s;
}

// Each record goes to options and back. The defaults case and the changed case make sure that a
// value equal to its default cannot hide a missing row.
TEST(TorrentStateOptions, ARecordComesBackThroughItsOptions)
{
    struct Case {
        const char* what;
        TorrentState record;
        Map engine_options;
    };
    const std::vector<Case> cases{
        {"defaults", TorrentState{}, Map{{"pre_allocate_storage", false}, {"add_paused", false}}},
        {"every field changed", every_field_changed(), Map{{"pre_allocate_storage", true}, {"add_paused", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every key must be a string that is_torrent_option accepts, and the number of distinct
        // keys must equal the number of table rows, so no option is missing or written twice.
        const Map options = options_of(c.record);
        std::set<std::string> keys;
        for (const auto& [key, value] : options) {
            ASSERT_TRUE(key.is_string());
            EXPECT_TRUE(is_torrent_option(key.as_string())) << key.as_string();
            keys.insert(key.as_string());
        }
        EXPECT_EQ(keys.size(), TORRENT_STATE_OPTIONS.size()) << "one option per row";
        // The storage mode and the pause go into the add options, but the
        // record takes them from the engine.
        for (const auto& [key, value] : c.engine_options) EXPECT_EQ(options.at(key), value) << key.as_string();

        // The record is rebuilt from its non-option fields plus what take_options reads from the
        // options, and it must equal the original record.
        TorrentState back = without_options(c.record);
        take_options(back, options);
        EXPECT_EQ(back, c.record);
    }
}

// Each case starts from a default record and applies a single option. The expected record is the
// default with only the change the case names, so an option that is refused must leave every field
// at its default.
TEST(TorrentStateOptions, LooserKindsAreConvertedAndOthersLeaveTheField)
{
    struct Case {
        const char* option;
        Value value;
        std::function<void(TorrentState&)> expected;
    };
    // A fraction is cut to its whole part, so 30.9 gives 30 connections. An int becomes a float,
    // and 1 and 0 become booleans. In the list, 7.0 becomes 7 and the non-number entry comes out
    // as 4. A string where a number or boolean belongs, or a number where text belongs, is
    // dropped. pre_allocate_storage and add_paused never reach the record.
    const std::vector<Case> cases{
        {"max_connections", 30.9, [](TorrentState& s) { s.max_connections = 30; }},
        {"max_upload_speed", 5, [](TorrentState& s) { s.max_upload_speed = 5.0; }},
        {"shared", 1, [](TorrentState& s) { s.shared = true; }},
        {"auto_managed", 0, [](TorrentState& s) { s.auto_managed = false; }},
        {"file_priorities", List{1, "x", 7.0},
         [](TorrentState& s) {
             s.file_priorities = {1, 4, 7};
         }},
        {"download_location", "/d", [](TorrentState& s) { s.save_path = "/d"; }},
        {"name", 5, [](TorrentState&) {}},
        {"stop_ratio", "3", [](TorrentState&) {}},
        {"sequential_download", "yes", [](TorrentState&) {}},
        {"file_priorities", "all", [](TorrentState&) {}},
        {"pre_allocate_storage", true, [](TorrentState&) {}},
        {"add_paused", true, [](TorrentState&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " = " + c.value.repr());
        TorrentState record;
        take_options(record, Map{{c.option, c.value}});
        TorrentState expected;
        c.expected(expected);
        EXPECT_EQ(record, expected);
    }
}

}  // namespace
}  // namespace ostrel::core
