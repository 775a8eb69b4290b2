// The desktop tests' main: GTK is initialised only when tests run (listing
// them needs no display), each test program on a private X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <cstdio>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        if (!gtk_init_check(&argc, &argv)) {
            std::fprintf(stderr, "gtk3_tests: no display (run them through tests/support/with-xvfb)\n");
            return 1;
        }
        Gtk::Main::init_gtkmm_internals();
    }
    return RUN_ALL_TESTS();
}
