// The daemon configuration cache: a copy of the daemon's `core.conf`,
// loaded when started and kept current by ConfigValueChangedEvent.
//
// Reads are answered by the copy. A write goes to the daemon and returns at
// once; the copy changes only when the daemon's change event comes back, so
// it never holds a value the daemon refused.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {

class CoreConfig : public Component {
public:
    // Walks the key names of the cached map.
    class KeyIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = const Value*;
        using reference = const Value&;

        KeyIterator() = default;
        explicit KeyIterator(Map::const_iterator it) : it_(it) {}
        reference operator*() const { return it_->first; }
        pointer operator->() const { return &it_->first; }
        KeyIterator& operator++()
        {
            ++it_;
            return *this;
        }
        KeyIterator operator++(int)
        {
            KeyIterator before = *this;
            ++it_;
            return before;
        }
        friend bool operator==(const KeyIterator&, const KeyIterator&) = default;

    private:
        Map::const_iterator it_;
    };

    // The change handler is registered at once and stays for the life of
    // the object, stopped or not.
    explicit CoreConfig(Client& client = ui::client());
    ~CoreConfig() override;

    // Replaces the copy by the daemon's configuration; fires with it. An
    // answer is dropped from the copy (its caller still gets it) once a
    // later read was sent or the copy was stopped: it is older than what
    // the copy holds or will hold.
    Pending<Map> start_config();
    Pending<void> start() override { return start_config().discard_value(); }
    Pending<void> stop() override;

    bool contains(const std::string& key) const { return config_.contains(key); }
    // Throws KeyError for a key the copy does not hold.
    const Value& at(const std::string& key) const;
    const Value& operator[](const std::string& key) const { return at(key); }
    // The value, or `fallback` for a key the copy does not hold.
    Value get(const std::string& key, Value fallback = Value()) const;
    std::vector<std::string> keys() const;
    const Map& items() const { return config_; }
    std::size_t size() const { return config_.size(); }
    bool empty() const { return config_.empty(); }
    KeyIterator begin() const { return KeyIterator(config_.begin()); }
    KeyIterator end() const { return KeyIterator(config_.end()); }

    // Sends `core.set_config` with {key: value}. The answer is only the
    // daemon's acknowledgement; the copy follows the change event.
    Pending<void> set(const std::string& key, Value value);
    // Sends one `core.set_config` with every entry of `values`, for a form
    // saved as a whole. The answer is the daemon's acknowledgement or its
    // refusal; the copy follows the change events of what it took.
    Pending<void> set(Map values);

    // Asks the daemon for the values of `keys` (`core.get_config_values`)
    // for a reader that wants them fresh. Fires with the answer; the values
    // the daemon holds also join the copy (a key it lacks answers none).
    Pending<Map> fetch(std::vector<std::string> keys);

    // Called with each change the daemon reports, after the copy took it.
    using ChangeCallback = std::function<void(const std::string& key, const Value& value)>;
    // Answers an id for remove_change_callback.
    int add_change_callback(ChangeCallback callback);
    void remove_change_callback(int id);

    void on_configvaluechanged(const std::string& key, const Value& value);

private:
    Client& client_;
    Map config_;
    EventHandler handler_;
    std::vector<std::pair<int, ChangeCallback>> change_callbacks_;
    int next_callback_id_ = 1;
    // Counts the reads sent and the stops, to tell the latest read.
    int generation_ = 0;
    Liveness<CoreConfig> alive_;
};

}  // namespace ostrel::ui
