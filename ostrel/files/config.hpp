// Config: a settings file of the configuration directory, held as a
// key/value map over the owner's defaults.
//
// A key's type is fixed by its first value; later assignments are converted
// to it, or refused when the conversion would change their meaning. Set
// functions and change callbacks hear of a change on the next loop turn (the
// key's set functions first, each as its own call), and the file is saved
// 5 seconds after the first unsaved change. Loop thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {

// A larger settings file is not read, nor saved over: no owner writes
// one, and reading it would stall every process that opens it.
inline constexpr std::uintmax_t MAX_CONFIG_FILE_SIZE = 16 * 1024 * 1024;

class Config {
public:
    // Called with (key, value).
    using Function = std::function<void(const std::string& key, const Value& value)>;
    // Turns a value into the form a log line may show.
    using LogMask = std::function<Value(const Value& value)>;
    using LogMasks = std::map<std::string, LogMask, std::less<>>;
    // Migrates an older data map to a newer layout.
    using Converter = std::function<Map(const Map& data)>;

    // The format of the file container itself, not of the owner's data.
    static constexpr std::int64_t FORMAT_VERSION = 1;

    // Stores the defaults (no callbacks, no save), then loads the file
    // `filename` of `config_dir`, or of the default configuration directory.
    explicit Config(const std::string& filename, const Map& defaults = {},
                    std::optional<std::filesystem::path> config_dir = std::nullopt, std::int64_t file_version = 1,
                    LogMasks log_masks = {});
    ~Config();
    // The pending save refers to this object: it cannot move.
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    bool contains(std::string_view key) const;
    // Throws std::out_of_range for a missing key.
    const Value& get_item(std::string_view key) const;
    Value get(std::string_view key, Value fallback = Value()) const;
    // Throws std::invalid_argument when the value cannot take the stored
    // value's type, or is text that is not UTF-8; the stored value is then
    // unchanged. With `is_default` nobody hears of it and nothing is saved.
    void set_item(std::string_view key, Value value, bool is_default = false);
    // The value as set_item would store it under `key` (converted to the
    // stored value's type); throws as set_item does. Stores nothing.
    Value typed_value(std::string_view key, Value value) const;
    // Throws std::out_of_range for a missing key.
    void del_item(std::string_view key);

    // Index access: `config["key"] = value` assigns through set_item.
    class Item {
    public:
        Item& operator=(Value value)
        {
            config_.set_item(key_, std::move(value));
            return *this;
        }
        operator const Value&() const { return config_.get_item(key_); }
        const Value& value() const { return config_.get_item(key_); }

    private:
        friend class Config;
        Item(Config& config, std::string key) : config_(config), key_(std::move(key)) {}
        Config& config_;
        std::string key_;
    };
    Item operator[](std::string_view key) { return Item(*this, std::string(key)); }
    const Value& operator[](std::string_view key) const { return get_item(key); }

    // The data map itself. Changes made through it trigger nothing.
    Map& config() { return data_; }
    const Map& config() const { return data_; }
    // {"file": owner's file version, "format": FORMAT_VERSION}, as loaded.
    const Map& version() const { return version_; }
    const std::filesystem::path& config_file() const { return config_file_; }
    // Why the file was refused when loaded (larger than
    // MAX_CONFIG_FILE_SIZE): its values were not read and save never writes
    // over it. Empty when it was not refused.
    const std::optional<std::string>& refusal() const { return refusal_; }

    void register_change_callback(Function callback);
    // Throws std::out_of_range when the key does not exist.
    void register_set_function(std::string_view key, Function function, bool apply_now = true);
    void apply_set_functions(std::string_view key);

    // Reads the file over the current values. When damage leaves no
    // complete settings in it, its ".bak" is read instead, the damaged file
    // is kept as "<file>.damaged-<time>" and the file is made a copy of the
    // backup. False when neither gave anything to load, or when the file is
    // larger than MAX_CONFIG_FILE_SIZE (the object's own file is then
    // refused: see refusal()).
    bool load(std::optional<std::filesystem::path> filename = std::nullopt);
    // Writes the file safely unless it already holds this content, or is
    // the refused file (false). The previous file becomes the ".bak", unless
    // it is damaged: it is then kept aside and the backup left as it was.
    // The files that hold secrets (core.conf, hostlist.conf, web.conf) and
    // their backups are written 0600 whatever their mode; any other file
    // keeps its own.
    bool save(std::optional<std::filesystem::path> filename = std::nullopt);

    // When the file's version is one of `input_range`, replaces the data
    // with `converter`'s result, takes `output_version` as the file version
    // and saves. Throws std::invalid_argument when `output_version` is not
    // above every accepted version; rethrows the converter's failure.
    void run_converter(const std::vector<std::int64_t>& input_range, std::int64_t output_version,
                       const Converter& converter);

private:
    void schedule_save();
    void recover(const std::filesystem::path& file) const;
    void keep_damaged(const std::filesystem::path& target) const;
    // The value as a log line may show it.
    Value masked(std::string_view key, const Value& value) const;
    Map masked(const Map& data) const;

    std::filesystem::path config_file_;
    FileMode file_mode_;
    Map data_;
    Map version_;
    std::map<std::string, std::vector<Function>, std::less<>> set_functions_;
    // Shared with the calls already queued, which read the list as it is
    // when they run.
    std::shared_ptr<std::vector<Function>> change_callbacks_;
    LogMasks log_masks_;
    DelayedCall save_timer_;
    std::optional<std::string> refusal_;
};

// The value of a settings key as a log line or an error may show it: all of
// it hidden when the key names a secret (a password), else the secrets of
// the maps inside it.
Value masked_setting(std::string_view key, const Value& value);

}  // namespace ostrel
