// The rows of the console's forms: headings, labels, check boxes, option
// rows, number spinners, one-line text editors with path completion, choice
// boxes, text lines and dividers.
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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// --- no input -----------------------------------------------------------

class Header : public NoInputField {
public:
    // The name is the header text unless given.
    Header(FieldParent& parent, std::string header, bool space_above = false, bool space_below = false,
           FieldOptions options = {}, std::optional<std::string> name = std::nullopt);
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    int height() const override;

private:
    std::string header_;
    bool space_above_;
    bool space_below_;
};

// "label value" on one row; a real number shows with two decimals.
class InfoField : public NoInputField {
public:
    InfoField(FieldParent& parent, std::string name, std::string label, const Value& value, FieldOptions options = {});
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    void set_value(const Value& value) override;
    const std::string& text() const { return text_; }

private:
    std::string label_;
    std::string text_;
};

// --- check boxes --------------------------------------------------------

struct CheckedInputOptions {
    bool checked = false;
    std::string checked_char = "X";
    std::string unchecked_char = " ";
    std::string checkbox_format = "[%s] ";
};

class CheckedInput : public InputField {
public:
    CheckedInput(FieldParent& parent, std::string name, std::string message, CheckedInputOptions check = {},
                 FieldOptions options = {});
    FmtKeys get_fmt_keys(bool focused, bool active, std::string_view color_base = "color") const override;
    bool set_message(std::string message) override;
    ReadState handle_read(int c) override;
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    bool checked() const { return checked_; }
    void set_value(const Value& value) override;
    Value get_value() const override { return checked_; }

protected:
    // checkbox_format with the checked or unchecked character.
    std::string box_text() const;

private:
    bool checked_;
};

struct CheckedPlusOptions {
    bool checked = false;
    bool child_always_visible = false;
    bool show_usage_hints = true;
    std::string msg_fmt = "%s ";
};

// A check box with a child field beside it; Right edits the child, Esc
// leaves it.
class CheckedPlusInput : public CheckedInput {
public:
    CheckedPlusInput(FieldParent& parent, std::string name, std::string message, std::unique_ptr<InputField> child,
                     CheckedPlusOptions plus = {}, FieldOptions options = {});
    ReadState handle_read(int c) override;
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    int height() const override;
    InputField& get_child() const { return *child_; }
    bool child_active() const { return child_active_; }

private:
    std::unique_ptr<InputField> child_;
    bool child_always_visible_;
    bool show_usage_hints_;
    std::string msg_fmt_;
    bool child_active_ = false;
};

// --- spinners -----------------------------------------------------------

struct SpinOptions {
    std::optional<double> min_val = std::nullopt;
    std::optional<double> max_val = std::nullopt;
    double inc_amt = 1;
    double incr_large = 10;
    // printf format of the number; the real-number spinner ignores it.
    std::string fmt = "%d";
};

// An editable whole number, with limits and steps.
class IntSpinInput : public InputField {
public:
    // An empty `move_cursor` uses the parent's move.
    IntSpinInput(FieldParent& parent, std::string name, std::string message, CursorCallback move_cursor,
                 const Value& value, SpinOptions spin = {}, FieldOptions options = {});
    ReadState handle_read(int c) override;
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    void set_value(const Value& value) override;
    // The number, or none while the text does not parse.
    Value get_value() const override;

    const std::string& text() const { return text_; }
    int cursor() const { return cursor_; }

protected:
    // The text as a number (a real spinner rounds it to its precision).
    virtual std::optional<double> convert(std::string_view text) const;
    // A number as the spinner keeps it (whole, or rounded to the precision).
    virtual double normalize(double number) const;
    virtual std::string format_number(double number) const;
    virtual Value number_value(double number) const;
    // Extra keys of a subclass, tried before the shared ones.
    virtual ReadState handle_extra_key(int c) { return ReadState::IGNORED; }
    // How a key sets the number. A clamped number sends the cursor to the
    // end; a text that comes out unchanged keeps the cursor where it was.
    struct SetOptions {
        // Clamp to the limits; a number outside becomes `replacement`
        // (when set and not 0) or the violated limit.
        bool validate = false;
        std::optional<double> replacement = std::nullopt;
        // Tried when the text does not convert.
        std::optional<std::string> fallback = std::nullopt;
        // Where the cursor goes when the text changes; the end when unset.
        std::optional<int> cursor = std::nullopt;
        bool keep_cursor = false;
        // Also place the cursor when the text does not convert.
        bool cursor_on_fail = false;
    };
    // Text that does not convert (and has no fall-back that does) stays as
    // typed, with no number until the field is left.
    void set_text(const std::string& text, const SetOptions& set);
    void set_number(double number, const SetOptions& set);
    // The cursor lies right of any minus sign.
    bool cursor_right_of_minus() const;

    std::string text_;
    int cursor_ = 0;
    std::optional<double> number_;
    double last_valid_ = 0;
    SpinOptions spin_;

private:
    void leave_field();
    void step(double amount);

    CursorCallback move_cursor_;
    bool was_active_ = false;
};

class FloatSpinInput : public IntSpinInput {
public:
    FloatSpinInput(FieldParent& parent, std::string name, std::string message, CursorCallback move_cursor,
                   const Value& value, int precision = 1, SpinOptions spin = {}, FieldOptions options = {});
    int precision() const { return precision_; }

protected:
    std::optional<double> convert(std::string_view text) const override;
    double normalize(double number) const override;
    std::string format_number(double number) const override;
    Value number_value(double number) const override;
    ReadState handle_extra_key(int c) override;

private:
    int precision_;
};

// --- option row ---------------------------------------------------------

struct SelectOptions {
    int active_index = 0;
    bool active_default = false;
    bool require_select_action = true;
};

class SelectInput : public InputField {
public:
    // `labels` and `values` pair up by index. Throws std::invalid_argument
    // when their sizes differ or the active index is out of range.
    SelectInput(FieldParent& parent, std::string name, std::string message, std::vector<std::string> labels,
                std::vector<Value> values, SelectOptions select = {}, FieldOptions options = {});
    ReadState handle_read(int c) override;
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    int height() const override { return message_.empty() ? 1 : 2; }
    // The first option with that value becomes selected; the highlight stays.
    // Throws std::invalid_argument "Invalid value for SelectInput".
    void set_value(const Value& value) override;
    Value get_value() const override { return values_[selected_]; }

    int selected_index() const { return selected_; }
    int active_index() const { return active_; }

private:
    std::vector<std::string> labels_;
    std::vector<Value> values_;
    int active_;
    int selected_;
    std::optional<int> default_option_;
    bool require_select_action_;
};

// --- text editor --------------------------------------------------------

struct TextInputOptions {
    bool complete = false;
    bool activate_input = false;
    // Drawn masked; the value is still the text typed.
    bool password = false;
};

// A one-line editor with horizontal scrolling and optional path completion.
class TextInput : public InputField {
public:
    static constexpr std::string_view PASSWORD_MASK = "*";

    // The next key or byte already typed, or nothing when none is ready
    // (never waits): the further bytes of a multi-byte character, and the
    // key after Esc (Alt+Backspace arrives as Esc then Backspace).
    using ByteReader = std::function<std::optional<int>()>;
    // Gives back a key read ahead that was not for the editor.
    using KeyUnreader = std::function<void(int key)>;

    // An empty `move_cursor` uses the parent's move. `width` is the number
    // of text cells shown (and the page of completion candidates).
    TextInput(FieldParent& parent, std::string name, std::string message, CursorCallback move_cursor, int width,
              std::string value, TextInputOptions input = {}, FieldOptions options = {});
    ReadState handle_read(int c) override;
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    int height() const override { return message_.empty() ? 1 : 2; }
    void set_value(const Value& value) override;
    Value get_value() const override { return text(); }

    // Where multi-byte characters get their further bytes; the default reads
    // the terminal without waiting.
    void set_byte_reader(ByteReader reader, KeyUnreader unread)
    {
        read_byte_ = std::move(reader);
        unread_key_ = std::move(unread);
    }

    std::string text() const;
    // In characters.
    int cursor() const { return cursor_; }
    int scroll_offset() const { return scroll_offset_; }
    bool input_active() const { return input_active_; }
    // The candidate line while it is showing, and its offset.
    std::string completion_line() const;
    int completion_offset() const { return completion_offset_; }

    // Completion candidates for a path text (full paths, folders ending in
    // the separator), in the folder's listing order.
    static std::vector<std::string> complete_path(std::string_view text);

private:
    ReadState handle_escape();
    ReadState handle_edit_key(int c);
    ReadState ignore_key();
    void insert_char(char32_t c);
    void insert_multibyte(int first);
    void complete(bool second_hit);
    void update_scroll(int width);

    CursorCallback move_cursor_;
    int width_;
    std::u32string initial_value_;
    std::u32string text_;
    int cursor_ = 0;
    int scroll_offset_ = 0;
    bool complete_;
    bool activate_input_;
    bool input_active_;
    bool password_;
    int tab_count_ = 0;
    std::u32string completion_line_;
    int completion_offset_ = 0;
    ByteReader read_byte_;
    KeyUnreader unread_key_;
};

// --- choice box ---------------------------------------------------------

// A (value, label) choice.
using ComboChoice = std::pair<Value, std::string>;

class ComboInput : public InputField {
public:
    ComboInput(FieldParent& parent, std::string name, std::string message, std::vector<ComboChoice> choices,
               const Value& default_value = Value(), bool searchable = true, FieldOptions options = {});
    ReadState handle_read(int c) override;
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    // A value not among the choices is logged and leaves the label empty.
    void set_value(const Value& value) override;
    const std::string& label() const { return label_; }

private:
    void open_popup();

    std::vector<ComboChoice> choices_;
    bool searchable_;
    std::string label_;
    // The open list's callbacks reach this field only while it exists.
    std::shared_ptr<ComboInput*> alive_ = std::make_shared<ComboInput*>(this);
};

// --- text lines ---------------------------------------------------------

struct TextFieldOptions {
    bool selectable = true;
    std::string value_fmt = "%s";
};

// One formatted text line.
class TextField : public BaseField {
public:
    TextField(FieldParent& parent, std::string name, const Value& value, TextFieldOptions text = {},
              FieldOptions options = {});
    int render(WINDOW* screen, int row, const RenderOptions& options) override;

protected:
    // value_fmt applied to the value.
    std::string formatted() const;

private:
    std::string value_fmt_;
};

// Wrapped text, never selectable.
class TextArea : public TextField {
public:
    TextArea(FieldParent& parent, std::string name, const Value& value, std::string value_fmt = "%s",
             FieldOptions options = {});
    bool selectable() const override { return false; }
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    int height() const override;

private:
    std::vector<std::string> lines() const;
};

struct DividerOptions {
    bool selectable = false;
    bool fill_width = true;
    std::string value_fmt = "%s";
};

class DividerField : public NoInputField {
public:
    DividerField(FieldParent& parent, std::string name, const Value& value, DividerOptions divider = {},
                 FieldOptions options = {});
    int render(WINDOW* screen, int row, const RenderOptions& options) override;

private:
    bool fill_width_;
    std::string value_fmt_;
};

}  // namespace ostrel::console
