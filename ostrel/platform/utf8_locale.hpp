// File names are UTF-8 text throughout the program. The torrent engine
// converts them through the C library's character set unless the LANG
// variable names a UTF-8 locale; with LANG unset (a service, a minimal
// system) that character set is plain ASCII, and a file named with any
// other letter is left out of a new torrent or cannot be opened to check or
// seed it.
#pragma once

namespace ostrel {

// Takes the environment's LC_CTYPE, or C.UTF-8 when that one is not UTF-8,
// so that such conversions keep UTF-8 names as they are. Call it before any
// other thread starts (the C locale is process-wide), and again after a
// toolkit that sets the locale from the environment. False when no UTF-8
// locale could be set.
bool use_utf8_ctype();

}  // namespace ostrel
