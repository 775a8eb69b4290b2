// Runs the GTK main loop for a test: until a condition holds (or ten
// seconds pass), or until no event is pending.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>

#include <functional>

namespace ostrel::test {

// Handles every pending event.
inline void pump()
{
    while (gtk_events_pending()) gtk_main_iteration();
}

// Iterates the main loop until done() holds or ten seconds pass, then
// handles what is still pending; returns done().
inline bool pump_until(const std::function<bool()>& done)
{
    bool expired = false;
    const guint guard = g_timeout_add_seconds(
        10, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(guard);
    pump();
    return done();
}

}  // namespace ostrel::test
