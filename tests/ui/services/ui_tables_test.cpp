/*
 * Checks the shared interface tables. These are the two-way mapping between file priority numbers
 * and words, the torrent data fields with the status keys each one needs, the country table, and
 * how display texts go through the installed translation. The TranslatedTables fixture compiles a
 * small German catalogue with msgfmt into a temporary folder, selects it through LANGUAGE and
 * installs it. It restores the mock translation afterwards, so only its own tests see German text.
 */
#include "ostrel/ui/services/ui_tables.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ostrel/log/i18n.hpp"
#include "ostrel/ui/services/countries.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::ui {
namespace {

namespace fs = std::filesystem;

// The mapping is not symmetric. Several numbers share a word (1 to 3 are Low, 5 to 7 are High),
// but each word sends one number. For example, 3 shows as Low, while choosing Low sends 1.
TEST(FilePriority, NumbersGiveWordsAndWordsGiveTheNumberTheySend)
{
    const std::vector<std::pair<std::int64_t, std::string_view>> words{
        {0, "Skip"}, {1, "Low"}, {2, "Low"}, {3, "Low"}, {4, "Normal"}, {5, "High"}, {6, "High"}, {7, "High"}};
    for (const auto& [number, word] : words) EXPECT_EQ(file_priority_word(number), word) << number;
    const std::vector<std::pair<std::string_view, int>> numbers{{"Skip", 0}, {"Low", 1}, {"Normal", 4}, {"High", 7}};
    for (const auto& [word, number] : numbers) EXPECT_EQ(file_priority_number(word), number) << word;

    // Only 0 to 7 have a word, and word lookup is case-sensitive and knows just the four words, so
    // "low" and "Medium" both give nullopt.
    EXPECT_EQ(file_priority_word(-1), std::nullopt);
    EXPECT_EQ(file_priority_word(8), std::nullopt);
    EXPECT_EQ(file_priority_number("low"), std::nullopt);
    EXPECT_EQ(file_priority_number("Medium"), std::nullopt);
}

// Every field key must be unique, and every field must name one or two non-empty status keys.
TEST(TorrentDataField, EachColumnOnceWithTheStatusKeysItNeeds)
{
    std::set<std::string_view> keys;
    for (const auto& field : TORRENT_DATA_FIELD) {
        EXPECT_TRUE(keys.insert(field.key).second) << "twice: " << field.key;
        const auto needs = field.status_keys();
        EXPECT_TRUE(needs.size() == 1 || needs.size() == 2) << field.key;
        for (const auto& key : needs) EXPECT_FALSE(key.empty()) << field.key;
    }
    // The expected vectors are in a fixed order, so the order in which a field lists its status
    // keys is checked too; name needs state as well as name.
    EXPECT_EQ(find_torrent_data_field("pieces")->status_keys(),
              (std::vector<std::string>{"num_pieces", "piece_length"}));
    EXPECT_EQ(find_torrent_data_field("size")->status_keys(), std::vector<std::string>{"total_wanted"});
    EXPECT_EQ(find_torrent_data_field("name")->status_keys(), (std::vector<std::string>{"state", "name"}));
    // An unknown key gives nullptr rather than throwing, so a caller must check the result before
    // calling through it.
    EXPECT_EQ(find_torrent_data_field("missing"), nullptr);
}

// Every code must appear once and be two characters long, and every name must be non-empty.
TEST(Countries, GeoIpCodesOnceEachWithAnAndWithoutTheLaterCodes)
{
    std::set<std::string_view> codes;
    for (const auto& country : COUNTRIES) {
        EXPECT_TRUE(codes.insert(country.code).second) << "twice: " << country.code;
        EXPECT_EQ(country.code.size(), 2u);
        EXPECT_FALSE(country.name.empty()) << country.code;
        // No accents: the names are plain ASCII.
        for (const unsigned char c : country.name) EXPECT_LT(c, 0x80) << country.code;
    }
    // The table keeps the older code AN and none of the later codes BQ, CW, SX and SS. Its first
    // entry is AF and its last is ZW.
    EXPECT_TRUE(codes.contains("AN"));
    for (const auto* later : {"BQ", "CW", "SX", "SS"}) EXPECT_FALSE(codes.contains(later)) << later;
    EXPECT_EQ(COUNTRIES.front().code, "AF");
    EXPECT_EQ(COUNTRIES.back().code, "ZW");
}

// A minimal gettext catalogue. The entry with the empty msgid is the header that declares UTF-8;
// each other msgid is an English table text and its msgstr is the German display text.
constexpr const char* GERMAN_PO = R"po(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "Germany"
msgstr "Deutschland"

msgid "Cote d'Ivoire"
msgstr "Elfenbeinkueste"

msgid "#"
msgstr "Nr."

msgid "Name"
msgstr "Bezeichnung"

msgid "Paused"
msgstr "Angehalten"

msgid "Announce OK"
msgstr "Meldung OK"
)po";

// The tables hold English; what a display shows comes through the
// translation installed when it asks.
class TranslatedTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        // All four locale variables are cleared first, since any of them could otherwise decide
        // the language; after that, LANGUAGE alone selects de.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env_.set(name, std::nullopt);
        env_.set("LANGUAGE", "de");
        const fs::path catalogue = catalogues_ / "de" / "LC_MESSAGES";
        fs::create_directories(catalogue);
        std::ofstream(catalogue / "ostrel.po") << GERMAN_PO;
        // msgfmt turns the .po text into the .mo file that the loader reads. The assertion stops
        // the test if the tool is missing or fails, and shows its output.
        const auto made =
            test::run_command({"msgfmt", "-o", (catalogue / "ostrel.mo").string(), (catalogue / "ostrel.po").string()});
        ASSERT_EQ(made.status, 0) << "msgfmt (Debian package gettext): " << made.output;
        setup_translation(catalogues_.path());
    }
    // Going back to the mock translation keeps the German catalogue from reaching later tests.
    void TearDown() override { setup_mock_translation(); }

    // The temporary folder holds the catalogue, and ScopedEnv puts the locale variables back when
    // the fixture is destroyed.
    test::TempDir catalogues_;
    test::ScopedEnv env_;
};

TEST_F(TranslatedTables, DisplayTextsAreTranslatedButTheQueueColumnTitle)
{
    EXPECT_EQ(find_torrent_data_field("name")->display_title(), "Bezeichnung");
    // The catalogue does translate "#", yet the queue column title stays "#", so that title never
    // goes through the translation.
    EXPECT_EQ(find_torrent_data_field("queue")->display_title(), "#");
    EXPECT_EQ(translated_text(STATE_TRANSLATION, "Paused"), "Angehalten");
    // Seeding has no entry in the catalogue, so it comes back in English.
    EXPECT_EQ(translated_text(STATE_TRANSLATION, "Seeding"), "Seeding");

    // Country names are translated once, when the table is first used.
    EXPECT_EQ(country_name("DE"), "Deutschland");
    EXPECT_EQ(country_name("CI"), "Elfenbeinkueste");
    // GB has no catalogue entry and stays English. SS is not in the table, and the lookup matches
    // codes exactly, so lowercase "de" finds nothing.
    EXPECT_EQ(country_name("GB"), "United Kingdom");
    EXPECT_EQ(country_name("SS"), std::nullopt);
    EXPECT_EQ(country_name("de"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::ui
