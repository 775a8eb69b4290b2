/*
 * Binds the Options page widgets to per-torrent status keys through one table, so a single loop in
 * each direction converts between widgets and status values according to each widget's accessor
 * kind. update() asks the session proxy for the selected torrents' options. on_status() merges the
 * answers into one map taken from the first torrent, records the keys whose values differ between
 * torrents, rewrites only the widgets whose value changed and disables Apply. apply() compares
 * each widget with that last shown map and sends only the options that differ, in a single daemon
 * call. A liveness token makes handlers and answers that outlive the tab do nothing.
 */
#include "ostrel/ui/gtk3/options_tab.hpp"

#include <gdk/gdk.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "ostrel/async/component.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/services/session_proxy.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.options_tab");

constexpr std::string_view OPTIONS_TAB_TABS_FILE = "main_window.tabs.ui";
constexpr std::string_view OPTIONS_TAB = "options_tab";
constexpr std::string_view OPTIONS_TAB_LABEL = "options_tab_label";
constexpr std::string_view BUTTON_APPLY = "button_apply";
constexpr std::string_view CHOOSER_BOX = "hbox_move_completed_path_chooser";
constexpr std::string_view SPIN_MAX_DOWNLOAD = "spin_max_download";
constexpr std::string_view SPIN_MAX_UPLOAD = "spin_max_upload";
constexpr std::string_view SPIN_MAX_CONNECTIONS = "spin_max_connections";
constexpr std::string_view SPIN_MAX_UPLOAD_SLOTS = "spin_max_upload_slots";
constexpr std::string_view CHK_PRIORITIZE_FIRST_LAST = "chk_prioritize_first_last";
constexpr std::string_view CHK_SEQUENTIAL_DOWNLOAD = "chk_sequential_download";
constexpr std::string_view CHK_AUTO_MANAGED = "chk_auto_managed";
constexpr std::string_view CHK_STOP_AT_RATIO = "chk_stop_at_ratio";
constexpr std::string_view CHK_REMOVE_AT_RATIO = "chk_remove_at_ratio";
constexpr std::string_view SPIN_STOP_RATIO = "spin_stop_ratio";
constexpr std::string_view CHK_MOVE_COMPLETED = "chk_move_completed";
constexpr std::string_view CHK_SHARED = "chk_shared";
constexpr std::string_view SUMMARY_OWNER = "summary_owner";
constexpr std::string_view CHK_SUPER_SEEDING = "chk_super_seeding";

// The handler names the tab registers on the main window through handlers(); the builder's signals
// reach the tab only under these names.
constexpr std::string_view ON_BUTTON_APPLY_CLICKED = "on_button_apply_clicked";
constexpr std::string_view ON_OPTIONS_TAB_CHK_TOGGLED = "on_chk_toggled";
constexpr std::string_view ON_CHK_MOVE_COMPLETED_TOGGLED = "on_chk_move_completed_toggled";
constexpr std::string_view ON_CHK_STOP_AT_RATIO_TOGGLED = "on_chk_stop_at_ratio_toggled";
constexpr std::string_view ON_SPIN_VALUE_CHANGED = "on_spin_value_changed";

// The owner is shown but never sent by apply(), and it does not count as an option when deciding
// whether a torrent's status holds any.
const std::string OWNER_KEY = "owner";
const std::string STOP_AT_RATIO_KEY = "stop_at_ratio";
const std::string MOVE_COMPLETED_PATH_KEY = "move_completed_path";

// Accessors: "value" and "value_as_int" for spin buttons, "active" for
// check boxes, "text" for the owner label (shown only).
constexpr std::string_view VALUE = "value";
constexpr std::string_view VALUE_AS_INT = "value_as_int";
constexpr std::string_view ACTIVE = "active";
constexpr std::string_view TEXT = "text";

// One row per bound widget: the builder id, how its value is read and written (one of the
// accessors above), and the status key it shows.
struct Bound {
    std::string_view id;
    std::string_view accessor;
    std::string_view key;
};

// The constructor registers each row as a tab widget with just this one status key, which
// on_status and apply read back as status_keys.front().
constexpr Bound BOUND_WIDGETS[] = {
    {SPIN_MAX_DOWNLOAD, VALUE, "max_download_speed"},
    {SPIN_MAX_UPLOAD, VALUE, "max_upload_speed"},
    {SPIN_MAX_CONNECTIONS, VALUE_AS_INT, "max_connections"},
    {SPIN_MAX_UPLOAD_SLOTS, VALUE_AS_INT, "max_upload_slots"},
    {CHK_PRIORITIZE_FIRST_LAST, ACTIVE, "prioritize_first_last_pieces"},
    {CHK_SEQUENTIAL_DOWNLOAD, ACTIVE, "sequential_download"},
    {CHK_AUTO_MANAGED, ACTIVE, "auto_managed"},
    {CHK_STOP_AT_RATIO, ACTIVE, "stop_at_ratio"},
    {CHK_REMOVE_AT_RATIO, ACTIVE, "remove_at_ratio"},
    {SPIN_STOP_RATIO, VALUE, "stop_ratio"},
    {CHK_MOVE_COMPLETED, ACTIVE, "move_completed"},
    {CHK_SHARED, ACTIVE, "shared"},
    {SUMMARY_OWNER, TEXT, "owner"},
    {CHK_SUPER_SEEDING, ACTIVE, "super_seeding"},
};

// Keys that edit a spin button's text: digits, the decimal point, the
// minus sign and deletions, on the main keyboard or the keypad.
bool is_spin_edit_key(guint keyval)
{
    // Key names look like "5", "KP_5", "period" or "BackSpace". Stripping the keypad prefix and
    // lowercasing lets one test cover both keyboards: "KP_7" becomes "7" and passes the digit
    // test, and "BackSpace" becomes "backspace".
    const char* raw = gdk_keyval_name(keyval);
    if (!raw) return false;
    std::string name(raw);
    if (name.starts_with("KP_")) name.erase(0, 3);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0]))) return true;
    return name == "period" || name == "minus" || name == "delete" || name == "backspace";
}

}  // namespace

const BuilderUsage& options_tab_builder_usage()
{
    static const BuilderUsage usage{
        {OPTIONS_TAB_TABS_FILE},
        {OPTIONS_TAB, OPTIONS_TAB_LABEL, BUTTON_APPLY, CHOOSER_BOX, SPIN_MAX_DOWNLOAD, SPIN_MAX_UPLOAD,
         SPIN_MAX_CONNECTIONS, SPIN_MAX_UPLOAD_SLOTS, CHK_PRIORITIZE_FIRST_LAST, CHK_SEQUENTIAL_DOWNLOAD,
         CHK_AUTO_MANAGED, CHK_STOP_AT_RATIO, CHK_REMOVE_AT_RATIO, SPIN_STOP_RATIO, CHK_MOVE_COMPLETED, CHK_SHARED,
         SUMMARY_OWNER, CHK_SUPER_SEEDING},
        {ON_BUTTON_APPLY_CLICKED, ON_OPTIONS_TAB_CHK_TOGGLED, ON_CHK_MOVE_COMPLETED_TOGGLED,
         ON_CHK_STOP_AT_RATIO_TOGGLED, ON_SPIN_VALUE_CHANGED},
    };
    return usage;
}

OptionsTab::OptionsTab(const Parts& parts)
    : Tab(parts, "Options", std::string(OPTIONS_TAB), std::string(OPTIONS_TAB_LABEL)), alive_(this)
{
    for (const auto& bound : BOUND_WIDGETS) {
        auto& widget = add_tab_widget(std::string(bound.id), {}, {std::string(bound.key)});
        // The accessor picks which conversion widget_value and set_widget_value apply to this
        // widget.
        widget.accessor = std::string(bound.accessor);
    }
    const auto builder = main_builder();
    page_ = builder_widget<Gtk::Widget>(builder, OPTIONS_TAB);
    button_apply_ = builder_widget<Gtk::Button>(builder, BUTTON_APPLY);
    chk_move_completed_ = builder_widget<Gtk::CheckButton>(builder, CHK_MOVE_COMPLETED);
    chk_stop_at_ratio_ = builder_widget<Gtk::CheckButton>(builder, CHK_STOP_AT_RATIO);
    spin_stop_ratio_ = builder_widget<Gtk::SpinButton>(builder, SPIN_STOP_RATIO);
    chk_remove_at_ratio_ = builder_widget<Gtk::CheckButton>(builder, CHK_REMOVE_AT_RATIO);
    chooser_box_ = builder_widget<Gtk::Box>(builder, CHOOSER_BOX);

    path_chooser_ = std::make_unique<PathChooser>(PATHS_LIST_KEY, &main_window().window());
    chooser_box_->pack_start(*path_chooser_, true, true);
    path_chooser_->show();
    // Starts out matching the move-completed box; that box's toggle handler keeps the two in step
    // afterwards.
    path_chooser_->set_sensitive(chk_move_completed_->get_active());
    // The path chooser is not in the table, so its key is requested by hand, and on_status and
    // apply handle it apart from the table loop.
    status_keys_.push_back(MOVE_COMPLETED_PATH_KEY);

    const auto weak = alive_.watch();
    connections_.push_back(path_chooser_->signal_text_changed().connect([weak](const std::string&) {
        if (auto* self = weak.get()) self->set_apply_sensitive(true);
    }));
    // Typing into a spin button changes its value only when the text is
    // committed; Apply is offered from the first key.
    for (const auto& [id, widget] : tab_widgets_) {
        if (!id.starts_with("spin_")) continue;
        auto* spin = dynamic_cast<Gtk::SpinButton*>(widget.obj);
        if (!spin) continue;
        // The false argument connects this before the default handler, so the key is seen before
        // the spin button consumes it; returning false lets the key go on to edit the text.
        connections_.push_back(spin->signal_key_press_event().connect(
            [weak](GdkEventKey* event) {
                if (auto* self = weak.get(); self && event && is_spin_edit_key(event->keyval))
                    self->set_apply_sensitive(true);
                return false;
            },
            false));
    }
    // Registered last, once every pointer the handlers dereference is set.
    main_window().connect_signals(handlers());
}

OptionsTab::~OptionsTab()
{
    // Revoked first, so any signal emitted while the connections and the chooser are torn down
    // finds the tab gone.
    alive_.revoke();
    for (auto& connection : connections_) connection.disconnect();
    path_chooser_.reset();
}

HandlerMap OptionsTab::handlers()
{
    const auto weak = alive_.watch();
    HandlerMap map;
    map.emplace(ON_BUTTON_APPLY_CLICKED, [weak](SignalArgs&) {
        if (auto* self = weak.get()) self->apply();
    });
    map.emplace(ON_OPTIONS_TAB_CHK_TOGGLED, [weak](SignalArgs& args) {
        if (auto* self = weak.get()) self->on_chk_toggled(args.sender_as<Gtk::CheckButton>());
    });
    // The move-completed and stop-at-ratio boxes have their own handlers: each does the common
    // toggle work, then enables or disables the widgets that box governs.
    map.emplace(ON_CHK_MOVE_COMPLETED_TOGGLED, [weak](SignalArgs&) {
        auto* self = weak.get();
        if (!self) return;
        auto& tab = *self;
        tab.on_chk_toggled(tab.chk_move_completed_);
        tab.path_chooser_->set_sensitive(tab.chk_move_completed_->get_active());
    });
    map.emplace(ON_CHK_STOP_AT_RATIO_TOGGLED, [weak](SignalArgs&) {
        auto* self = weak.get();
        if (!self) return;
        auto& tab = *self;
        tab.on_chk_toggled(tab.chk_stop_at_ratio_);
        tab.set_ratio_widgets_sensitive(tab.chk_stop_at_ratio_->get_active());
    });
    map.emplace(ON_SPIN_VALUE_CHANGED, [weak](SignalArgs&) {
        if (auto* self = weak.get()) self->set_apply_sensitive(true);
    });
    return map;
}

void OptionsTab::on_chk_toggled(Gtk::CheckButton* check)
{
    // A user click settles an inconsistent box to one value for all torrents; apply() uses the
    // cleared flag to decide to send it.
    if (check) check->set_inconsistent(false);
    set_apply_sensitive(true);
}

void OptionsTab::set_apply_sensitive(bool sensitive)
{
    button_apply_->set_sensitive(sensitive);
}

void OptionsTab::set_ratio_widgets_sensitive(bool sensitive)
{
    spin_stop_ratio_->set_sensitive(sensitive);
    chk_remove_at_ratio_->set_sensitive(sensitive);
}

void OptionsTab::update()
{
    // Without a torrent list (a partial interface) nothing is selected.
    const auto* view = parts().torrentview;
    const std::vector<std::string> ids = view ? view->get_selected_torrents() : std::vector<std::string>{};
    if (ids.empty()) {
        page_->set_sensitive(false);
        return;
    }
    // A new selection drops the shown values, so the first answer for it rewrites every widget
    // rather than only the changed ones.
    if (torrent_ids_ != ids) clear();
    // Stays insensitive while an earlier answer for this same selection carried no options.
    page_->set_sensitive(!no_status_);
    auto* proxy = parts().session_proxy;
    if (!proxy) return;
    torrent_ids_ = ids;
    List id_list(ids.begin(), ids.end());
    proxy->get_torrents_status(Map{{"id", Value(std::move(id_list))}}, status_keys_)
        .add_callbacks(
            [weak = alive_.watch()](const Map& torrents) {
                if (auto* self = weak.get()) self->on_status(torrents);
            },
            [](const Failure& f) { logger().debug("Unable to get the torrent options: {}", f.describe()); });
}

void OptionsTab::clear()
{
    torrent_ids_.reset();
    prev_status_.reset();
    inconsistent_keys_.clear();
    no_status_ = false;
}

void OptionsTab::on_status(const Map& torrents)
{
    // Cleared meanwhile: the selection this answer was for is gone.
    if (!torrent_ids_) return;
    // A torrent counts once its status holds an option; the owner alone is
    // what the torrent list keeps of every torrent.
    const auto has_options = [this](const Map& status) {
        return std::ranges::any_of(status_keys_, [&](const std::string& key) {
            return key != OWNER_KEY && status.find_string(key) != nullptr;
        });
    };
    std::vector<const Map*> statuses;
    for (const auto& [id, status] : torrents)
        if (status.is_map() && has_options(status.as_map())) statuses.push_back(&status.as_map());
    if (statuses.empty()) {
        // No status for any selected torrent: what the widgets show belongs
        // to no torrent of this selection, so nothing may be edited until a
        // status arrives.
        if (!prev_status_) {
            no_status_ = true;
            page_->set_sensitive(false);
            set_apply_sensitive(false);
        }
        return;
    }
    if (no_status_) {
        no_status_ = false;
        page_->set_sensitive(true);
    }
    // The first torrent's values stand for all. A key is inconsistent when another torrent has it
    // with a different value; keys missing on either side are not compared. Example:
    // sequential_download false, true, false gives combined false, with the key marked
    // inconsistent.
    Map combined = *statuses.front();
    std::set<std::string> inconsistent;
    for (std::size_t i = 1; i < statuses.size(); ++i) {
        for (const auto& key : status_keys_) {
            const Value* first = combined.find_string(key);
            const Value* other = statuses[i]->find_string(key);
            if (first && other && *first != *other) inconsistent.insert(key);
        }
    }
    // Mnemonic labels; the plural wording appears once more than one torrent has options.
    button_apply_->set_label(statuses.size() > 1 ? _("_Apply to selected") : _("_Apply"));

    const bool nothing_shown = !prev_status_;
    // Nothing changed since the last answer: returning here keeps the user's unapplied edits and
    // leaves Apply as it is.
    if (!nothing_shown && *prev_status_ == combined && inconsistent == inconsistent_keys_) return;
    const auto was_inconsistent = std::exchange(inconsistent_keys_, std::move(inconsistent));
    for (auto& [id, widget] : tab_widgets_) {
        const std::string& key = widget.status_keys.front();
        const Value* value = combined.find_string(key);
        if (!value) continue;
        const Value* old = nothing_shown ? nullptr : prev_status_->find_string(key);
        const bool changed = !old || *old != *value;
        // Only changed values are written, so a repeated answer does not overwrite a widget whose
        // status stayed the same.
        if (changed) set_widget_value(widget, *value);
        auto* check = dynamic_cast<Gtk::CheckButton*>(widget.obj);
        const bool mark = inconsistent_keys_.contains(key);
        // The inconsistent mark is rewritten when the value was rewritten, or when the key moved
        // into or out of the inconsistent set.
        if (check && (changed || was_inconsistent.contains(key) != mark)) check->set_inconsistent(mark);
    }
    if (const Value* path = combined.find_string(MOVE_COMPLETED_PATH_KEY); path && path->is_string()) {
        const Value* old = nothing_shown ? nullptr : prev_status_->find_string(MOVE_COMPLETED_PATH_KEY);
        if (!old || *old != *path) path_chooser_->set_text(path->as_string(), false, true);
    }
    // The ratio widgets follow the shown stop_at_ratio value; the path chooser follows the
    // move-completed box as it now stands.
    if (const Value* stop = combined.find_string(STOP_AT_RATIO_KEY); stop && stop->is_bool())
        set_ratio_widgets_sensitive(stop->as_bool());
    path_chooser_->set_sensitive(chk_move_completed_->get_active());
    // What is shown now matches the daemon's answer, so there is nothing to apply.
    set_apply_sensitive(false);
    prev_status_ = std::move(combined);
}

Value OptionsTab::widget_value(const TabWidget& widget) const
{
    // VALUE yields a float and VALUE_AS_INT an integer. A widget of an unexpected type yields an
    // empty Value.
    if (widget.accessor == VALUE || widget.accessor == VALUE_AS_INT) {
        const auto* spin = dynamic_cast<const Gtk::SpinButton*>(widget.obj);
        if (!spin) return Value();
        return widget.accessor == VALUE ? Value(spin->get_value()) : Value(spin->get_value_as_int());
    }
    if (widget.accessor == ACTIVE) {
        const auto* check = dynamic_cast<const Gtk::CheckButton*>(widget.obj);
        return check ? Value(check->get_active()) : Value();
    }
    if (widget.accessor == TEXT) {
        const auto* label = dynamic_cast<const Gtk::Label*>(widget.obj);
        return label ? Value(std::string(label->get_text())) : Value();
    }
    return Value();
}

void OptionsTab::set_widget_value(const TabWidget& widget, const Value& value)
{
    // A value of the wrong kind leaves the widget as it is.
    if (widget.accessor == VALUE || widget.accessor == VALUE_AS_INT) {
        if (auto* spin = dynamic_cast<Gtk::SpinButton*>(widget.obj); spin && value.is_number())
            spin->set_value(value.as_float());
    } else if (widget.accessor == ACTIVE) {
        if (auto* check = dynamic_cast<Gtk::CheckButton*>(widget.obj); check && value.is_bool())
            check->set_active(value.as_bool());
    } else if (widget.accessor == TEXT) {
        // Any kind of value is accepted for the label and written in its string form.
        if (auto* label = dynamic_cast<Gtk::Label*>(widget.obj)) label->set_text(value.str());
    }
}

void OptionsTab::apply()
{
    // Disabled first, even when nothing ends up being sent.
    set_apply_sensitive(false);
    // There is nothing to compare against before the first answer for the selection.
    if (!torrent_ids_ || !prev_status_) return;
    Map options;
    for (const auto& [id, widget] : tab_widgets_) {
        const std::string& key = widget.status_keys.front();
        if (key == OWNER_KEY) continue;
        const Value current = widget_value(widget);
        const Value* shown = prev_status_->find_string(key);
        // A key missing from the shown status is never sent.
        bool send = shown && current != *shown;
        // A box the user settled for all torrents is sent even when its
        // value equals the first torrent's.
        if (!send && inconsistent_keys_.contains(key)) {
            const auto* check = dynamic_cast<const Gtk::CheckButton*>(widget.obj);
            send = check && !check->get_inconsistent();
        }
        if (send) options.set(key, current);
    }
    // The path is compared as text; a shown value that is not a string always counts as changed.
    if (const Value* shown = prev_status_->find_string(MOVE_COMPLETED_PATH_KEY)) {
        const std::string text = path_chooser_->get_text();
        if (!shown->is_string() || shown->as_string() != text) options.set(MOVE_COMPLETED_PATH_KEY, text);
    }
    // No call is made without changes; a failed call is only logged, and Apply stays disabled.
    if (options.empty()) return;
    List ids(torrent_ids_->begin(), torrent_ids_->end());
    daemon_call("core.set_torrent_options", List{Value(std::move(ids)), Value(std::move(options))})
        .add_callbacks(
            [](const Value&) {},
            [](const Failure& f) { logger().warning("Unable to set the torrent options: {}", f.describe()); });
}

}  // namespace ostrel::gtkui
