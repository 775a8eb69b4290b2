/*
 * Wires the signals named in a builder file to C++ handlers looked up by name.
 * connect_builder_signals first collects every connection request and checks that each handler
 * name exists. It then creates one GClosure per request, owning a ClosureData copy of the handler.
 * When a signal fires, marshal unpacks the raw GValues into a SignalArgs and calls the handler.
 * The SignalArgs accessors read typed parameters and set a boolean return value.
 */
#include "ostrel/ui/gtk3/builder_signals.hpp"

#include <glibmm/exceptionhandler.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace ostrel::gtkui {

namespace {

// What the builder asks to connect; collected first so that a missing
// handler is reported before any signal is wired.
struct Request {
    GObject* object;
    std::string signal;
    std::string handler;
    bool after;
};

struct ClosureData {
    SignalHandler handler;
    std::string signal;
    std::string name;
};

// Only records the request. The builder's connect object is ignored, and of the flags only
// G_CONNECT_AFTER is kept.
void collect(GtkBuilder*, GObject* object, const gchar* signal_name, const gchar* handler_name, GObject*,
             GConnectFlags flags, gpointer user_data)
{
    static_cast<std::vector<Request>*>(user_data)->push_back(
        Request{object, signal_name, handler_name, (flags & G_CONNECT_AFTER) != 0});
}

// params[0] is the emitting instance. The rest are shifted so that the handler's param(0) is the
// signal's first real parameter: with n_params 3, param_count is 2.
void marshal(GClosure* closure, GValue* return_value, guint n_params, const GValue* params, gpointer, gpointer)
{
    const auto* data = static_cast<const ClosureData*>(closure->data);
    SignalArgs args;
    args.sender = n_params > 0 ? static_cast<GObject*>(g_value_get_object(&params[0])) : nullptr;
    args.params = n_params > 1 ? params + 1 : nullptr;
    args.param_count = n_params > 1 ? n_params - 1 : 0;
    args.return_value = return_value;
    args.signal_name = data->signal;
    args.handler_name = data->name;
    // An exception must not cross GTK's C frames.
    try {
        data->handler(args);
    } catch (...) {
        // Any exception goes to glibmm's registered exception handlers instead of unwinding into
        // GTK.
        Glib::exception_handlers_invoke();
    }
}

// Wrapping the pointer in a temporary unique_ptr deletes the ClosureData when its closure is
// finalized.
void free_data(gpointer data, GClosure*)
{
    std::unique_ptr<ClosureData>(static_cast<ClosureData*>(data));
}

}  // namespace

const GValue& SignalArgs::param(std::size_t i) const
{
    // The message names both the signal and the index that was asked for.
    if (i >= param_count)
        throw std::out_of_range("signal " + std::string(signal_name) + " has no parameter " + std::to_string(i));
    return params[i];
}

GdkEvent* SignalArgs::param_event(std::size_t i) const
{
    const GValue& v = param(i);
    // Returns null, rather than throwing, when the parameter is not a GdkEvent.
    if (!G_VALUE_HOLDS(&v, GDK_TYPE_EVENT)) return nullptr;
    return static_cast<GdkEvent*>(g_value_get_boxed(&v));
}

void SignalArgs::set_return(bool value) const
{
    // Writes the value only when the signal has a boolean return slot; otherwise the call does
    // nothing.
    if (return_value && G_VALUE_HOLDS_BOOLEAN(return_value)) g_value_set_boolean(return_value, value);
}

void connect_builder_signals(const Glib::RefPtr<Gtk::Builder>& builder, const HandlerMap& handlers)
{
    std::vector<Request> requests;
    gtk_builder_connect_signals_full(builder->gobj(), &collect, &requests);
    for (const auto& r : requests)
        if (handlers.find(r.handler) == handlers.end())
            throw std::runtime_error("no handler for the builder signal handler name " + r.handler + " (signal " +
                                     r.signal + ")");
    for (const auto& r : requests) {
        // The closure owns its copy of the handler and frees it with itself.
        auto data = std::make_unique<ClosureData>(ClosureData{handlers.find(r.handler)->second, r.signal, r.handler});
        // The closure's data points at the ClosureData. Ownership passes to the finalize notifier
        // through release, so the data lives exactly as long as the closure.
        GClosure* closure = g_closure_new_simple(sizeof(GClosure), data.get());
        g_closure_add_finalize_notifier(closure, data.release(), &free_data);
        g_closure_set_marshal(closure, &marshal);
        // r.after makes the handler run after the signal's default handler, as the builder file
        // asked.
        g_signal_connect_closure(r.object, r.signal.c_str(), closure, r.after);
    }
}

}  // namespace ostrel::gtkui
