// The pieces bar drawn into an image: slice colours and edges, the darkened
// fraction, the text, the frame and the rebuild of its layers.
#include "ostrel/ui/gtk3/pieces_bar.hpp"

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// The colour of one pixel as 8-bit channels held in int, so the differences taken in near() can go
// negative without wrapping.
struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
};

std::ostream& operator<<(std::ostream& os, const Rgba& c)
{
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

// The configured colour of a piece state, in 8 bits.
Rgba state_rgb(const std::string& state)
{
    // The setting holds three 16-bit channels, each scaled to 8 bits with integer division, so
    // 65535 gives 255 and 32768 gives 127; alpha is always opaque.
    const auto l = gtkui_config()->get("pieces_color_" + state).as_list();
    return {static_cast<int>(l[0].as_int() * 255 / 65535), static_cast<int>(l[1].as_int() * 255 / 65535),
            static_cast<int>(l[2].as_int() * 255 / 65535), 255};
}

// True when every channel, alpha included, differs by at most tolerance; the default of 2 absorbs
// rounding from scaling and unpremultiplying.
bool near(const Rgba& a, const Rgba& b, int tolerance = 2)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
           std::abs(a.a - b.a) <= tolerance;
}

// Each test gets its own config directory, loop, bar and image; every draw() replaces the image
// that pixel(), white_in() and save() read.
class PiecesBarTest : public ::testing::Test {
protected:
    // Gives the bar a size as its container would.
    void allocate(int width, int height = PiecesBar::HEIGHT)
    {
        // A hidden widget takes no allocation.
        bar.show();
        // The preferred-size queries come before size_allocate, as GTK expects of a widget before
        // it gets an allocation; both results are discarded.
        int minimum = 0, natural = 0;
        bar.get_preferred_width(minimum, natural);
        bar.get_preferred_height(minimum, natural);
        Gtk::Allocation allocation(0, 0, width, height);
        bar.size_allocate(allocation);
    }

    // Draws the bar at its allocated size into a new image.
    void draw(int width, int height = PiecesBar::HEIGHT)
    {
        // A new ARGB32 surface starts fully transparent, so any pixel the bar does not paint reads
        // back with alpha 0.
        image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
        bar.draw_bar(Cairo::Context::create(image));
        // flush makes cairo finish its drawing before pixel() reads get_data.
        image->flush();
    }

    // Unpremultiplied colour of a pixel.
    Rgba pixel(int x, int y = PiecesBar::HEIGHT / 2) const
    {
        // Rows are stride bytes apart, which can be more than 4 * width, so the start of a row is
        // found through the stride.
        const unsigned char* row = image->get_data() + static_cast<std::ptrdiff_t>(y) * image->get_stride();
        // ARGB32 keeps each pixel as a native-endian 32-bit word with alpha in the top byte, then
        // red, green and blue.
        const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(row)[x];
        Rgba c{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff),
               static_cast<int>(p >> 24)};
        // Cairo stores premultiplied colour, and dividing by alpha gives back the drawn colour:
        // premultiplied red 8 at alpha 77 reads as 8 * 255 / 77 = 26. Fully transparent and fully
        // opaque pixels are left as stored.
        if (c.a > 0 && c.a < 255) {
            c.r = c.r * 255 / c.a;
            c.g = c.g * 255 / c.a;
            c.b = c.b * 255 / c.a;
        }
        return c;
    }

    // The colour of `base` under the darkened fraction.
    static Rgba darkened(const Rgba& base)
    {
        // Composites a grey of 0.1 at alpha 0.3 over an opaque base: c * (1 - 0.3) + 0.1 * 255 *
        // 0.3, rounded. For c = 255 that is 178.5 + 7.65 + 0.5, giving 186.
        const auto blend = [](int c) { return static_cast<int>(c * 0.7 + 0.1 * 255 * 0.3 + 0.5); };
        return {blend(base.r), blend(base.g), blend(base.b), 255};
    }

    // Looks in every row of the columns from `from` up to but not including `to` for an opaque,
    // nearly white pixel, which the tests take as drawn text.
    bool white_in(int from, int to) const
    {
        for (int x = from; x < to; ++x)
            for (int y = 0; y < image->get_height(); ++y)
                if (const Rgba c = pixel(x, y); c.a == 255 && c.r > 220 && c.g > 220 && c.b > 220) return true;
        return false;
    }

    void save(const std::string& name) const
    {
        std::filesystem::create_directories("artefacts");
        image->write_to_png("artefacts/piecesbar_" + name + ".png");
    }

    test::TempConfigDir config;
    Loop loop{std::make_shared<ManualClock>()};
    PiecesBar bar;
    Cairo::RefPtr<Cairo::ImageSurface> image;
};

TEST_F(PiecesBarTest, SeedingTorrentIsOneCompletedBar)
{
    // An empty Value as the piece list with a count of 1000 draws the whole bar as completed; the
    // sampled x values stay clear of the frame at both ends.
    bar.set_pieces(Value(), 1000);
    allocate(200);
    draw(200);
    save("seeding");
    for (int x : {3, 50, 100, 150, 196}) EXPECT_TRUE(near(pixel(x), state_rgb("completed"))) << x << " " << pixel(x);
}

TEST_F(PiecesBarTest, SlicesOfThreePiecesOnAHundredPixels)
{
    // States 0, 1 and 2 show as missing, waiting and downloading, and on 100 pixels each slice is
    // 33.33 pixels wide.
    bar.set_pieces(List{0, 1, 2}, 3);
    allocate(100);
    draw(100);
    save("three_pieces");
    const Rgba missing = state_rgb("missing"), waiting = state_rgb("waiting"), downloading = state_rgb("downloading");
    struct Case {
        int x;
        Rgba expected;
    };
    for (const auto& c : {Case{2, missing}, Case{32, missing}, Case{34, waiting}, Case{65, waiting},
                          Case{67, downloading}, Case{98, downloading}})
        EXPECT_TRUE(near(pixel(c.x), c.expected)) << c.x << " " << pixel(c.x);
    // The edges at 33.33 and 66.67 fall inside pixels 33 and 66.
    EXPECT_FALSE(near(pixel(33), missing, 10));
    EXPECT_FALSE(near(pixel(33), waiting, 10));
    EXPECT_FALSE(near(pixel(66), waiting, 10));
    EXPECT_FALSE(near(pixel(66), downloading, 10));
}

TEST_F(PiecesBarTest, FractionAndTextOnlyWithText)
{
    bar.set_pieces(Value(), 10);
    // Half the bar is set as the fraction, but the first draw shows that without text no part of
    // it is darkened.
    bar.set_fraction(0.5);
    allocate(200);
    draw(200);
    const Rgba completed = state_rgb("completed");
    EXPECT_TRUE(near(pixel(10), completed)) << pixel(10);
    EXPECT_FALSE(white_in(0, 200)) << "no text";

    bar.set_text("Downloading 50%");
    draw(200);
    save("text");
    // With text the shade reaches x = 100 of 200, so x = 10 is darkened and x = 190 is not; row 3
    // is used for both checks.
    EXPECT_TRUE(near(pixel(10, 3), darkened(completed))) << pixel(10, 3);
    EXPECT_TRUE(near(pixel(190, 3), completed)) << pixel(190, 3);
    EXPECT_TRUE(white_in(60, 140));
}

TEST_F(PiecesBarTest, WithoutMetadataOnlyFractionTextAndFrame)
{
    // A count of 0 leaves no slices to draw, so only the shade up to the fraction, the text and
    // the frame remain.
    bar.set_pieces(Value(), 0);
    bar.set_fraction(0.5);
    bar.set_text("50%");
    allocate(200);
    draw(200);
    const Rgba shade = pixel(10, 3);
    // Alpha 77 is 0.3 of 255 and red 26 is 0.1 of 255: the same grey and alpha that darkened()
    // blends, here over a transparent background.
    EXPECT_NEAR(shade.a, 77, 2);
    EXPECT_NEAR(shade.r, 26, 4);  // premultiplied in 8 bits
    // Beyond the fraction nothing is painted on row 3, so the pixel stays fully transparent.
    EXPECT_EQ(pixel(190, 3).a, 0);
    EXPECT_TRUE(white_in(80, 120));
    EXPECT_GT(pixel(100, 0).a, 0) << "frame";
}

TEST_F(PiecesBarTest, ClearLeavesOnlyTheFrame)
{
    bar.set_pieces(List{3, 3, 0}, 3);
    bar.set_fraction(0.8);
    bar.set_text("Downloading 80%");
    allocate(120);
    draw(120);
    // clear() drops both the text and the piece count, and this is checked before the redraw.
    bar.clear();
    EXPECT_EQ(bar.get_text(), "");
    EXPECT_FALSE(bar.get_num_pieces());
    draw(120);
    save("cleared");
    // Everything more than 3 pixels inside the edges must be transparent, while the frame stays in
    // row 0, in the last row and in column 0.
    for (int x = 3; x < 117; ++x)
        for (int y = 3; y < PiecesBar::HEIGHT - 3; ++y) ASSERT_EQ(pixel(x, y).a, 0) << x << "," << y;
    EXPECT_GT(pixel(60, 0).a, 100);
    EXPECT_GT(pixel(60, PiecesBar::HEIGHT - 1).a, 100);
    EXPECT_GT(pixel(0, 12).a, 100);
    // The corner pixel has less than half the alpha of the middle of the top edge because the
    // frame's corner is rounded.
    EXPECT_LT(pixel(0, 0).a, pixel(60, 0).a / 2) << "rounded corner";
}

TEST_F(PiecesBarTest, ResizeRebuildsEveryLayer)
{
    bar.set_pieces(List{0, 1, 2}, 3);
    bar.set_fraction(0.5);
    bar.set_text("50%");
    allocate(100);
    draw(100);
    EXPECT_TRUE(white_in(35, 65));

    allocate(200);
    draw(200);
    save("resized");
    const Rgba missing = state_rgb("missing");
    // At 200 pixels the slice edges lie at 66.67 and 133.33 and the fraction ends at 100. So x =
    // 64 is a darkened missing slice, x = 90 a darkened waiting slice and x = 190 a plain
    // downloading slice.
    EXPECT_TRUE(near(pixel(64, 3), darkened(missing))) << "pieces at the new width " << pixel(64, 3);
    EXPECT_TRUE(near(pixel(90, 3), darkened(state_rgb("waiting")))) << "fraction at the new width " << pixel(90, 3);
    EXPECT_TRUE(near(pixel(190), state_rgb("downloading"))) << pixel(190);
    EXPECT_TRUE(white_in(85, 115)) << "text centred at the new width";
    // No white is left where the text sat at width 100, so the text layer was redrawn for the new
    // width and not kept.
    EXPECT_FALSE(white_in(30, 70));
}

TEST_F(PiecesBarTest, ColoursComeFromTheSettingsAtRebuild)
{
    const Rgba before = state_rgb("completed");
    const Rgba yellow{255, 255, 0, 255};
    // State 3 shows as completed, so both halves of the 50-pixel bar take the completed colour.
    bar.set_pieces(List{3, 3}, 2);
    allocate(50);
    draw(50);
    // Pure yellow in 16 bits per channel, which state_rgb would read as 255, 255, 0.
    gtkui_config()->set_item("pieces_color_completed", List{65535, 65535, 0});
    // With the pieces unchanged the layer is kept, so the old colour remains.
    draw(50);
    EXPECT_TRUE(near(pixel(25), before)) << "an unchanged layer is kept " << pixel(25);
    // Changing the pieces rebuilds the layer, which reads the new setting; x = 10 lies in the
    // first slice, which is completed.
    bar.set_pieces(List{3, 0}, 2);
    draw(50);
    EXPECT_TRUE(near(pixel(10), yellow)) << pixel(10);
}

}  // namespace
}  // namespace ostrel::gtkui
