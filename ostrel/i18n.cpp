/*
 * Identity translation: each text comes back unchanged, and the plural form is chosen only by
 * whether n is 1.
 */
#include "ostrel/i18n.hpp"

namespace ostrel {

std::string _(std::string_view text) { return std::string(text); }

std::string ngettext(std::string_view singular, std::string_view plural, unsigned long n)
{
    return std::string(n == 1 ? singular : plural);
}

}  // namespace ostrel
