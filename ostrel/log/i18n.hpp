// Translation of user-facing texts (text domain "ostrel").
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

inline constexpr std::string_view I18N_DOMAIN = "ostrel";

struct Language {
    std::string_view code;  // as used for catalogue folders ("pt_BR", "sr-latn")
    std::string_view name;  // English, untranslated
};
extern const std::array<Language, 95> LANGUAGES;

// The installed translation of a text; the text itself until a translation
// is set up, and in the daemon.
std::string _(std::string_view text);
// Plural form: singular when n == 1 under the identity translation.
std::string ngettext(std::string_view singular, std::string_view plural, unsigned long n);
inline std::string _n(std::string_view singular, std::string_view plural, unsigned long n)
{
    return ngettext(singular, plural, n);
}

// Installs the translation from the catalogues in `catalogue_folder`
// (<code>/LC_MESSAGES/ostrel.mo) for the language the environment asks for
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), and binds the text domain for the
// C library too, so that toolkit texts are translated as well. Never fails:
// on any error the identity translation is installed.
void setup_translation(const std::filesystem::path& catalogue_folder);
// Installs the identity translation; with `warn`, each lookup logs that the
// text could not be translated.
void setup_mock_translation(bool warn = false);
// Switches to the language of that code, using the catalogue folder of the
// last setup_translation; keeps the current translation when there is no
// catalogue for it. "" only clears LANGUAGE and LANG.
void set_language(std::string_view code);
// The languages that have a catalogue in `catalogue_folder`, as (code,
// translated name) sorted by the translated name.
std::vector<std::pair<std::string, std::string>> get_languages(const std::filesystem::path& catalogue_folder);

}  // namespace ostrel
