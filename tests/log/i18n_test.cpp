/*
 * Tests the translation layer against catalogues compiled by the external msgfmt tool into
 * temporary folders. The languages table, the plural-expression parser and the catalogue reader
 * are checked directly. The Translations fixture clears the language variables and then runs
 * setup_translation or set_language against an installed folder. It checks what _, ngettext and _n
 * return, what gets logged and what is left in the environment. TearDown points translation at an
 * empty folder, so later tests of other modules see untranslated text.
 */
#include "ostrel/log/i18n.hpp"

#include <gtest/gtest.h>
#include <libintl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/log/message_catalogue.hpp"
#include "ostrel/text/display_format.hpp"
#include "tests/support/test_support.hpp"

// Declared for posix_spawnp, which hands the current environment to msgfmt.
extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Header entry every catalogue starts with; each language appends its Plural-Forms line as a
// further part of this header msgstr.
constexpr const char* PO_HEADER = R"po(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
)po";

const std::string GERMAN_PO = std::string(PO_HEADER) + R"po("Plural-Forms: nplurals=2; plural=(n != 1);\n"

msgid "German"
msgstr "Deutsch"

msgid "French"
msgstr "Französisch"

msgid "%s (Language name missing)"
msgstr "%s (Sprachname fehlt)"

msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"
)po";

// French uses n > 1, so 0 is singular, unlike German's n != 1; only French translates KiB, which
// the size-unit test relies on.
const std::string FRENCH_PO = std::string(PO_HEADER) + R"po("Plural-Forms: nplurals=2; plural=(n > 1);\n"

msgid "German"
msgstr "Allemand"

msgid "French"
msgstr "Français"

msgid "%s (Language name missing)"
msgstr "%s (nom de langue manquant)"

msgid "KiB"
msgstr "Kio"

msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d fichier"
msgstr[1] "%d fichiers"
)po";

// Three forms: 1 gives form 0; a count ending in 2 to 4 outside the teens gives form 1 (22: n%10 =
// 2, n%100 = 22); everything else gives form 2 (5, 12, 0).
const std::string POLISH_PO =
    std::string(PO_HEADER) +
    R"po("Plural-Forms: nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\n"

msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d plik"
msgstr[1] "%d pliki"
msgstr[2] "%d plików"
)po";

// A catalogue that exists but translates nothing of ours.
const std::string EMPTY_PO = PO_HEADER;

fs::path make_temp_dir()
{
    std::string pattern = (fs::temp_directory_path() / "ostrel-i18n-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so the string then
    // names the folder it created.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Compiles a catalogue with the gettext tools, so the reader is checked
// against files it did not write itself.
void compile_catalogue(const std::string& po_text, const fs::path& mo_file, std::string_view endianness = "little")
{
    fs::create_directories(mo_file.parent_path());
    const auto po_file = fs::path(mo_file).replace_extension(".po");
    // The .po source is written beside the target under the same stem, then compiled with an
    // explicit byte order.
    std::ofstream(po_file, std::ios::binary) << po_text;
    std::vector<std::string> args = {"msgfmt", "--endianness=" + std::string(endianness), "-o", mo_file.string(),
                                     po_file.string()};
    // posix_spawnp needs mutable, null-terminated argv; these pointers point into args, which
    // outlives the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // ASSERT_* in a void helper returns only from the helper, so callers carry on without the
    // catalogue while the failure still counts against the test.
    ASSERT_EQ(posix_spawnp(&pid, "msgfmt", nullptr, nullptr, argv.data(), environ), 0)
        << "msgfmt is needed (Debian package gettext)";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "msgfmt failed on " << po_file;
}

void install_catalogue(const fs::path& folder, std::string_view code, const std::string& po_text)
{
    // Installs at <folder>/<code>/LC_MESSAGES/ostrel.mo, the layout the setup functions are
    // pointed at.
    compile_catalogue(po_text, folder / std::string(code) / "LC_MESSAGES" / "ostrel.mo");
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The variables that decide the language; clearing them all before each case keeps values from the
// machine or an earlier case out.
constexpr const char* LANGUAGE_VARIABLES[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// A catalogue folder, a clean language environment, and the untranslated
// state restored afterwards for the tests of other modules.
class Translations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears the language variables through env_, whose restore() in TearDown runs only after
        // translation has been reset.
        for (const char* name : LANGUAGE_VARIABLES) env_.set(name, std::nullopt);
        folder_ = make_temp_dir();
        empty_folder_ = make_temp_dir();
    }

    void TearDown() override
    {
        // Unsets again because tests set these variables directly with setenv; with none set,
        // setup on the empty folder finds no catalogue and leaves text untranslated.
        for (const char* name : LANGUAGE_VARIABLES) unsetenv(name);
        setup_translation(empty_folder_);
        env_.restore();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        fs::remove_all(empty_folder_, ignored);
    }

    // xx loads but translates none of the test texts, which lets tests check that a lookup passes
    // on to the next language.
    void install_all()
    {
        install_catalogue(folder_, "de", GERMAN_PO);
        install_catalogue(folder_, "fr", FRENCH_PO);
        install_catalogue(folder_, "pl", POLISH_PO);
        install_catalogue(folder_, "xx", EMPTY_PO);
    }

    fs::path folder_;
    fs::path empty_folder_;

private:
    test::ScopedEnv env_;
};

TEST(LanguagesTable, HasEveryCodeOnceWithAName)
{
    std::set<std::string_view> codes;
    for (const auto& language : LANGUAGES) {
        EXPECT_FALSE(language.name.empty()) << language.code;
        EXPECT_TRUE(codes.insert(language.code).second) << "twice: " << language.code;
    }
    // 95 is the expected number of distinct codes; inserting into the set also catches a code
    // listed twice.
    EXPECT_EQ(codes.size(), 95u);
    // Linear lookup that returns an empty view for an unknown code.
    auto name_of = [](std::string_view code) {
        for (const auto& l : LANGUAGES)
            if (l.code == code) return l.name;
        return std::string_view{};
    };
    EXPECT_EQ(name_of("de"), "German");
    EXPECT_EQ(name_of("ms"), "Mayaly");
    EXPECT_EQ(name_of("nb"), "Norwegian Bokmal");
    EXPECT_EQ(name_of("zh-hant"), "Traditional Chinese");
    EXPECT_EQ(name_of("en_GB"), "English (United Kingdom)");
}

TEST(PluralRule, EvaluatesCatalogueExpressions)
{
    struct Case {
        std::string_view expression;
        std::vector<std::pair<unsigned long, unsigned long>> counts;  // n -> form
    };
    // Each pair is a count n and the form index the expression must give. With n=3, n+1*2 is 3+2 =
    // 5 but (n+1)*2 is 8; n/0 is expected to give 0.
    const Case cases[] = {
        {"n != 1", {{0, 1}, {1, 0}, {2, 1}}},
        {"(n > 1)", {{0, 0}, {1, 0}, {2, 1}}},
        {"0", {{0, 0}, {1, 0}, {7, 0}}},
        {"n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2",
         {{1, 0}, {2, 1}, {4, 1}, {5, 2}, {12, 2}, {14, 2}, {22, 1}, {25, 2}, {112, 2}, {0, 2}}},
        // Nested conditionals group to the right.
        {"n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2", {{0, 2}, {1, 0}, {11, 1}, {21, 0}, {5, 1}}},
        {"n%100==1 ? 0 : n%100==2 ? 1 : n%100==3 || n%100==4 ? 2 : 3", {{101, 0}, {102, 1}, {4, 2}, {5, 3}}},
        // Precedence and grouping.
        {"n+1*2", {{3, 5}}},
        {"(n+1)*2", {{3, 8}}},
        {"n-1<2", {{2, 1}, {3, 0}}},
        {"!n", {{0, 1}, {5, 0}}},
        {"n/0", {{5, 0}}},
    };
    for (const auto& c : cases) {
        const auto rule = PluralRule::parse(c.expression);
        for (const auto& [n, form] : c.counts) EXPECT_EQ(rule.evaluate(n), form) << c.expression << " with n=" << n;
    }
    // A default PluralRule acts like n != 1: 1 gives form 0 and 2 gives form 1.
    EXPECT_EQ(PluralRule().evaluate(1), 0u);
    EXPECT_EQ(PluralRule().evaluate(2), 1u);
}

TEST(PluralRule, RejectsMalformedExpressions)
{
    // 1000 nested parentheses and a flat chain of 100001 operands must both be refused like the
    // syntax errors; substr(0, 20) keeps the failure message short.
    const std::string deep = std::string(1000, '(') + "n" + std::string(1000, ')');
    // No nesting, but a tree as deep as the chain is long.
    std::string chain = "n";
    for (int i = 0; i < 100000; ++i) chain += "+n";
    const std::string_view cases[] = {"", "n ==", "(n", "n ? 1", "n $ 2", "1 2", "x", deep, chain};
    for (const auto bad : cases) EXPECT_THROW(PluralRule::parse(bad), std::invalid_argument) << bad.substr(0, 20);
}

TEST(MessageCatalogue, ReadsCataloguesOfEitherByteOrder)
{
    const auto dir = make_temp_dir();
    // The same text is compiled in both byte orders, and load is given no hint of which one it
    // reads.
    for (const std::string_view order : {"little", "big"}) {
        const auto file = dir / (std::string(order) + ".mo");
        compile_catalogue(POLISH_PO + "\nmsgid \"Open\"\nmsgstr \"Otwórz\"\n\nmsgid \"Close\"\nmsgstr \"\"\n", file,
                          order);
        const auto catalogue = MessageCatalogue::load(file);
        ASSERT_NE(catalogue.translate("Open"), nullptr) << order;
        EXPECT_EQ(*catalogue.translate("Open"), "Otwórz");
        // An entry with an empty msgstr counts as untranslated and gives nullptr, the same as an
        // absent one.
        EXPECT_EQ(catalogue.translate("Close"), nullptr);  // untranslated entry
        EXPECT_EQ(catalogue.translate("Missing"), nullptr);
        // 1, 3 and 5 pick Polish forms 0, 1 and 2 through the rule in the catalogue's header.
        const std::pair<unsigned long, std::string_view> forms[] = {{1, "%d plik"}, {3, "%d pliki"}, {5, "%d plików"}};
        for (const auto& [n, text] : forms) {
            ASSERT_NE(catalogue.translate_plural("%d file", n), nullptr);
            EXPECT_EQ(*catalogue.translate_plural("%d file", n), text) << order << " n=" << n;
        }
    }
    fs::remove_all(dir);
}

TEST(MessageCatalogue, RejectsDamagedFiles)
{
    const auto dir = make_temp_dir();
    // One good catalogue is compiled, read into memory and its folder removed; every case below
    // damages its own copy of these bytes.
    compile_catalogue(GERMAN_PO, dir / "de.mo");
    const std::string good = read_file(dir / "de.mo");
    fs::remove_all(dir);

    // Overwrites four bytes at `offset` with `value` in host byte order; the catalogue was
    // compiled little-endian by default.
    auto with_word = [&](std::size_t offset, std::uint32_t value) {
        std::string data = good;
        std::memcpy(data.data() + offset, &value, 4);
        return data;
    };
    // Replaces the first occurrence of `from`; if it is missing, the check fails and the data
    // stays unchanged.
    auto with_text = [&](std::string_view from, std::string_view to) {
        std::string data = good;
        const auto at = data.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) data.replace(at, from.size(), to);
        return data;
    };
    // In the GNU .mo header, offset 4 holds the revision, 8 the entry count and 12 the offset of
    // the original-string table. "strings cut" drops the last 8 bytes, so string data runs past
    // the end.
    const std::pair<std::string_view, std::string> cases[] = {
        {"empty", ""},
        {"bad magic", with_word(0, 0x12345678)},
        {"header cut", good.substr(0, 10)},
        {"unknown revision", with_word(4, 2u << 16)},
        {"string table past the end", with_word(12, static_cast<std::uint32_t>(good.size()))},
        {"entry count past the table", with_word(8, 1000000)},
        {"strings cut", good.substr(0, good.size() - 8)},
        {"malformed plural rule", with_text("plural=(n != 1)", "plural=(n $$ 1)")},
    };
    // Every kind of damage must surface from parse as runtime_error.
    for (const auto& [what, data] : cases) EXPECT_THROW(MessageCatalogue::parse(data), std::runtime_error) << what;
}

TEST_F(Translations, SetupPicksTheCatalogueTheEnvironmentAsksFor)
{
    install_all();
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string_view german;
    };
    // The translation of "German" shows which catalogue won. LC_ALL wins over LANG, an empty
    // LANGUAGE falls through to LANG, and fr_CA@euro still finds fr. C, an unknown code or no
    // variable at all gives untranslated text, and so does C placed first in LANGUAGE.
    const Case cases[] = {
        {{{"LANGUAGE", "de"}}, "Deutsch"},
        {{{"LANG", "de_DE.UTF-8"}}, "Deutsch"},
        {{{"LANGUAGE", "fr_CA@euro"}}, "Allemand"},
        {{{"LC_ALL", "fr_FR"}, {"LANG", "de_DE"}}, "Allemand"},
        {{{"LANGUAGE", ""}, {"LANG", "fr"}}, "Allemand"},
        // Catalogues chain: one lacking a text passes it to the next.
        {{{"LANGUAGE", "xx:fr:de"}}, "Allemand"},
        {{{"LANG", "C"}}, "German"},
        {{{"LANGUAGE", "C:de"}}, "German"},
        {{{"LANGUAGE", "zz"}}, "German"},
        {{}, "German"},
    };
    for (const auto& c : cases) {
        for (const char* name : LANGUAGE_VARIABLES) unsetenv(name);
        std::string described;
        for (const auto& [name, value] : c.env) {
            setenv(name, value, 1);
            described += std::string(name) + "=" + value + " ";
        }
        setup_translation(folder_);
        EXPECT_EQ(_("German"), c.german) << described;
        // Text absent from every catalogue comes back unchanged.
        EXPECT_EQ(_("Not in any catalogue"), "Not in any catalogue");
    }
}

TEST_F(Translations, SetupInstallsPluralFormsAndLogsTheFolder)
{
    install_all();
    setenv("LANGUAGE", "pl", 1);
    // The capture starts at INFO, so the setup message naming the folder is recorded and counted.
    test::LogCapture capture(log::INFO);
    setup_translation(folder_);
    EXPECT_EQ(capture.count(log::INFO, "Setting up translations from " + folder_.string()), 1u);

    const std::pair<unsigned long, std::string_view> cases[] = {
        {1, "%d plik"}, {2, "%d pliki"}, {5, "%d plików"}, {22, "%d pliki"}, {0, "%d plików"}};
    for (const auto& [n, text] : cases) {
        EXPECT_EQ(ngettext("%d file", "%d files", n), text) << n;
        EXPECT_EQ(_n("%d file", "%d files", n), text) << n;
    }
    // A plural text no catalogue has falls back to the English choice: the singular for 1, the
    // plural otherwise.
    EXPECT_EQ(ngettext("%d torrent", "%d torrents", 1), "%d torrent");
    EXPECT_EQ(ngettext("%d torrent", "%d torrents", 2), "%d torrents");
}

TEST_F(Translations, SetupTranslatesTheSizeUnits)
{
    install_all();
    setenv("LANGUAGE", "fr", 1);
    setup_translation(folder_);
    // With French active, fsize uses the translated unit; with no language set again, it shows the
    // plain KiB.
    EXPECT_NE(fsize(2048).find("Kio"), std::string::npos) << fsize(2048);
    unsetenv("LANGUAGE");
    setup_translation(folder_);
    EXPECT_NE(fsize(2048).find("KiB"), std::string::npos) << fsize(2048);
}

// One bad catalogue is left out; the others still translate, with their own
// plural rules.
TEST_F(Translations, BadCatalogueIsSkippedAndTheOthersStillLoad)
{
    install_all();
    const auto german = folder_ / "de" / "LC_MESSAGES" / "ostrel.mo";
    const std::string good = read_file(german);
    // The rule is found inside the compiled file and replaced by text of the same 15 characters,
    // so the file size and every offset stay the same.
    const auto rule_at = good.find("plural=(n != 1)");
    ASSERT_NE(rule_at, std::string::npos);
    std::string bad_rule = good;
    bad_rule.replace(rule_at, 15, "plural=(n $$ 1)");

    struct Case {
        std::string_view what;
        std::string data;
        std::string_view reason;
    };
    const Case cases[] = {
        {"plural rule that does not parse", bad_rule, "plural rule \"(n $$ 1)\""},
        {"not a catalogue", "not a catalogue", "not a message catalogue"},
    };
    for (const auto& c : cases) {
        // Overwrites the installed German catalogue in place for this case.
        std::ofstream(german, std::ios::binary | std::ios::trunc) << c.data;
        // Both orders are tried, so the bad catalogue is skipped whether it comes first or second,
        // and French plural rules still apply.
        for (const char* languages : {"de:fr", "fr:de"}) {
            setenv("LANGUAGE", languages, 1);
            test::LogCapture capture;
            setup_translation(folder_);
            EXPECT_EQ(_("German"), "Allemand") << c.what << " with " << languages;
            EXPECT_EQ(ngettext("%d file", "%d files", 0), "%d fichier") << c.what;  // French: 0 is singular
            EXPECT_EQ(ngettext("%d file", "%d files", 2), "%d fichiers") << c.what;
            // One warning names the file and one gives the reason; count with empty text matches
            // every ERROR line, so zero means no error was logged at all.
            EXPECT_EQ(capture.count(log::WARNING, german.string()), 1u) << c.what;
            EXPECT_EQ(capture.count(log::WARNING, std::string(c.reason)), 1u) << c.what;
            EXPECT_EQ(capture.count(log::ERROR, ""), 0u) << c.what;
        }
    }

    // Switching to a language whose only catalogue is bad keeps the current one.
    test::LogCapture capture;
    // LANGUAGE still holds fr:de from the last loop pass, so French is active; de has only the
    // damaged catalogue, so French stays.
    set_language("de");
    EXPECT_EQ(capture.count(log::WARNING, german.string()), 1u);
    EXPECT_EQ(capture.count(log::WARNING, "Unable to find translation (.mo) to set language: de"), 1u);
    EXPECT_EQ(_("German"), "Allemand");
}

TEST_F(Translations, SetLanguageSwitchesAtRunTime)
{
    install_all();
    setenv("LANGUAGE", "de", 1);
    setup_translation(folder_);
    ASSERT_EQ(_("German"), "Deutsch");

    // set_language also writes LANGUAGE and LANG, as the getenv checks below show.
    set_language("fr");
    EXPECT_EQ(_("German"), "Allemand");
    EXPECT_EQ(ngettext("%d file", "%d files", 0), "%d fichier");  // French: 0 is singular
    EXPECT_STREQ(std::getenv("LANGUAGE"), "fr");
    EXPECT_STREQ(std::getenv("LANG"), "fr");

    // pl_PL reaches the pl catalogue, which has no entry for German, so that text stays
    // untranslated.
    set_language("pl_PL");
    EXPECT_EQ(ngettext("%d file", "%d files", 22), "%d pliki");
    EXPECT_EQ(_("German"), "German");

    {
        test::LogCapture capture;
        // An unknown language keeps the Polish catalogue but still writes LANGUAGE.
        set_language("zz");
        EXPECT_EQ(capture.count(log::WARNING, "Unable to find translation (.mo) to set language: zz"), 1u);
    }
    EXPECT_EQ(ngettext("%d file", "%d files", 22), "%d pliki");  // kept
    EXPECT_STREQ(std::getenv("LANGUAGE"), "zz");

    // An empty language unsets both variables and, like an unknown one, keeps the current
    // catalogue.
    set_language("");
    EXPECT_EQ(std::getenv("LANGUAGE"), nullptr);
    EXPECT_EQ(std::getenv("LANG"), nullptr);
    EXPECT_EQ(ngettext("%d file", "%d files", 22), "%d pliki");  // kept
}

// Toolkit texts (builder files) are looked up by the C library, which keeps
// its own cache of what it found.
TEST_F(Translations, SetLanguageReachesTheCLibrary)
{
    install_all();
    const char* previous = std::setlocale(LC_MESSAGES, nullptr);
    // Copied because a later setlocale call may overwrite the buffer the query returned.
    const std::string saved = previous ? previous : "C";
    // The C library ignores LANGUAGE under the plain "C" locale.
    if (!std::setlocale(LC_MESSAGES, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    setup_translation(folder_);
    set_language("de");
    // dgettext asks the C library directly for the ostrel domain, so the switch must reach the C
    // library's own lookup as well.
    EXPECT_STREQ(dgettext("ostrel", "German"), "Deutsch");
    set_language("fr");
    EXPECT_STREQ(dgettext("ostrel", "German"), "Allemand");
    EXPECT_STREQ(gettext("German"), "Allemand");  // the current domain
    // No ASSERT precedes this line, so a failed check above still lets the saved locale be
    // restored.
    std::setlocale(LC_MESSAGES, saved.c_str());
}

TEST_F(Translations, MockTranslationAnswersTheTextAndWarnsWhenAsked)
{
    {
        test::LogCapture capture;
        // Mock translation returns the msgid itself, the singular even for 5, and without the flag
        // it logs nothing.
        setup_mock_translation();
        EXPECT_EQ(_("Hello"), "Hello");
        EXPECT_EQ(ngettext("%d file", "%d files", 5), "%d file");
        EXPECT_EQ(_n("%d file", "%d files", 5), "%d file");
        EXPECT_TRUE(capture.lines().empty());
    }
    test::LogCapture capture;
    // With true, each lookup also logs a warning that quotes the text.
    setup_mock_translation(true);
    EXPECT_EQ(_("Hello"), "Hello");
    EXPECT_EQ(capture.count(log::WARNING, "\"Hello\" has been marked for translation, but translation is unavailable."),
              1u);
}

TEST_F(Translations, GetLanguagesListsInstalledCataloguesByTranslatedName)
{
    install_catalogue(folder_, "de", GERMAN_PO);
    install_catalogue(folder_, "xx", EMPTY_PO);
    install_catalogue(folder_, "fr", FRENCH_PO);
    // A language folder with no catalogue and a plain file must both be left out of the list.
    fs::create_directories(folder_ / "yy" / "LC_MESSAGES");  // no catalogue in it
    std::ofstream(folder_ / "README") << "not a language";

    using Languages = std::vector<std::pair<std::string, std::string>>;
    setup_translation(folder_);
    // Sorted by the name shown in the current language: French before German in English, Allemand
    // before Français in French. A code missing from the table gets the translated missing-name
    // text.
    EXPECT_EQ(get_languages(folder_),
              (Languages{{"fr", "French"}, {"de", "German"}, {"xx", "xx (Language name missing)"}}));

    set_language("fr");
    EXPECT_EQ(get_languages(folder_),
              (Languages{{"de", "Allemand"}, {"fr", "Français"}, {"xx", "xx (nom de langue manquant)"}}));

    // A folder that does not exist gives an empty list instead of an error.
    EXPECT_TRUE(get_languages(folder_ / "missing").empty());
}

}  // namespace
}  // namespace ostrel
