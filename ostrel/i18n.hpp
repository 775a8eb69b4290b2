// Translation of user-facing texts (text domain "ostrel").
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// The installed translation of a text; the text itself until a translation
// is set up, and in the daemon.
std::string _(std::string_view text);
// Plural form: singular when n == 1 under the identity translation.
std::string ngettext(std::string_view singular, std::string_view plural, unsigned long n);

}  // namespace ostrel
