// A torrent's options from core.conf and what an add gave, and option maps
// held in common: torrents with the same options share one map, and a
// change by one never shows in another.
#include "ostrel/core/torrent_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/files/config.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

Map defaults()
{
    return Map{{"max_connections", 50}, {"stop_ratio", 2.0}, {"file_priorities", List{4, 4}}, {"owner", "alice"}};
}

// Every option key in the order of TORRENT_OPTION_KEYS, each from `given`
// when it holds the key, else from `fallback`.
Map in_table_order(const Map& given, const Map& fallback)
{
    Map out;
    for (const auto& option : TORRENT_OPTION_KEYS) {
        const Value* value = given.find(Value(option.key));
        out.set(Value(option.key), value ? *value : fallback.at(Value(option.key)));
    }
    return out;
}

std::vector<Value> keys_of(const Map& map)
{
    std::vector<Value> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

// The core.conf defaults, with the option keys an add gave over them, in
// the table's order whatever order they came in: also when every key was
// given, which takes nothing from core.conf.
TEST(TorrentOptionsTest, GivenOptionsReplaceTheDefaultsInTheTableOrder)
{
    test::TempDir dir;
    const Config config("core.conf",
                        Map{{"download_location", "/from/conf"},
                            {"max_connections_per_torrent", 7},
                            {"stop_seed_ratio", 1.5},
                            {"add_paused", true}},
                        dir.path());
    // What TorrentOptions(config) alone must give: core.conf's values, none
    // for its missing keys, and the fixed first values.
    Map from_conf;
    for (const auto& option : TORRENT_OPTION_KEYS) from_conf.set(Value(option.key), Value());
    for (const auto& [key, value] : Map{{"download_location", "/from/conf"},
                                        {"max_connections", 7},
                                        {"stop_ratio", 1.5},
                                        {"add_paused", true},
                                        {"file_priorities", List{}},
                                        {"mapped_files", Map{}},
                                        {"name", ""},
                                        {"owner", ""},
                                        {"seed_mode", false}})
        from_conf.set(key, value);
    EXPECT_EQ(keys_of(TorrentOptions(config)), keys_of(from_conf));
    EXPECT_EQ(TorrentOptions(config), from_conf);

    Map every;
    for (const auto& option : TORRENT_OPTION_KEYS) every.set(Value(option.key), Value(std::string(option.key)));
    Map every_reversed;
    for (auto option = TORRENT_OPTION_KEYS.rbegin(); option != TORRENT_OPTION_KEYS.rend(); ++option)
        every_reversed.set(Value(option->key), Value(std::string(option->key)));
    Map every_and_more = every;
    every_and_more.set("not_an_option", 1);
    Map every_but_one = every;
    every_but_one.erase("download_location");
    // What a saved torrent's record holds: no option with a fixed first
    // value but its file priorities, name and owner.
    Map every_from_conf;
    for (const auto& option : TORRENT_OPTION_KEYS)
        if (!option.conf_key.empty() || option.key == "name" || option.key == "owner")
            every_from_conf.set(Value(option.key), Value(std::string(option.key)));

    struct Case {
        std::string what;
        Map given;
        Map expected;
        // Whether core.conf has no part in it (options_without_conf).
        bool without_conf = false;
    };
    const std::vector<Case> cases{
        {"nothing given", Map{}, from_conf},
        {"some given, and a key that is no option", Map{{"name", "mine"}, {"not_an_option", 1}, {"max_connections", 3}},
         in_table_order(Map{{"name", "mine"}, {"max_connections", 3}}, from_conf)},
        {"every key, in the table's order", every, every, true},
        {"every key, in reverse", every_reversed, every, true},
        {"every key and one more", every_and_more, every, true},
        {"every key but one", every_but_one, in_table_order(every_but_one, from_conf)},
        {"every key read from core.conf", every_from_conf, in_table_order(every_from_conf, from_conf), true},
    };
    for (const Case& c : cases) {
        const TorrentOptions options(config, c.given);
        EXPECT_EQ(keys_of(options), keys_of(c.expected)) << c.what;
        EXPECT_EQ(options, c.expected) << c.what;
        // The same from a map given up, which is taken as it is when in order.
        const Map taken = torrent_options_from(config, Map(c.given));
        EXPECT_EQ(keys_of(taken), keys_of(c.expected)) << c.what;
        EXPECT_EQ(taken, c.expected) << c.what;
        const std::optional<Map> without_conf = options_without_conf(c.given);
        EXPECT_EQ(without_conf.has_value(), c.without_conf) << c.what;
        if (without_conf) {
            EXPECT_EQ(keys_of(*without_conf), keys_of(c.expected)) << c.what;
            EXPECT_EQ(*without_conf, c.expected) << c.what;
        }
        // The same shared, one map for torrents made alike.
        const SharedOptions shared = shared_torrent_options(config, c.given);
        EXPECT_EQ(keys_of(shared.map()), keys_of(c.expected)) << c.what;
        EXPECT_EQ(shared.map(), c.expected) << c.what;
        EXPECT_EQ(&shared_torrent_options(config, c.given).map(), &shared.map()) << c.what;
    }
}

// What the check of an add sees: each given option with its default, in
// the order given; a key that is no option, or no text, is never seen. A
// refused value stops the map being made.
std::vector<std::tuple<std::string, Value, Value>> checked;

void record_check(std::string_view key, const Value& value, const Value& default_value)
{
    checked.emplace_back(std::string(key), value, default_value);
    if (value == Value("refused")) throw std::invalid_argument(std::string(key));
}

TEST(TorrentOptionsTest, EachGivenOptionIsCheckedBesideItsDefaultInTheOrderGiven)
{
    test::TempDir dir;
    // This core.conf lacks max_upload_slots_per_torrent: its default is none.
    const Config config("core.conf", Map{{"download_location", "/from/conf"}, {"max_connections_per_torrent", 7}},
                        dir.path());
    using Seen = std::tuple<std::string, Value, Value>;
    // Every option in the table's order, its seed mode refused, and the
    // checks that sees up to that.
    Map every_refused;
    std::vector<Seen> every_seen;
    for (const auto& option : TORRENT_OPTION_KEYS) {
        const Value value = option.key == "seed_mode" ? Value("refused") : Value(1);
        every_refused.set(Value(option.key), value);
        if (every_seen.empty() || std::get<1>(every_seen.back()) != Value("refused"))
            every_seen.emplace_back(std::string(option.key), value,
                                    option.key == "download_location" ? Value("/from/conf")
                                    : option.key == "max_connections" ? Value(7)
                                    : option.key == "file_priorities" ? Value(List{})
                                    : option.key == "mapped_files"    ? Value(Map{})
                                    : option.key == "name"            ? Value("")
                                    : option.key == "owner"           ? Value("")
                                    : option.key == "seed_mode"       ? Value(false)
                                                                      : Value());
    }
    struct Case {
        std::string what;
        Map given;
        std::vector<Seen> seen;
        bool refused = false;
    };
    const std::vector<Case> cases{
        {"nothing given", Map{}, {}},
        {"options from core.conf, a fixed one and one missing from core.conf",
         Map{{"owner", "bob"},
             {"not_an_option", 1},
             {"max_connections", 3},
             {7, "a number key"},
             {"max_upload_slots", 4},
             {"download_location", "/given"}},
         {Seen{"owner", "bob", ""}, Seen{"max_connections", 3, 7}, Seen{"max_upload_slots", 4, Value()},
          Seen{"download_location", "/given", "/from/conf"}}},
        {"a refused value ends the checks",
         Map{{"name", "x"}, {"seed_mode", "refused"}, {"owner", "bob"}},
         {Seen{"name", "x", ""}, Seen{"seed_mode", "refused", false}},
         true},
        {"every option in the table's order, one refused", every_refused, every_seen, true},
    };
    for (const Case& c : cases) {
        // A map given up sees the same checks, taken as it is or not.
        for (const bool given_up : {false, true}) {
            checked.clear();
            const auto make = [&] {
                return given_up ? torrent_options_from(config, Map(c.given), record_check)
                                : torrent_options_from(config, c.given, record_check);
            };
            if (c.refused) {
                EXPECT_THROW(make(), std::invalid_argument) << c.what;
            } else {
                const Map options = make();
                // The checks change nothing of what is made.
                EXPECT_EQ(options, TorrentOptions(config, c.given)) << c.what;
                EXPECT_EQ(keys_of(options), keys_of(TorrentOptions(config, c.given))) << c.what;
            }
            EXPECT_EQ(checked, c.seen) << c.what << (given_up ? ", given up" : "");
        }
    }
}

TEST(SharedOptionsTest, EqualOptionsShareOneMapUntilOneChanges)
{
    SharedOptions first(defaults());
    SharedOptions second(defaults());
    EXPECT_EQ(&first.map(), &second.map());

    second.set("max_connections", 80);
    EXPECT_NE(&first.map(), &second.map());
    EXPECT_EQ(first["max_connections"], Value(50));
    EXPECT_EQ(second["max_connections"], Value(80));
}

TEST(SharedOptionsTest, ValuesOfOtherKindsOrOrderAreOtherOptions)
{
    const SharedOptions base(defaults());
    struct Case {
        std::string what;
        Map options;
    };
    const std::vector<Case> cases{
        {"an int for a float",
         Map{{"max_connections", 50}, {"stop_ratio", 2}, {"file_priorities", List{4, 4}}, {"owner", "alice"}}},
        {"a float in a list",
         Map{{"max_connections", 50}, {"stop_ratio", 2.0}, {"file_priorities", List{4, 4.0}}, {"owner", "alice"}}},
        {"another order",
         Map{{"stop_ratio", 2.0}, {"max_connections", 50}, {"file_priorities", List{4, 4}}, {"owner", "alice"}}},
    };
    for (const Case& c : cases) {
        const SharedOptions other(c.options);
        EXPECT_NE(&base.map(), &other.map()) << c.what;
        EXPECT_EQ(other.map().begin()->first, c.options.begin()->first) << c.what;
    }
    // Setting an equal value of another kind stores that kind.
    SharedOptions changed(defaults());
    changed.set("stop_ratio", 2);
    EXPECT_TRUE(changed["stop_ratio"].is_int());
    EXPECT_TRUE(base["stop_ratio"].is_float());
}

TEST(SharedOptionsTest, AMapHeldByOneTorrentChangesInPlace)
{
    SharedOptions only(Map{{"owner", "nobody else has this"}, {"max_connections", 7}});
    const Map& before = only.map();
    const Value& owner = only["owner"];
    only.set("max_connections", 8);
    EXPECT_EQ(&only.map(), &before);
    EXPECT_EQ(owner, Value("nobody else has this"));
    EXPECT_EQ(only["max_connections"], Value(8));
    only.set("name", "appended");
    EXPECT_EQ(&only.map(), &before);
    EXPECT_EQ(only["name"], Value("appended"));
    EXPECT_TRUE(only["missing"].is_none());

    // A map held stays as it was; the change goes to another map.
    const std::shared_ptr<const Map> held = only.hold();
    only.set("max_connections", 9);
    EXPECT_NE(&only.map(), held.get());
    EXPECT_EQ(option_of(*held, "max_connections"), Value(8));
    EXPECT_EQ(only["max_connections"], Value(9));
    only.set("max_connections", 8);

    // A map it changed in place is found again by equal options.
    const SharedOptions joined(Map{{"owner", "nobody else has this"}, {"max_connections", 8}, {"name", "appended"}});
    EXPECT_EQ(&joined.map(), &only.map());
}

}  // namespace
}  // namespace ostrel::core
