/*
 * Checks connect_builder_signals, which binds the handler names in a Gtk::Builder UI description
 * to callbacks taken from a HandlerMap. Each test builds the widgets from UI, connects a map made
 * by handlers(), then emits signals directly and reads what the callbacks wrote into the Seen
 * record. The cases cover passing the sender and signal parameters, a boolean return value that
 * decides whether later handlers run, and an incomplete map, which must throw naming the missing
 * handler and leave no signal of the builder connected.
 */
#include "ostrel/ui/gtk3/builder_signals.hpp"

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/eventbox.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace ostrel::gtkui {
namespace {

// Three widgets, each with one signal whose handler name must match a key of handlers(); the
// entry's secondary icon gives icon-press a position to report.
constexpr const char* UI = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="3.24"/>
  <object class="GtkBox" id="box">
    <property name="visible">True</property>
    <child>
      <object class="GtkButton" id="button">
        <property name="label">Press</property>
        <signal name="clicked" handler="on_button_clicked"/>
      </object>
    </child>
    <child>
      <object class="GtkEntry" id="entry">
        <property name="secondary-icon-name">edit-clear</property>
        <signal name="icon-press" handler="on_entry_icon_press"/>
      </object>
    </child>
    <child>
      <object class="GtkEventBox" id="events">
        <signal name="button-press-event" handler="on_events_button_press"/>
      </object>
    </child>
  </object>
</interface>
)";

// Written by the handlers and read by the tests; the starting values (null, -1, GDK_NOTHING) show
// a handler that never ran.
struct Seen {
    Gtk::Button* clicked_by = nullptr;
    Gtk::Entry* icon_pressed_on = nullptr;
    int icon_position = -1;
    GdkEventType icon_event_type = GDK_NOTHING;
    // What the event-box handler returns; the boolean test sets it before each emission.
    bool press_answer = false;
    bool after_press_ran = false;
};

class BuilderSignalsTest : public ::testing::Test {
protected:
    // Builds a fresh map on each call, so a test may erase entries from its own copy; the handlers
    // capture this, so they must not outlive the fixture.
    HandlerMap handlers()
    {
        return {
            {"on_button_clicked", [this](SignalArgs& a) { seen.clicked_by = a.sender_as<Gtk::Button>(); }},
            {"on_entry_icon_press",
             [this](SignalArgs& a) {
                 seen.icon_pressed_on = a.sender_as<Gtk::Entry>();
                 // Parameter 0 of icon-press is the icon position enum and parameter 1 the event;
                 // the event is checked for null before its type is read.
                 seen.icon_position = g_value_get_enum(&a.param(0));
                 if (const GdkEvent* e = a.param_event(1)) seen.icon_event_type = e->type;
             }},
            {"on_events_button_press", [this](SignalArgs& a) { a.set_return(seen.press_answer); }},
        };
    }

    // Built anew for each test, so connections made in one test never reach the next.
    Glib::RefPtr<Gtk::Builder> builder = Gtk::Builder::create_from_string(UI);
    Seen seen;
};

TEST_F(BuilderSignalsTest, HandlersGetSenderAndParameters)
{
    connect_builder_signals(builder, handlers());
    Gtk::Button* button = nullptr;
    Gtk::Entry* entry = nullptr;
    builder->get_widget("button", button);
    builder->get_widget("entry", entry);

    button->clicked();
    EXPECT_EQ(seen.clicked_by, button);

    // The unique_ptr frees the event with gdk_event_free when the test ends.
    std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> press(gdk_event_new(GDK_BUTTON_PRESS), &gdk_event_free);
    // Emitted through GObject so that the position and the event reach the handler exactly as
    // given here.
    g_signal_emit_by_name(entry->gobj(), "icon-press", GTK_ENTRY_ICON_SECONDARY, press.get());
    EXPECT_EQ(seen.icon_pressed_on, entry);
    EXPECT_EQ(seen.icon_position, GTK_ENTRY_ICON_SECONDARY);
    EXPECT_EQ(seen.icon_event_type, GDK_BUTTON_PRESS);
}

TEST_F(BuilderSignalsTest, BooleanAnswerDecidesWhetherLaterHandlersRun)
{
    connect_builder_signals(builder, handlers());
    Gtk::EventBox* events = nullptr;
    builder->get_widget("events", events);
    // Connected with after set to true, so it runs after the builder-connected handler and only
    // when that handler returned false.
    events->signal_button_press_event().connect(
        [this](GdkEventButton*) {
            seen.after_press_ran = true;
            return false;
        },
        true);

    for (const bool answer : {true, false}) {
        seen.press_answer = answer;
        seen.after_press_ran = false;
        std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> press(gdk_event_new(GDK_BUTTON_PRESS), &gdk_event_free);
        // Starts opposite to the expected answer, so the check below fails if the emission never
        // writes the return value.
        gboolean handled = !answer;
        g_signal_emit_by_name(events->gobj(), "button-press-event", press.get(), &handled);
        EXPECT_EQ(handled != FALSE, answer) << answer;
        // True stops the emission and the later handler stays silent; false lets it run.
        EXPECT_EQ(seen.after_press_ran, !answer) << answer;
    }
}

TEST_F(BuilderSignalsTest, MissingHandlerIsNamedAndNothingConnects)
{
    auto partial = handlers();
    // The button's handler stays, so any connection made before the failure would show up below.
    partial.erase("on_entry_icon_press");
    try {
        connect_builder_signals(builder, partial);
        FAIL() << "a missing handler was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("on_entry_icon_press"), std::string::npos) << e.what();
    }
    Gtk::Button* button = nullptr;
    builder->get_widget("button", button);
    // Had connecting stopped at the missing handler rather than before any connection, this click
    // would set clicked_by.
    button->clicked();
    EXPECT_EQ(seen.clicked_by, nullptr);
}

}  // namespace
}  // namespace ostrel::gtkui
