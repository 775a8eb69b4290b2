// The two-letter country codes of peers (as the GeoIP country database
// reports them) with their English short names. A display translates a
// name through country_name, never from the table directly.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ui {

struct Country {
    std::string_view code;
    std::string_view name;  // English, untranslated
};

extern const std::array<Country, 246> COUNTRIES;

// The translated name of a country code; none for a code not in the table.
// Names are translated once, on the first call: after the translation was
// set up.
std::optional<std::string> country_name(std::string_view code);

}  // namespace ostrel::ui
