// The pages of the preferences screen: one bordered input pane per settings
// category, drawn right of the category sidebar. A page turns its fields
// into daemon (core.conf) or console (console.conf) settings and back.
//
// Pages are built empty and filled by create_pane when the daemon
// configuration arrives; the Cache page fills itself when the first disk
// statistics arrive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::console {

class BasePreferencePane;

// What a page needs of the preferences screen that shows it.
class PreferencePaneHost {
public:
    virtual ~PreferencePaneHost() = default;

    // The page area: rows (screen rows - 3) and columns (screen columns -
    // sidebar width); pages are placed at row 1, column sidebar_width.
    virtual int pane_height() const = 0;
    virtual int pane_width() const = 0;
    virtual int sidebar_width() const = 0;
    // The terminal encoding the screen draws with.
    virtual std::string pane_encoding() const = 0;
    // Whether the screen shows `pane` (the current category's page).
    virtual bool is_active_pane(const BasePreferencePane& pane) const = 0;
    // Redraws the whole screen (after a page changed on its own, e.g. new
    // cache statistics).
    virtual void refresh_screen() = 0;
};

class BasePreferencePane : public WindowPane, public PopupsHandler {
public:
    // `title` is shown as given (callers pass " Interface " etc.).
    BasePreferencePane(std::string title, PreferencePaneHost& host);

    PreferencePaneHost& host() const { return host_; }
    const std::string& name() const { return name_; }

    // Adds the page's fields; the base adds none. Called once, when the
    // daemon configuration first arrives.
    virtual void create_pane(const Map& core_config, const Config& console_config);
    // Writes the page's values into `config` (daemon pages: core.conf keys,
    // "listen_ports"/"outgoing_ports" pairs and the "proxy" map; the
    // Interface page: console.conf keys without their sections).
    virtual void add_config_values(Map& config) const;
    // Sets each field with input whose name is a key of `config` (and the
    // child of a check box with a child); other names are left alone.
    void update_values(const Map& config);
    // Puts every field back to the given settings, the pairs and maps built
    // from several fields included: daemon pages read `core_config`, the
    // Interface page reads `console_config`. Used by Cancel and after Apply.
    virtual void restore(const Map& core_config, const Config& console_config);

    // Grows the pad to the content, erases it, activates the first
    // selectable field when focused and none is, and draws the fields.
    void render(int width, bool focused);
    // The window, then the top popup.
    void refresh() override;
    // A popup open takes the key (popped when closed; the screen redraws);
    // otherwise the pane's keys.
    ReadState handle_read(int c) override;
    // Every second, with whether this page is the current one; the base
    // does nothing.
    virtual void update(bool active);
    bool is_active_pane() const;
    // A text editor of this page has the keyboard: printable keys are text
    // then, not screen commands.
    bool editing_text() const;

    // --- FieldParent: the page is the parent of its fields and popups -----
    void push_popup(std::shared_ptr<Popup> popup, bool clear = false) override;
    std::shared_ptr<Popup> pop_popup() override;
    // The page area.
    int rows() const override;
    int cols() const override;
    // PopupsHandler: popups size themselves in the page.
    TermSize popup_area() const override;
    std::string popup_encoding() const override;

private:
    PreferencePaneHost& host_;
    std::string name_;
};

// Console settings: console.conf root, torrentview and cmdline sections.
class InterfacePane : public BasePreferencePane {
public:
    explicit InterfacePane(PreferencePaneHost& host);
    void create_pane(const Map& core_config, const Config& console_config) override;
    void restore(const Map& core_config, const Config& console_config) override;
    // The console.conf section ("" for the root, "torrentview", "cmdline")
    // each of this page's keys lives in.
    static std::string_view section_of(std::string_view key);
};

class DownloadsPane : public BasePreferencePane {
public:
    explicit DownloadsPane(PreferencePaneHost& host);
    void create_pane(const Map& core_config, const Config& console_config) override;
};

class NetworkPane : public BasePreferencePane {
public:
    explicit NetworkPane(PreferencePaneHost& host);
    void create_pane(const Map& core_config, const Config& console_config) override;
    void restore(const Map& core_config, const Config& console_config) override;
    // The daemon's listen port of this session, shown in the random-port
    // row; may come before or after create_pane.
    void set_active_port(int port);

private:
    int active_port_ = -1;
};

class BandwidthPane : public BasePreferencePane {
public:
    explicit BandwidthPane(PreferencePaneHost& host);
    void create_pane(const Map& core_config, const Config& console_config) override;
};

class OtherPane : public BasePreferencePane {
public:
    explicit OtherPane(PreferencePaneHost& host);
    void create_pane(const Map& core_config, const Config& console_config) override;
};

class DaemonPane : public BasePreferencePane {
public:
    explicit DaemonPane(PreferencePaneHost& host);
    void create_pane(const Map& core_config, const Config& console_config) override;
};

class QueuePane : public BasePreferencePane {
public:
    explicit QueuePane(PreferencePaneHost& host);
    void create_pane(const Map& core_config, const Config& console_config) override;
};

class ProxyPane : public BasePreferencePane {
public:
    // The highest proxy type the daemon knows (I2P).
    static constexpr int MAX_PROXY_TYPE = 6;

    explicit ProxyPane(PreferencePaneHost& host);
    void create_pane(const Map& core_config, const Config& console_config) override;
    // The whole "proxy" map, starting from the daemon's, so that an
    // unchanged page gives the map the daemon has.
    void add_config_values(Map& config) const override;
    void restore(const Map& core_config, const Config& console_config) override;

private:
    Map proxy_;
};

class CachePane : public BasePreferencePane {
public:
    // Asks the daemon for session status keys; the default calls
    // core.get_session_status on the connected client.
    using StatusFetcher = std::function<Pending<Value>(const List& keys)>;

    explicit CachePane(PreferencePaneHost& host, StatusFetcher fetch = {});
    // Stores the configuration only: the fields come with the first
    // statistics.
    void create_pane(const Map& core_config, const Config& console_config) override;
    void restore(const Map& core_config, const Config& console_config) override;
    // While active, asks for the disk statistics; the first answer builds
    // the fields, later ones update the statistics rows.
    void update(bool active) override;
    // Applies an answer of core.get_session_status (public for the screen's
    // tests and for callers that already hold statistics).
    void on_status(const Map& status);
    bool built() const { return built_; }

private:
    void build(const Map& status);

    StatusFetcher fetch_;
    Map core_config_;
    bool built_ = false;
    // One request at a time: a slow daemon does not pile up requests.
    bool waiting_ = false;
    Liveness<CachePane> alive_{this};
};

}  // namespace ostrel::console
