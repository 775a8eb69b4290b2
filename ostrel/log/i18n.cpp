/*
 * Translates texts from message catalogues picked by the environment's language variables, and
 * binds the C library's gettext to the same folder. setup_translation records the folder, binds
 * the C library, loads the catalogues and installs them as one immutable Translation that _ and
 * ngettext read through an atomic shared pointer; a failure installs the mock instead.
 * set_language rewrites LANGUAGE and LANG and reloads from the recorded folder, so it finds
 * catalogues only after setup_translation has run. get_languages lists the subfolders holding a
 * catalogue, named from LANGUAGES.
 */
#include "ostrel/log/i18n.hpp"

#include <libintl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "ostrel/log/log.hpp"
#include "ostrel/log/message_catalogue.hpp"
#include "ostrel/text/display_format.hpp"

#ifdef __GLIBC__
// The C library caches translations it has found; bumping this counter is
// its documented way to make it look again after LANGUAGE changed.
extern "C" int _nl_msg_cat_cntr;
#endif

// Marks a text for the catalogue extractor; translated where it is shown.
#define N_(text) text

namespace ostrel {

// Codes with their display names, looked up by get_languages; the names are marked for extraction
// and translated only when shown.
const std::array<Language, 95> LANGUAGES{{
    {"af", N_("Afrikaans")},
    {"ar", N_("Arabic")},
    {"ast", N_("Asturian")},
    {"az", N_("Azerbaijani")},
    {"bg", N_("Bulgarian")},
    {"be", N_("Belarusian")},
    {"bn", N_("Bengali")},
    {"br", N_("Breton")},
    {"bs", N_("Bosnian")},
    {"ca", N_("Catalan")},
    {"cs", N_("Czech")},
    {"cy", N_("Welsh")},
    {"da", N_("Danish")},
    {"de", N_("German")},
    {"el", N_("Greek")},
    {"en", N_("English")},
    {"en_AU", N_("English (Australia)")},
    {"en_CA", N_("English (Canada)")},
    {"en_GB", N_("English (United Kingdom)")},
    {"eo", N_("Esperanto")},
    {"es", N_("Spanish")},
    {"es-ar", N_("Argentinian Spanish")},
    {"es-mx", N_("Mexican Spanish")},
    {"es-ni", N_("Nicaraguan Spanish")},
    {"es-ve", N_("Venezuelan Spanish")},
    {"et", N_("Estonian")},
    {"eu", N_("Basque")},
    {"fa", N_("Persian")},
    {"fi", N_("Finnish")},
    {"fr", N_("French")},
    {"fy", N_("Frisian")},
    {"ga", N_("Irish")},
    {"gl", N_("Galician")},
    {"he", N_("Hebrew")},
    {"hi", N_("Hindi")},
    {"hr", N_("Croatian")},
    {"hu", N_("Hungarian")},
    {"ia", N_("Interlingua")},
    {"id", N_("Indonesian")},
    {"is", N_("Icelandic")},
    {"it", N_("Italian")},
    {"iu", N_("Inuktitut")},
    {"ja", N_("Japanese")},
    {"ka", N_("Georgian")},
    {"kk", N_("Kazakh")},
    {"km", N_("Khmer")},
    {"kn", N_("Kannada")},
    {"ko", N_("Korean")},
    {"ku", N_("Kurdish")},
    {"la", N_("Latin")},
    {"lb", N_("Luxembourgish")},
    {"lt", N_("Lithuanian")},
    {"lv", N_("Latvian")},
    {"mk", N_("Macedonian")},
    {"ml", N_("Malayalam")},
    {"mn", N_("Mongolian")},
    {"ms", N_("Mayaly")},
    {"my", N_("Burmese")},
    {"nb", N_("Norwegian Bokmal")},
    {"ne", N_("Nepali")},
    {"nds", N_("Low German")},
    {"nl", N_("Dutch")},
    {"nn", N_("Norwegian Nynorsk")},
    {"os", N_("Ossetic")},
    {"pa", N_("Punjabi")},
    {"pl", N_("Polish")},
    {"pms", N_("Piedmontese")},
    {"pt", N_("Portuguese")},
    {"pt_BR", N_("Brazilian Portuguese")},
    {"ro", N_("Romanian")},
    {"ru", N_("Russian")},
    {"sk", N_("Slovak")},
    {"sl", N_("Slovenian")},
    {"si", N_("Sinhalese")},
    {"sq", N_("Albanian")},
    {"sr", N_("Serbian")},
    {"sr-latn", N_("Serbian Latin")},
    {"sv", N_("Swedish")},
    {"sw", N_("Swahili")},
    {"ta", N_("Tamil")},
    {"te", N_("Telugu")},
    {"th", N_("Thai")},
    {"tl", N_("Tagalog")},
    {"tlh", N_("Klingon")},
    {"tr", N_("Turkish")},
    {"tt", N_("Tatar")},
    {"udm", N_("Udmurt")},
    {"uk", N_("Ukrainian")},
    {"ur", N_("Urdu")},
    {"vi", N_("Vietnamese")},
    {"zh_CN", N_("Chinese (Simplified)")},
    {"zh_HK", N_("Chinese (Hong Kong)")},
    {"zh-hans", N_("Simplified Chinese")},
    {"zh-hant", N_("Traditional Chinese")},
    {"zh_TW", N_("Chinese (Taiwan)")},
}};

namespace {

OSTREL_LOGGER("ostrel.log.i18n");

struct Translation {
    enum class Kind {
        catalogues,  // the catalogues in order, then the text itself
        mock,        // the text itself; a plural lookup answers the singular
    };
    // A default Translation has no catalogues, so before setup each text comes back as it is.
    Kind kind = Kind::catalogues;
    // Used by the mock kind only: whether each lookup also logs a warning.
    bool warn = false;
    std::vector<MessageCatalogue> catalogues;
};

// Looked up from any thread, replaced whole on the thread that sets it up.
std::atomic<std::shared_ptr<const Translation>>& current()
{
    // Allocated once and never freed; it starts as an empty catalogues translation.
    static auto* translation =
        new std::atomic<std::shared_ptr<const Translation>>(std::make_shared<const Translation>());
    return *translation;
}

std::mutex folder_mutex;
// Written by setup_translation and read by set_language, both under folder_mutex.
std::filesystem::path catalogue_folder_in_use;

void install(Translation translation)
{
    // Readers still holding the previous Translation keep it alive through their shared_ptr until
    // they finish.
    current().store(std::make_shared<const Translation>(std::move(translation)));
}

std::filesystem::path catalogue_file(const std::filesystem::path& folder, std::string_view code)
{
    // For folder "/x" and code "de": "/x/de/LC_MESSAGES/" followed by the I18N_DOMAIN name and
    // ".mo".
    return folder / std::string(code) / "LC_MESSAGES" / (std::string(I18N_DOMAIN) + ".mo");
}

// "de_DE.UTF-8@euro" -> from the most to the least specific, as the C
// library searches: ..., "de_DE", "de.UTF-8", "de".
std::vector<std::string> expand_locale(std::string_view locale)
{
    // Cuts from the first mark to the end and returns that part with its mark; the locale shrinks
    // each time, which is why the marks are taken in the order @, ., _.
    auto split_off = [&](char mark) {
        const auto at = locale.find(mark);
        if (at == std::string_view::npos) return std::string_view{};
        const auto part = locale.substr(at);
        locale = locale.substr(0, at);
        return part;
    };
    const auto modifier = split_off('@');
    const auto codeset = split_off('.');
    const auto territory = split_off('_');
    std::vector<std::string> variants;
    // Bits 4, 2 and 1 choose territory, codeset and modifier; counting down from 7 gives the
    // fullest variant first and the bare language last, skipping parts that are absent, so "de_DE"
    // gives "de_DE" then "de".
    for (int with = 7; with >= 0; --with) {
        if (((with & 4) && territory.empty()) || ((with & 2) && codeset.empty()) || ((with & 1) && modifier.empty()))
            continue;
        std::string variant(locale);
        if (with & 4) variant += territory;
        if (with & 2) variant += codeset;
        if (with & 1) variant += modifier;
        variants.push_back(std::move(variant));
    }
    return variants;
}

std::vector<std::string> split_colons(std::string_view text)
{
    std::vector<std::string> parts;
    // Runs until start passes the end so a last segment is taken; empty segments are dropped, so
    // "de::fr:" gives "de" and "fr".
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The languages the environment asks for, most wanted first.
std::vector<std::string> languages_from_environment()
{
    // The first variable that is set and non-empty decides alone; later ones are not merged in.
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) return split_colons(value);
    }
    return {};
}

// The catalogues for those languages, most wanted first; the "C" locale
// ends the search, as it means untranslated. A catalogue that cannot be read
// (damaged, or a plural rule that does not parse) is left out with a warning,
// so that one bad file does not leave the whole program untranslated.
std::vector<MessageCatalogue> load_catalogues(const std::filesystem::path& folder,
                                              const std::vector<std::string>& languages)
{
    std::vector<MessageCatalogue> catalogues;
    std::vector<std::string> seen;
    for (const auto& language : languages) {
        for (const auto& variant : expand_locale(language)) {
            // Ends the whole search, not only this language: catalogues of earlier, more wanted
            // languages are kept, later languages are ignored.
            if (variant == "C" || variant == "POSIX") return catalogues;
            // Two languages can expand to the same variant, as "de_DE" and "de_AT" both end in
            // "de"; each file is loaded once.
            if (std::find(seen.begin(), seen.end(), variant) != seen.end()) continue;
            seen.push_back(variant);
            const auto file = catalogue_file(folder, variant);
            std::error_code ec;
            // A variant without a catalogue file is skipped without a warning.
            if (!std::filesystem::is_regular_file(file, ec)) continue;
            try {
                catalogues.push_back(MessageCatalogue::load(file));
            } catch (const std::runtime_error& e) {
                // The reason names the file.
                logger().warning("Skipping a bad message catalogue ({})", e.what());
            }
        }
    }
    return catalogues;
}

// So that texts the toolkit translates through the C library (builder
// files) come from the same catalogues.
void bind_c_library(const std::filesystem::path& folder)
{
    const std::string domain(I18N_DOMAIN);
    // Each of the three returns null on failure with errno set; the exception is caught in
    // setup_translation.
    if (!bindtextdomain(domain.c_str(), folder.c_str()) || !bind_textdomain_codeset(domain.c_str(), "UTF-8") ||
        !textdomain(domain.c_str()))
        throw std::system_error(errno, std::generic_category(), "binding the text domain");
}

void language_environment_changed()
{
#ifdef __GLIBC__
    ++_nl_msg_cat_cntr;
#endif
}

std::string replace_placeholder(std::string text, std::string_view value)
{
    // Only the first "%s" is replaced; a text without one comes back unchanged.
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

std::string _(std::string_view text)
{
    // One load gives the whole lookup a consistent snapshot even if another thread installs a new
    // Translation meanwhile.
    const auto translation = current().load();
    if (translation->kind == Translation::Kind::mock) {
        if (translation->warn)
            logger().warning("\"{}\" has been marked for translation, but translation is unavailable.", text);
        return std::string(text);
    }
    // The empty text would find the catalogue's header.
    if (!text.empty())
        for (const auto& catalogue : translation->catalogues)
            if (const auto* found = catalogue.translate(text)) return *found;
    return std::string(text);
}

std::string ngettext(std::string_view singular, std::string_view plural, unsigned long n)
{
    const auto translation = current().load();
    if (translation->kind == Translation::Kind::mock) {
        if (translation->warn)
            logger().warning("\"{}\" has been marked for translation, but translation is unavailable.", singular);
        // The mock answers the singular even when n is not 1.
        return std::string(singular);
    }
    if (!singular.empty())
        for (const auto& catalogue : translation->catalogues)
            if (const auto* found = catalogue.translate_plural(singular, n)) return *found;
    return std::string(n == 1 ? singular : plural);
}

void setup_translation(const std::filesystem::path& catalogue_folder)
{
    logger().info("Setting up translations from {}", catalogue_folder.string());
    {
        std::lock_guard lock(folder_mutex);
        // Recorded before binding, so set_language can still load from it after a failure here
        // installed the mock.
        catalogue_folder_in_use = catalogue_folder;
    }
    try {
        bind_c_library(catalogue_folder);
        install(
            {Translation::Kind::catalogues, false, load_catalogues(catalogue_folder, languages_from_environment())});
    } catch (const std::exception&) {
        logger().exception("Unable to initialize gettext/locale!");
        // Any exception from binding or loading leaves the mock installed instead.
        setup_mock_translation();
    }
    // Runs on success and failure alike, once the installed translation is final.
    translate_size_units();
}

void setup_mock_translation(bool warn)
{
    install({Translation::Kind::mock, warn, {}});
}

void set_language(std::string_view code)
{
    // An empty code clears the variables, so the environment's remaining locale variables apply to
    // the C library; the installed catalogues stay as they are.
    if (code.empty()) {
        ::unsetenv("LANGUAGE");
        ::unsetenv("LANG");
        language_environment_changed();
        return;
    }
    const std::string language(code);
    ::setenv("LANGUAGE", language.c_str(), 1);
    ::setenv("LANG", language.c_str(), 1);
    // Makes the C library drop its cached translations so texts it translates follow the new
    // LANGUAGE.
    language_environment_changed();

    std::filesystem::path folder;
    {
        std::lock_guard lock(folder_mutex);
        folder = catalogue_folder_in_use;
    }
    std::vector<MessageCatalogue> catalogues;
    // Before setup_translation has recorded a folder nothing is loaded, and the warning below
    // follows.
    if (!folder.empty()) catalogues = load_catalogues(folder, {language});
    if (catalogues.empty()) {
        // The previous translation stays installed.
        logger().warning("Unable to find translation (.mo) to set language: {}", language);
        return;
    }
    install({Translation::Kind::catalogues, false, std::move(catalogues)});
}

std::vector<std::pair<std::string, std::string>> get_languages(const std::filesystem::path& catalogue_folder)
{
    std::vector<std::pair<std::string, std::string>> languages;
    std::error_code ec;
    // A folder that cannot be read ends the listing with what was gathered so far, possibly
    // nothing.
    for (std::filesystem::directory_iterator it(catalogue_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string code = it->path().filename().string();
        std::error_code ignored;
        // Only subfolders holding this domain's catalogue count as languages.
        if (!it->is_directory(ignored) ||
            !std::filesystem::is_regular_file(catalogue_file(catalogue_folder, code), ignored))
            continue;
        const auto known =
            std::find_if(LANGUAGES.begin(), LANGUAGES.end(), [&](const Language& l) { return l.code == code; });
        // An unlisted code, say "xx", is shown as "xx (Language name missing)", with the note
        // translated.
        languages.emplace_back(code, known != LANGUAGES.end()
                                         ? _(known->name)
                                         : replace_placeholder(_("%s (Language name missing)"), code));
    }
    // Sorted by shown name, then by code where names are equal.
    std::sort(languages.begin(), languages.end(),
              [](const auto& a, const auto& b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
    return languages;
}

}  // namespace ostrel
