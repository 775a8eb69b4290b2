// Check boxes, and the check box with a child field beside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/ui/console/widgets/base_field.hpp"

namespace ostrel::console {

// The defaults draw "[X] " when checked and "[ ] " when unchecked.
struct CheckedInputOptions {
    bool checked = false;
    std::string checked_char = "X";
    std::string unchecked_char = " ";
    std::string checkbox_format = "[%s] ";
};

// A check box whose value is a bool, toggled by the space bar.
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
    // The only state: it is read by box_text, by get_fmt_keys for the key suffix, and by
    // get_value.
    bool checked_;
};

// Settings for CheckedPlusInput. msg_fmt is applied to box and message only to measure where the
// child starts.
struct CheckedPlusOptions {
    bool checked = false;
    bool child_always_visible = false;
    // When set, a hint row tells how to enter and leave the child.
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
    // The child is set in the constructor and never null afterwards, so this dereference needs no
    // check.
    InputField& get_child() const { return *child_; }
    bool child_active() const { return child_active_; }

private:
    // Owned by this field and drawn to the right of the message.
    std::unique_ptr<InputField> child_;
    bool child_always_visible_;
    bool show_usage_hints_;
    std::string msg_fmt_;
    // Set by Right and cleared by Esc. While it is set, keys go to the child.
    bool child_active_ = false;
};

}  // namespace ostrel::console
