// Connecting the signal handlers named in a builder file to C++ functions.
//
// Builder files name handlers by text; one generic closure per connection
// passes the emitting object and the signal's parameters to the handler
// registered under that name, whatever the signal's signature.
#pragma once

#include <gdk/gdk.h>
#include <glib-object.h>
#include <glibmm/objectbase.h>
#include <glibmm/refptr.h>
#include <glibmm/wrap.h>
#include <gtkmm/builder.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ostrel::gtkui {

struct SignalArgs {
    // The object that emitted the signal.
    GObject* sender = nullptr;
    // The signal's own parameters, after the sender.
    const GValue* params = nullptr;
    std::size_t param_count = 0;
    // Where a signal with a return value takes it; null for void signals.
    GValue* return_value = nullptr;
    std::string_view signal_name;
    std::string_view handler_name;

    // The C++ wrapper of the sender, or null when it is not a T.
    template <typename T>
    T* sender_as() const
    {
        return dynamic_cast<T*>(Glib::wrap_auto(sender, false));
    }
    // Parameter i (0 = the first after the sender). Throws std::out_of_range.
    const GValue& param(std::size_t i) const;
    // The wrapper of an object parameter, or null.
    template <typename T>
    T* param_as(std::size_t i) const
    {
        const GValue& v = param(i);
        if (!G_VALUE_HOLDS_OBJECT(&v)) return nullptr;
        auto* obj = static_cast<GObject*>(g_value_get_object(&v));
        return obj ? dynamic_cast<T*>(Glib::wrap_auto(obj, false)) : nullptr;
    }
    // An event parameter (the "*-event" signals), or null.
    GdkEvent* param_event(std::size_t i) const;
    // Sets a boolean return value (true stops an event's default handling).
    // Ignored for signals that return nothing.
    void set_return(bool value) const;
};

using SignalHandler = std::function<void(SignalArgs&)>;
using HandlerMap = std::map<std::string, SignalHandler, std::less<>>;

// Connects every signal of the builder's objects to the handler of its
// name in `handlers`. A name with no handler throws std::runtime_error
// naming it, before anything is connected.
void connect_builder_signals(const Glib::RefPtr<Gtk::Builder>& builder, const HandlerMap& handlers);

}  // namespace ostrel::gtkui
