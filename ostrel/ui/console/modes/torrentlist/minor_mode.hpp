// A minor mode of the torrent list (searching names, moving queue
// positions): while one is active it takes the keys the list does not keep
// for itself, may rewrite the bottom bar, place the cursor and recolour
// rows.
#pragma once

#include <string>

#include "ostrel/ui/console/modes/base_mode.hpp"

namespace ostrel::console {

// The colours of one table row, as names of the colour markup.
struct RowColors {
    std::string fg = "white";
    std::string bg = "black";
    // "" for no attribute.
    std::string attr = {};
};

class MinorMode : public InputKeyHandler {
public:
    // May replace the bars (and the help hint) the list is about to draw.
    virtual void set_statusbar_args(StatusBarsLayout& layout) { (void)layout; }
    // Places (or hides) the terminal cursor after the list has drawn.
    virtual void update_cursor() {}
    // May change the colours of table row `row` (an index into the sorted
    // rows) before it is drawn.
    virtual void update_colors(int row, RowColors& colors)
    {
        (void)row;
        (void)colors;
    }
};

}  // namespace ostrel::console
