// The event view (component "EventView"): the console's event-log lines,
// oldest first, scrolled with the arrow and page keys; q or Esc goes back
// to the screen it was reached from (the torrent list).
#pragma once

#include <string>

#include "ostrel/ui/console/modes/base_mode.hpp"

namespace ostrel::console {

class ConsoleUI;

class EventView : public BaseMode {
public:
    static constexpr std::string_view COMPONENT_NAME = "EventView";

    // `parent_mode` is the screen q and Esc return to; both it and the
    // console must outlive the view. Drawn when made.
    EventView(CursesScreen& screen, ConsoleUI& console, BaseMode& parent_mode, std::string encoding = "");

    // Back to the parent screen.
    void back_to_overview();

    // Redraws every second while the component runs.
    Pending<void> update() override;
    void refresh() override;
    void on_resize(int rows, int cols) override;
    // Every key that is ready.
    void read_input() override;
    // One key as read_input handles it.
    void handle_key(int c);

    // Index of the first event shown.
    int offset() const { return offset_; }

private:
    void clamp_offset();

    ConsoleUI& console_;
    BaseMode& parent_mode_;
    int offset_ = 0;
};

}  // namespace ostrel::console
