// The rows of a form that take no input: headings, "label value" rows,
// formatted text lines, wrapped text areas and dividers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostrel/ui/console/widgets/base_field.hpp"

namespace ostrel::console {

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
