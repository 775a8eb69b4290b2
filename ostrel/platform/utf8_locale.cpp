/*
 * Takes the environment's LC_CTYPE first and falls back to C.UTF-8, checking after each setlocale
 * that the codeset reads UTF-8 or utf8, compared without case.
 */
#include "ostrel/platform/utf8_locale.hpp"

#include <langinfo.h>
#include <strings.h>

#include <clocale>

namespace ostrel {

namespace {

bool ctype_is_utf8()
{
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
}

}  // namespace

bool use_utf8_ctype()
{
    if (std::setlocale(LC_CTYPE, "") && ctype_is_utf8()) return true;
    return std::setlocale(LC_CTYPE, "C.UTF-8") && ctype_is_utf8();
}

}  // namespace ostrel
