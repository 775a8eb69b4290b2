// Number spinners: an editable whole or real number with limits and steps
// (Page Up and Page Down, + and -).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/ui/console/widgets/base_field.hpp"

namespace ostrel::console {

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

}  // namespace ostrel::console
