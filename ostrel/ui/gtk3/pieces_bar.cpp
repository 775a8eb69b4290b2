/*
 * Paints a torrent's piece-state bar from up to three cached ARGB layers (pieces, darkened
 * progress, centred text), composited inside a rounded clip and then framed with a dark stroke.
 * The setters only store a value and flag the layer it feeds as changed, and update() only queues
 * a redraw. on_draw rebuilds a layer only when its flag is set, when the allocation changed since
 * the last paint, or when the layer does not exist yet. on_size_allocate records the width and
 * height that size every layer and drive the resize check. The progress and text layers are
 * painted only while the text is not empty.
 */
#include "ostrel/ui/gtk3/pieces_bar.hpp"

#include <gtk/gtk.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/stylecontext.h>
#include <pangomm/layout.h>

#include <algorithm>
#include <cmath>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"

namespace ostrel::gtkui {

namespace {

// A new sub-path of a rectangle whose corners are arcs of a tenth of the
// height.
void rounded_rectangle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double w, double h)
{
    // The radius is a tenth of the height, so at HEIGHT 25 each corner is an arc of radius 2.5.
    // The four arcs run clockwise from the top-right corner, and cairo joins consecutive arcs with
    // the straight edges.
    const double r = h / 10;
    cr->begin_new_sub_path();
    cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
    cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
    cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
    cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cr->close_path();
}

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// Channels are stored on a 0–65535 scale: [65535, 32768, 0] becomes about (1.0, 0.5, 0.0).
// Anything other than a list of exactly three numbers yields none, so the caller falls back.
std::optional<Rgb> rgb_of(const Value& v)
{
    if (!v.is_list() || v.as_list().size() != 3) return std::nullopt;
    const auto& l = v.as_list();
    if (!std::all_of(l.begin(), l.end(), [](const Value& c) { return c.is_number(); })) return std::nullopt;
    return Rgb{l[0].as_float() / 65535, l[1].as_float() / 65535, l[2].as_float() / 65535};
}

// The state's colour from gtk3ui.conf; the default when the stored value
// is not three numbers.
Rgb state_color(const Config& config, std::string_view state)
{
    // The lookup order is the user's gtk3ui.conf value, then the interface's default for the same
    // key, then black (Rgb{} is all zeros).
    const std::string key = "pieces_color_" + std::string(state);
    if (auto c = rgb_of(config.get(key))) return *c;
    if (const Value* fallback = gtkui_default_prefs().find_string(key))
        if (auto c = rgb_of(*fallback)) return *c;
    return Rgb{};
}

// The bold font of a progress bar's text.
Pango::FontDescription progress_bar_font()
{
    // A throwaway progress bar exists only so its style can be read, which makes the bar's text
    // use the same font as progress-bar text.
    Gtk::ProgressBar bar;
    PangoFontDescription* desc = nullptr;
    gtk_style_context_get(bar.get_style_context()->gobj(), GTK_STATE_FLAG_NORMAL, GTK_STYLE_PROPERTY_FONT, &desc,
                          nullptr);
    // The description is wrapped without a copy, so the wrapper takes ownership of what the style
    // context returned. A null description gives the default font.
    Pango::FontDescription font = desc ? Pango::FontDescription(desc, false) : Pango::FontDescription();
    font.set_weight(Pango::WEIGHT_BOLD);
    return font;
}

}  // namespace

// The font is read once, at construction; the height is fixed at HEIGHT and the width is left to
// the container.
PiecesBar::PiecesBar() : text_font_(progress_bar_font())
{
    set_size_request(-1, HEIGHT);
}

PiecesBar::~PiecesBar() = default;

void PiecesBar::set_pieces(const Value& pieces, std::optional<std::int64_t> num_pieces)
{
    // The kind is compared as well, so a value of another kind that compares equal still marks the
    // pieces layer as changed.
    if (pieces == pieces_ && pieces.kind() == pieces_.kind() && num_pieces == num_pieces_) return;
    pieces_ = pieces;
    num_pieces_ = num_pieces;
    pieces_changed_ = true;
}

void PiecesBar::set_fraction(double fraction)
{
    // Any exact difference, however small, rebuilds the progress layer on the next draw.
    if (fraction == fraction_) return;
    fraction_ = fraction;
    fraction_changed_ = true;
}

void PiecesBar::set_text(const std::string& text)
{
    if (text == text_) return;
    text_ = text;
    text_changed_ = true;
}

// Drawing happens later, in on_draw, which rebuilds only the layers whose inputs changed.
void PiecesBar::update()
{
    queue_draw();
}

void PiecesBar::clear()
{
    // After clear, num_pieces_ is empty and text_ is empty, so the next draw paints only the
    // frame; the dropped layers and raised flags make the later draws rebuild from scratch.
    pieces_ = List{};
    num_pieces_.reset();
    text_.clear();
    fraction_ = 0.0;
    pieces_overlay_.clear();
    progress_overlay_.clear();
    text_overlay_.clear();
    pieces_changed_ = fraction_changed_ = text_changed_ = true;
    queue_draw();
}

void PiecesBar::on_size_allocate(Gtk::Allocation& allocation)
{
    Gtk::DrawingArea::on_size_allocate(allocation);
    // These sizes are the only source for the layer dimensions and for the resize check in
    // draw_bar.
    width_ = allocation.get_width();
    height_ = allocation.get_height();
}

bool PiecesBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr)
{
    draw_bar(cr);
    // Returning true marks the draw as handled, so no default drawing follows.
    return true;
}

Cairo::RefPtr<Cairo::ImageSurface> PiecesBar::new_layer() const
{
    // The minimum of 1 keeps the surface valid before the first allocation, when the sizes are
    // still 0.
    return Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, std::max(width_, 1), std::max(height_, 1));
}

void PiecesBar::draw_bar(const Cairo::RefPtr<Cairo::Context>& cr)
{
    // Half a device pixel is converted to user units, so the frame stays the same thin width at
    // any scale; at scale 1 it is 0.5.
    double dx = 0.5, dy = 0.5;
    cr->device_to_user_distance(dx, dy);
    cr->set_line_width(std::max(std::abs(dx), std::abs(dy)));

    // resized is computed once and passed to every layer. prev_* are updated only after all layers
    // have been drawn, so all three see the same answer.
    const bool resized = width_ != prev_width_ || height_ != prev_height_;
    cr->save();
    // The rounded clip keeps the square layer corners out of the frame; save/restore drops the
    // clip again before the frame is stroked.
    rounded_rectangle(cr, 0, 0, width_, height_);
    cr->clip();
    draw_pieces(cr, resized);
    if (!text_.empty()) {
        draw_progress(cr, resized);
        draw_text(cr, resized);
    }
    cr->restore();

    // The 0.5 inset puts the stroke on pixel centres just inside the edge, so it is not cut in
    // half by the widget bounds.
    rounded_rectangle(cr, 0.5, 0.5, width_ - 1, height_ - 1);
    cr->set_source_rgba(0.0, 0.0, 0.0, 0.9);
    cr->stroke();

    if (resized) {
        prev_width_ = width_;
        prev_height_ = height_;
    }
}

void PiecesBar::draw_pieces(const Cairo::RefPtr<Cairo::Context>& cr, bool resized)
{
    // Without a positive piece count nothing is painted; a stale pieces layer is kept but not
    // shown.
    if (!num_pieces_ || *num_pieces_ <= 0) return;
    if (resized || pieces_changed_ || !pieces_overlay_) {
        pieces_overlay_ = new_layer();
        auto layer = Cairo::Context::create(pieces_overlay_);
        const auto config = gtkui_config();
        std::array<Rgb, COLOR_STATES.size()> colors;
        for (std::size_t i = 0; i < COLOR_STATES.size(); ++i) colors[i] = state_color(*config, COLOR_STATES[i]);

        // An absent or empty list draws num_pieces_ slices, all as "completed": no list with 100
        // pieces gives one completed run across the full width.
        const bool listed = pieces_.is_list() && !pieces_.as_list().empty();
        const std::size_t count = listed ? pieces_.as_list().size() : static_cast<std::size_t>(*num_pieces_);
        // For example, a width of 400 with 4 pieces gives slices 100 wide.
        const double piece_width = static_cast<double>(width_) / static_cast<double>(count);
        const auto state_at = [&](std::size_t i) -> std::size_t {
            if (!listed) return COLOR_STATES.size() - 1;  // completed
            const Value& v = pieces_.as_list()[i];
            // A state that is not an integer, or is outside 0–3, is drawn as state 0, "missing".
            const std::int64_t n = v.is_int() ? v.as_int() : 0;
            return n >= 0 && n < static_cast<std::int64_t>(COLOR_STATES.size()) ? static_cast<std::size_t>(n) : 0;
        };
        // Slices that share an edge pixel add up to its full coverage, so
        // narrow slices leave no translucent seams; a run of pieces in the
        // same state is one rectangle.
        layer->set_operator(Cairo::OPERATOR_ADD);
        // Runs of equal states become one rectangle each. States [3,3,0,2] over a width of 400
        // give 0–200 completed, 200–300 missing and 300–400 downloading.
        for (std::size_t i = 0; i < count;) {
            const std::size_t state = state_at(i);
            std::size_t end = i + 1;
            while (end < count && state_at(end) == state) ++end;
            const double left = piece_width * static_cast<double>(i);
            // The last slice ends at the right edge whatever the rounding.
            const double right = end == count ? width_ : piece_width * static_cast<double>(end);
            layer->set_source_rgb(colors[state].r, colors[state].g, colors[state].b);
            layer->rectangle(left, 0, right - left, height_);
            layer->fill();
            i = end;
        }
        pieces_changed_ = false;
    }
    cr->set_source(pieces_overlay_, 0, 0);
    cr->paint();
}

void PiecesBar::draw_progress(const Cairo::RefPtr<Cairo::Context>& cr, bool resized)
{
    if (resized || fraction_changed_ || !progress_overlay_) {
        progress_overlay_ = new_layer();
        auto layer = Cairo::Context::create(progress_overlay_);
        layer->set_source_rgba(0.1, 0.1, 0.1, 0.3);
        // The darkened width is width times fraction: 0.4 over 300 pixels covers 0–120. The
        // fraction is not clamped here.
        layer->rectangle(0, 0, width_ * fraction_, height_);
        layer->fill();
        fraction_changed_ = false;
    }
    cr->set_source(progress_overlay_, 0, 0);
    cr->paint();
}

void PiecesBar::draw_text(const Cairo::RefPtr<Cairo::Context>& cr, bool resized)
{
    if (resized || text_changed_ || !text_overlay_) {
        text_overlay_ = new_layer();
        auto layer = Cairo::Context::create(text_overlay_);
        auto pango = create_pango_layout(text_);
        pango->set_font_description(text_font_);
        // A width of -1 turns wrapping off, so the text stays on one line.
        pango->set_width(-1);
        int w = 0, h = 0;
        pango->get_size(w, h);
        // Pango reports sizes in Pango units, so dividing by Pango::SCALE gives pixels.
        const int text_width = w / Pango::SCALE;
        const int text_height = h / Pango::SCALE;
        layer->set_source_rgb(1.0, 1.0, 1.0);
        // The text is centred and floored to whole pixels; text wider than the bar gets a negative
        // x and is clipped at both ends.
        layer->move_to(std::floor((width_ - text_width) / 2.0), std::floor((height_ - text_height) / 2.0));
        pango->show_in_cairo_context(layer);
        text_changed_ = false;
    }
    cr->set_source(text_overlay_, 0, 0);
    cr->paint();
}

}  // namespace ostrel::gtkui
