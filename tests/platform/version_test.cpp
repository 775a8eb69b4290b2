#include "ostrel/platform/version.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/test_support.hpp"

namespace ostrel {
namespace {

// Points the data root at a fixed folder for the test and puts back what
// was there before.
class DataDirOverride : public ::testing::Test {
protected:
    void SetUp() override { env_.set("OSTREL_DATA_DIR", "/opt/ostrel-data"); }

private:
    test::ScopedEnv env_;
};

TEST_F(DataDirOverride, ResourceFilenameFollowsThePackageTree)
{
    struct Case {
        const char* package;
        const char* relative;
        const char* expected;
    };
    const Case cases[] = {
        {"ostrel", "ui/data/x.png", "/opt/ostrel-data/ui/data/x.png"},
        {"ostrel.ui.web", "data/index.html", "/opt/ostrel-data/ui/web/data/index.html"},
        {"ostrel.ui.gtk3", "glade/main_window.ui", "/opt/ostrel-data/ui/gtk3/glade/main_window.ui"},
        // An absolute name must not escape the data tree.
        {"ostrel", "/etc/passwd", "/opt/ostrel-data/etc/passwd"},
    };
    // The tree the variable names is a whole one: the files the build makes
    // are in it too, as in an installed tree.
    for (const auto& c : cases) {
        EXPECT_EQ(resource_filename(c.package, c.relative), std::filesystem::path(c.expected))
            << c.package << " " << c.relative;
        EXPECT_EQ(generated_resource_filename(c.package, c.relative), std::filesystem::path(c.expected))
            << c.package << " " << c.relative;
    }
}

TEST_F(DataDirOverride, PackagesOutsideOstrelAreRefused)
{
    for (const char* package : {"", "other", "ostrelx", "ostrelx.ui", "os"}) {
        EXPECT_THROW(resource_filename(package, "a.txt"), std::invalid_argument) << package;
        EXPECT_THROW(generated_resource_filename(package, "a.txt"), std::invalid_argument) << package;
    }
}

TEST_F(DataDirOverride, PixmapsLiveUnderUiData)
{
    EXPECT_EQ(get_pixmap("ostrel.svg"), std::filesystem::path("/opt/ostrel-data/ui/data/pixmaps/ostrel.svg"));
}

}  // namespace
}  // namespace ostrel
