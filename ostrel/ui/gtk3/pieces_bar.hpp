// A bar of one coloured slice per piece of a torrent (by the piece's
// state), with the downloaded fraction darkened and the progress text
// centred on top, inside a frame with rounded corners.
#pragma once

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/drawingarea.h>
#include <pangomm/fontdescription.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

class PiecesBar : public Gtk::DrawingArea {
public:
    // Piece states by their number in the status key "pieces".
    static constexpr std::array<std::string_view, 4> COLOR_STATES = {"missing", "waiting", "downloading", "completed"};
    static constexpr int HEIGHT = 25;

    PiecesBar();
    ~PiecesBar() override;

    // The states of the pieces (a list, or none for a torrent without
    // metadata or a seeding one) and their number. Stores only; update()
    // redraws.
    void set_pieces(const Value& pieces, std::optional<std::int64_t> num_pieces);
    const Value& get_pieces() const { return pieces_; }
    std::optional<std::int64_t> get_num_pieces() const { return num_pieces_; }
    void set_fraction(double fraction);
    double get_fraction() const { return fraction_; }
    void set_text(const std::string& text);
    const std::string& get_text() const { return text_; }

    // Asks the toolkit to redraw the bar.
    void update();
    // Back to no pieces, no text and fraction 0, layers dropped; redraws.
    void clear();

    // Paints the bar at its current allocated size.
    void draw_bar(const Cairo::RefPtr<Cairo::Context>& cr);

protected:
    bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
    void on_size_allocate(Gtk::Allocation& allocation) override;

private:
    Cairo::RefPtr<Cairo::ImageSurface> new_layer() const;
    void draw_pieces(const Cairo::RefPtr<Cairo::Context>& cr, bool resized);
    void draw_progress(const Cairo::RefPtr<Cairo::Context>& cr, bool resized);
    void draw_text(const Cairo::RefPtr<Cairo::Context>& cr, bool resized);

    int width_ = 0;
    int height_ = 0;
    int prev_width_ = 0;
    int prev_height_ = 0;
    Value pieces_ = List{};
    std::optional<std::int64_t> num_pieces_;
    std::string text_;
    double fraction_ = 0.0;
    Pango::FontDescription text_font_;

    // Cached layers and whether their input changed since they were built.
    Cairo::RefPtr<Cairo::ImageSurface> pieces_overlay_;
    Cairo::RefPtr<Cairo::ImageSurface> progress_overlay_;
    Cairo::RefPtr<Cairo::ImageSurface> text_overlay_;
    bool pieces_changed_ = true;
    bool fraction_changed_ = true;
    bool text_changed_ = true;
};

}  // namespace ostrel::gtkui
