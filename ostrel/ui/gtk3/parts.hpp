// The parts of the desktop interface as GtkUI makes them, handed to each
// part at construction so that it reaches its collaborators by type rather
// than by name. GtkUI fills an entry as soon as its part exists and keeps the
// struct for as long as any part lives, so a part made before another (the
// main window before the menu bar that it asks, the menu bar before the
// dialogs that it opens) still finds it at the time it calls.
//
// An entry is null while its part does not exist: before GtkUI made it, and
// in tests that build only some parts. Each caller says at its call what it
// does then; a part that cannot work without another takes it as a
// reference instead. The component registry still holds every part by name,
// for the start and stop order and for plugins.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::ui {
class SessionProxy;
class TrackerIcons;
}  // namespace ostrel::ui

namespace ostrel::gtkui {

class AddTorrentDialog;
class ConnectionManager;
class FilterTreeView;
class IPCInterface;
class MainWindow;
class MenuBar;
class PluginManager;
class Preferences;
class QueuedTorrents;
class SideBar;
class StatusBar;
class SystemTray;
class ToolBar;
class TorrentDetails;
class TorrentView;

struct Parts {
    QueuedTorrents* queued_torrents = nullptr;
    IPCInterface* ipc_interface = nullptr;
    ui::TrackerIcons* tracker_icons = nullptr;
    ui::SessionProxy* session_proxy = nullptr;
    MainWindow* main_window = nullptr;
    MenuBar* menubar = nullptr;
    ToolBar* toolbar = nullptr;
    TorrentView* torrentview = nullptr;
    TorrentDetails* torrentdetails = nullptr;
    SideBar* sidebar = nullptr;
    FilterTreeView* filtertreeview = nullptr;
    Preferences* preferences = nullptr;
    SystemTray* systemtray = nullptr;
    StatusBar* statusbar = nullptr;
    AddTorrentDialog* add_torrent_dialog = nullptr;
    PluginManager* plugin_manager = nullptr;
    ConnectionManager* connection_manager = nullptr;
};

// The part behind an entry, for a part that cannot be made without it: a
// missing one is a wiring fault of the program, said at once rather than
// found later as a call that did nothing.
template <class T>
T& required_part(T* part, std::string_view name)
{
    if (part == nullptr) throw std::logic_error("The part " + std::string(name) + " is not made yet");
    return *part;
}

// Owns one part and keeps its entry in Parts in step: set once the part is
// made, null from the moment it starts to go, so that no part destroyed
// later (nor a toolkit signal fired meanwhile) reaches it.
template <class T>
class OwnedPart {
public:
    explicit OwnedPart(T*& entry) : entry_(entry) {}
    ~OwnedPart() { reset(); }
    OwnedPart(const OwnedPart&) = delete;
    OwnedPart& operator=(const OwnedPart&) = delete;

    template <class... Args>
    T& make(Args&&... args)
    {
        reset();
        owner_ = std::make_unique<T>(std::forward<Args>(args)...);
        entry_ = owner_.get();
        return *owner_;
    }
    void reset()
    {
        entry_ = nullptr;
        owner_.reset();
    }

    T* get() const { return owner_.get(); }
    T& operator*() const { return *owner_; }
    T* operator->() const { return owner_.get(); }
    explicit operator bool() const { return owner_ != nullptr; }

private:
    T*& entry_;
    std::unique_ptr<T> owner_;
};

}  // namespace ostrel::gtkui
