// The choice box: shows the chosen label and opens a searchable list of
// the choices in a popup.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/console/widgets/base_field.hpp"

namespace ostrel::console {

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
    Liveness<ComboInput> alive_{this};
};

}  // namespace ostrel::console
