// The column chooser of the torrent list: a form with one row per offered
// column (visible or not, and its width) whose rows can be moved to change
// the column order. Every change is applied to the table at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ostrel/ui/console/widgets/fields.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"

namespace ostrel::console {

class TorrentList;

// The chooser's help text.
std::string torrent_view_columns_help_text();

// A column's check box with its width spinner beside it; "+" and "-" change
// the width by one.
class ColumnAndWidth : public CheckedPlusInput {
public:
    using WidthCallback = std::function<void(int width)>;

    ColumnAndWidth(FieldParent& parent, std::string name, std::string message, std::unique_ptr<InputField> child,
                   bool checked, WidthCallback on_width);
    ReadState handle_read(int c) override;

private:
    WidthCallback on_width_;
};

class TorrentViewColumns : public InputPopup {
public:
    static constexpr std::string_view TITLE = "Visible columns (Esc to exit)";

    explicit TorrentViewColumns(TorrentList& torrentlist);

    // "h" shows the help; everything else as a form.
    ReadState handle_read(int c) override;

private:
    void set_column_visibility(const PopupResult& result);
    void set_column_width(const std::string& column, int width);

    TorrentList& torrentlist_;
};

}  // namespace ostrel::console
