// An input pane: an ordered list of fields with one active field, keyboard
// navigation, scrolling, optional rearranging and a collection of the
// values. The pane draws into a window it does not own: a popup, a sidebar
// or a preference page supplies the window parts through the virtual hooks
// below (see WindowPane in popup.hpp for the bordered-window version).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui/console/widgets/fields.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::console {

struct PaneOptions {
    // Until a selectable field has been added, each added selectable field
    // becomes active; after the first one none does.
    bool set_first_input_active = true;
    // Ctrl+Up and Ctrl+Down move the active field.
    bool allow_rearrange = false;
    // immediate_action_cb runs after keys and movements.
    bool immediate_action = false;
    // Moving past the last selectable field goes around to the first.
    bool active_wrap = false;
    // Rows and columns kept free around the fields in the content window.
    int border_off_west = 0;
    int border_off_north = 0;
    int border_off_east = 0;
    int border_off_south = 0;
};

class BaseInputPane : public InputKeyHandler, public FieldParent {
public:
    // The step of Page Up and Page Down.
    static constexpr int MOVE_ACTIVE_MANY = 4;

    explicit BaseInputPane(PaneOptions options = {});
    ~BaseInputPane() override;
    BaseInputPane(const BaseInputPane&) = delete;
    BaseInputPane& operator=(const BaseInputPane&) = delete;

    // --- window parts, supplied by the window the pane is drawn in -------
    virtual int visible_content_pane_height() const = 0;
    // The content window the fields draw into.
    virtual WINDOW* pane_screen() const = 0;

    // --- adding fields ----------------------------------------------------
    // Each returns the field, or null when it was refused (a name already
    // used by a field with input; logged). Where the default column is
    // "+1", a FieldOptions col left at none means "+1"; pass "+0" for the
    // west border itself.
    Header* add_header(std::string text, bool space_above = false, bool space_below = false, FieldOptions options = {});
    InfoField* add_info_field(std::string name, std::string label, const Value& value, FieldOptions options = {});
    TextField* add_text_field(std::string name, const Value& text, bool selectable = true, FieldOptions options = {});
    TextArea* add_text_area(std::string name, const Value& text, FieldOptions options = {});
    DividerField* add_divider_field(std::string name, const Value& text, DividerOptions divider = {},
                                    FieldOptions options = {});
    // The editor's own width (its page of completion candidates) is the
    // pane's width.
    TextInput* add_text_input(std::string name, std::string message, std::string value = "",
                              TextInputOptions input = {}, FieldOptions options = {});
    // `select.active_index` is the default index.
    SelectInput* add_select_input(std::string name, std::string message, std::vector<std::string> labels,
                                  std::vector<Value> values, SelectOptions select = {}, FieldOptions options = {});
    CheckedInput* add_checked_input(std::string name, std::string message, bool checked = false,
                                    FieldOptions options = {});
    // `child` must have been built with this pane as its parent.
    CheckedPlusInput* add_checkedplus_input(std::string name, std::string message, std::unique_ptr<InputField> child,
                                            CheckedPlusOptions plus = {}, FieldOptions options = {});
    FloatSpinInput* add_float_spin_input(std::string name, std::string message, double value = 0.0, int precision = 1,
                                         SpinOptions spin = {}, FieldOptions options = {});
    IntSpinInput* add_int_spin_input(std::string name, std::string message, std::int64_t value = 0,
                                     SpinOptions spin = {}, FieldOptions options = {});
    ComboInput* add_combo_input(std::string name, std::string message, std::vector<ComboChoice> choices,
                                const Value& default_value = Value(), FieldOptions options = {});
    // An unnamed text area (name ""), so a pane holds at most one.
    TextArea* add_text(const Value& text);
    // A text area of n line breaks named "space <number of fields>".
    TextArea* add_spaces(int n);

    // --- fields and values ------------------------------------------------
    const std::vector<std::unique_ptr<BaseField>>& inputs() const { return inputs_; }
    // The first field with that name.
    BaseField* get_input(std::string_view name) const;
    // name -> {"value": value, "order": index, "active": is the active field},
    // for every field with input.
    Map get_values() const;

    int active_input() const { return active_input_; }
    void set_active_input(int index)
    {
        active_input_ = index;
        scroll_to_active_ = true;
    }
    BaseField* active_field() const;
    int lineoff() const { return lineoff_; }
    void set_lineoff(int offset) { lineoff_ = offset; }
    const PaneOptions& pane_options() const { return options_; }
    PaneOptions& pane_options() { return options_; }

    // --- behaviour --------------------------------------------------------
    // Called after keys and movements when immediate_action is set; the
    // base does nothing.
    virtual void immediate_action_cb(bool state_changed = true) {}
    // n steps; see the implementation for scrolling at the ends.
    void move_active_up(int n);
    void move_active_down(int n);
    // Rows of the fields not hidden by a dependency.
    int get_content_height() const;
    // Draws every field not hidden, scrolling the active one into view, and
    // places the cursor where a field asked for it.
    void render_inputs(bool focused = false);
    // The active field first, then navigation.
    ReadState handle_read(int c) override;

    // --- FieldParent ------------------------------------------------------
    // Records the cursor request of the field being rendered.
    void move(int row, int col) override;
    std::optional<std::pair<int, int>> cursor_request() const { return cursor_; }

protected:
    // Appends the field unless its name is taken; answers it, or null.
    template <class Field>
    Field* add_field(std::unique_ptr<Field> field)
    {
        Field* const added = field.get();
        return add_input(std::move(field)) ? added : nullptr;
    }
    bool add_input(std::unique_ptr<BaseField> field);

private:
    // One step; answers whether a selectable field was found.
    bool step_active(int direction);
    void move_active(int direction, int n);
    void scroll_up();
    void scroll_down(int limit);
    ReadState rearrange(int direction);

    PaneOptions options_;
    std::vector<std::unique_ptr<BaseField>> inputs_;
    int active_input_ = 0;
    int lineoff_ = 0;
    std::optional<std::pair<int, int>> cursor_;
    // The next rendering scrolls the active field into view: set when the
    // active field changes or takes a key, so that scrolling past it with
    // the view keys (or reading a long text below it) is not undone.
    bool scroll_to_active_ = true;
};

}  // namespace ostrel::console
