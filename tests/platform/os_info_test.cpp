/*
 * Tests that os_version_from_release joins NAME, VERSION_ID and the code name from os-release
 * text. When no NAME is usable, it returns the kernel string it is given instead. The last test
 * checks the platform flags and that get_os_version gives some text on this machine.
 */
#include "ostrel/platform/os_info.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(OsInfo, VersionFromOsRelease)
{
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    // For debian, NAME "Debian GNU/Linux", VERSION_ID "12" and code name "bookworm" join with
    // single spaces. When VERSION_CODENAME is absent, the code name comes from the parentheses in
    // VERSION. Values may be unquoted or single or double quoted, with escaped quotes kept.
    // Comments, blank lines and surrounding spaces are ignored.
    const Case cases[] = {
        {"debian",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
         "Debian GNU/Linux 12 bookworm"},
        {"code name only inside VERSION", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"10\"\nVERSION=\"10 (buster)\"\n",
         "Debian GNU/Linux 10 buster"},
        {"rolling release without version", "NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n", "Arch Linux"},
        {"comments, blanks and single quotes", "# generated\n\n  NAME='Some OS'  \nVERSION_ID=3.1\n", "Some OS 3.1"},
        {"escaped quote", "NAME=\"My \\\"Distro\\\"\"\nVERSION_CODENAME=\"x\"\n", "My \"Distro\" x"},
        {"nothing usable falls back to the kernel", "ID=unknown\nnot a line\n", "6.1.0-test"},
        {"empty file", "", "6.1.0-test"},
    };
    for (const auto& c : cases) EXPECT_EQ(os_version_from_release(c.text, "6.1.0-test"), c.expected) << c.name;
}

TEST(OsInfo, ThisSystemIsNeitherWindowsNorMac)
{
    EXPECT_FALSE(windows_check());
    EXPECT_FALSE(osx_check());
    // On this platform all three checks are false.
    EXPECT_FALSE(vista_check());
    EXPECT_FALSE(get_os_version().empty());
}

}  // namespace
}  // namespace ostrel
