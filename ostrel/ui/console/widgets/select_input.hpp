// The option row: labelled options side by side, one of them selected.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostrel/ui/console/widgets/base_field.hpp"

namespace ostrel::console {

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

}  // namespace ostrel::console
