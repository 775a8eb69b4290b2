// The base of the rows of the console's forms: what a field needs of its
// parent, its options, its format keys, and the field with input (a
// message and an optional dependency on a check box).
//
// A field belongs to a parent (an input pane, a popup, a sidebar or a
// preference page) that decides where the field goes, which field is active
// and what happens with the keys a field does not take. The field draws
// itself into the parent's window when asked (render), says how many rows it
// needs (height) and handles the keys its parent hands it while it is the
// active field (handle_read).
//
// Colours come from "format keys": a map from key names ("color",
// "font_unfocused_active", "color_checked"...) to markup parts, filled when
// the field is built from the caller's options, aliases and defaults.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/ui/console/modes/base_mode.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"
#include "ostrel/wire/value.hpp"

typedef struct _win_st WINDOW;

namespace ostrel::console {

class Popup;

// What a field needs of the pane, popup, sidebar or page it belongs to.
class FieldParent {
public:
    virtual ~FieldParent() = default;

    // Draws colour markup at `row` of `window` (the parent's content window
    // when null) with the parent's encoding; answers row + 1, or nothing
    // when the row lies outside the window.
    virtual std::optional<int> add_string(int row, std::string_view text, WINDOW* window,
                                          const DrawOptions& options) = 0;
    // The width the fields lay themselves out in (text areas wrap to it).
    virtual int width() const = 0;
    // The terminal encoding the parent draws with.
    virtual std::string encoding() const = 0;
    // Cursor request: spinners and text editors ask for the terminal cursor
    // at (row, col) of the parent's content window while they are rendered.
    virtual void move(int row, int col) = 0;
    // The popup stack of the screen the parent is drawn on (choice boxes open
    // their list there). Shared, so that a popup's callback may pop the popup
    // while the popup is still handling the key.
    virtual void push_popup(std::shared_ptr<Popup> popup, bool clear = false) = 0;
    virtual std::shared_ptr<Popup> pop_popup() = 0;
    // The size of the screen the parent is drawn on: a popup opened by a
    // field sizes and places itself from these.
    virtual int rows() const = 0;
    virtual int cols() const = 0;
};

// A field's `col` option: an absolute column, a column relative to the
// parent's west border (written "+N" or "-N"), or none (the west border).
struct FieldColumn {
    int value = -1;
    bool relative = false;

    static FieldColumn none() { return {}; }
    static FieldColumn absolute(int col) { return {col, false}; }
    // "+1" and "-2" are relative; "5" absolute; "" none. Throws
    // std::invalid_argument for anything else.
    static FieldColumn parse(std::string_view text);
    bool is_none() const { return !relative && value == -1; }
    // The column to draw at inside a parent whose west border is `west`.
    int resolve(int west) const;
    friend bool operator==(const FieldColumn&, const FieldColumn&) = default;
};

// Options every field constructor takes besides its own arguments.
struct FieldOptions {
    // Format-key values by key name ("color", "font_active", ...).
    std::map<std::string, std::string, std::less<>> fmt = {};
    FieldColumn col = {};
};

// How render draws a field.
struct RenderOptions {
    int width = 0;         // columns available
    bool active = false;   // the parent's active field
    bool focused = false;  // the parent has the keyboard
    int col = 0;           // the column to draw at
};

// The cursor-placement operation of the parent, as (row, col).
using CursorCallback = std::function<void(int row, int col)>;

// A colour key and a font key, chosen from the field's state.
struct FmtKeys {
    std::string color;
    std::string font;
};

class CheckedInput;

class BaseField : public InputKeyHandler {
public:
    BaseField(FieldParent& parent, std::string name, FieldOptions options = {}, bool selectable = true);
    ~BaseField() override = default;
    BaseField(const BaseField&) = delete;
    BaseField& operator=(const BaseField&) = delete;

    const std::string& name() const { return name_; }
    FieldParent& parent() const { return parent_; }
    const FieldColumn& default_col() const { return default_col_; }
    const std::map<std::string, std::string, std::less<>>& fmt_keys() const { return fmt_keys_; }

    // Has input, is not hidden by its dependency, and was built selectable.
    virtual bool selectable() const;
    // Sets `key` from the caller's option of that name when given; else to
    // the value of the key `default_value` names when that key is set (an
    // alias); else to `default_value` itself.
    virtual void set_fmt_key(const std::string& key, const std::string& default_value);
    // "color"/"font" (or `color_base`), then "_unfocused" when not focused,
    // then "_active" when active.
    virtual FmtKeys get_fmt_keys(bool focused, bool active, std::string_view color_base = "color") const;
    // "{!<color>,<font>!}" + text + "{!<color_end>!}".
    virtual std::string build_fmt_string(bool focused, bool active, std::string_view text,
                                         std::string_view color_base = "color") const;
    // Hidden by a dependency on a check box.
    virtual bool depend_skip() const { return false; }
    virtual bool has_input() const { return true; }
    ReadState handle_read(int c) override { return ReadState::IGNORED; }
    // Draws the field at `row` of `screen`; answers the rows used.
    virtual int render(WINDOW* screen, int row, const RenderOptions& options);
    virtual int height() const { return 1; }
    virtual void set_value(const Value& value);
    virtual Value get_value() const { return value_; }

protected:
    // The caller's format-key options, kept for subclasses that set their
    // own keys after the base ones.
    const FieldOptions& options() const { return options_; }
    // Sets a key without looking at the caller's options.
    void force_fmt_key(const std::string& key, std::string value) { fmt_keys_[key] = std::move(value); }
    const std::string& fmt_key(std::string_view key) const;
    // Key names with an extra state suffix ("_checked", "_selected").
    static FmtKeys fmt_key_names(bool focused, bool active, std::string_view color_base, std::string_view suffix);

    Value value_;

private:
    FieldParent& parent_;
    std::string name_;
    FieldOptions options_;
    FieldColumn default_col_;
    bool selectable_;
    std::map<std::string, std::string, std::less<>> fmt_keys_;
};

// A field without input (headings, labels, dividers).
class NoInputField : public BaseField {
public:
    using BaseField::BaseField;
    bool has_input() const override { return false; }
};

// A field with input: a message and an optional dependency on a check box.
class InputField : public BaseField {
public:
    InputField(FieldParent& parent, std::string name, std::string message, FieldOptions options = {},
               bool selectable = true);

    const std::string& message() const { return message_; }
    // Replaces the message; answers whether it changed.
    virtual bool set_message(std::string message);
    // Hides this field while `box` is unchecked (with `inverse`: while it is
    // checked). Throws std::invalid_argument "Can only depend on
    // CheckedInputs" for any other field. The box must outlive this field
    // (both belong to the same parent).
    void set_depend(BaseField* box, bool inverse = false);
    bool depend_skip() const override;

protected:
    std::string message_;

private:
    const CheckedInput* depend_ = nullptr;
    bool depend_inverse_ = false;
};

}  // namespace ostrel::console
