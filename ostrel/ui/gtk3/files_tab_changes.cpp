/*
 * Turns edits on the Files page into fire-and-forget daemon calls. A priority for the selected
 * rows becomes the whole torrent's file_priorities list, an edited name cell becomes
 * core.rename_files or core.rename_folder, and a drop of dragged rows becomes the same renames.
 * Paths are rebuilt from the FilesTabTree's rows, whose folder names end in "/", so a parent's
 * row_path joined with a name gives the "a/b/file" form sent to the daemon. Nothing here writes to
 * the store; editing_index_ is kept only so the tree's refresh can leave the edited row alone.
 */
#include "ostrel/ui/gtk3/files_tab_changes.hpp"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/files_tab_tree.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.files_tab_changes");

// "2:0:1": row numbers from the top level down.
bool is_tree_path(std::string_view text)
{
    // Accepts only digit runs joined by single colons, shorter than 256 characters: "2:0:1"
    // passes, while "", ":1", "1:" and "2::1" fail. The first character is never a colon, so
    // text[i - 1] is only read when i is at least 1.
    if (text.empty() || text.front() == ':' || text.back() == ':') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':' ? text[i - 1] == ':' : (text[i] < '0' || text[i] > '9')) return false;
    }
    return text.size() < 256;
}

void send_call(const std::string& method, List args)
{
    send_and_forget(logger(), method, std::move(args));
}

}  // namespace

FilesTabChanges::FilesTabChanges(const FilesTabTree& tree, Gtk::TreeView& view) : tree_(tree), view_(view) {}

// ----- priorities ---------------------------------------------------------

void FilesTabChanges::set_selected_priority(int priority)
{
    if (!tree_.torrent_id()) return;
    const FilesTabColumns& columns = tree_.columns();
    const auto& store = tree_.store();
    std::set<int> chosen;
    // Folder rows put -1 into chosen; that is harmless, because only file indices are looked up
    // below.
    const std::function<void(const Gtk::TreeModel::iterator&)> mark = [&](const Gtk::TreeModel::iterator& row) {
        chosen.insert(static_cast<int>((*row)[columns.index]));
        for (auto child = row->children().begin(); child; ++child) mark(child);
    };
    for (const auto& path : view_.get_selection()->get_selected_rows())
        if (auto row = store->get_iter(path)) mark(row);

    // Every file in the tree is listed, because the daemon takes one list for the whole torrent.
    // Unchosen files keep the priority their row shows, and sorting by index makes position i the
    // priority of file i. Example: files 0, 1 and 2 at priority 4, with a folder holding 1 and 2
    // selected and priority 0, give [4, 0, 0].
    std::vector<std::pair<int, int>> priorities;
    const std::function<void(const Gtk::TreeModel::Children&)> walk = [&](const Gtk::TreeModel::Children& level) {
        for (auto row = level.begin(); row; ++row) {
            const int index = (*row)[columns.index];
            if (index > -1)
                priorities.emplace_back(index,
                                        chosen.contains(index) ? priority : static_cast<int>((*row)[columns.priority]));
            walk(row->children());
        }
    };
    walk(store->children());
    std::sort(priorities.begin(), priorities.end());
    List values;
    for (const auto& [index, value] : priorities) values.emplace_back(value);
    send_call("core.set_torrent_options", List{List{*tree_.torrent_id()}, Map{{"file_priorities", values}}});
}

// ----- renames ------------------------------------------------------------

void FilesTabChanges::send_rename_files(const List& renames) const
{
    // With no torrent shown, or nothing to rename, no call is sent.
    if (!tree_.torrent_id() || renames.empty()) return;
    send_call("core.rename_files", List{*tree_.torrent_id(), renames});
}

void FilesTabChanges::send_rename_folder(const std::string& folder, const std::string& new_folder) const
{
    if (!tree_.torrent_id()) return;
    send_call("core.rename_folder", List{*tree_.torrent_id(), folder, new_folder});
}

void FilesTabChanges::on_editing_started(const Glib::ustring& path)
{
    const FilesTabColumns& columns = tree_.columns();
    const auto& store = tree_.store();
    // Read back through editing_index(). The tree's update_files skips the file with an equal
    // index, and it leaves folder percentages alone when the value is -1.
    if (auto row = store->get_iter(path)) editing_index_ = static_cast<int>((*row)[columns.index]);
}

void FilesTabChanges::on_editing_canceled()
{
    editing_index_.reset();
}

void FilesTabChanges::on_name_edited(const Glib::ustring& path, const Glib::ustring& new_text)
{
    const FilesTabColumns& columns = tree_.columns();
    const auto& store = tree_.store();
    // Editing has ended whatever follows, so the index is cleared before any early return.
    editing_index_.reset();
    auto row = store->get_iter(path);
    if (!row) return;
    const std::string old_name = Glib::ustring((*row)[columns.name]).raw();
    if (new_text.raw() == old_name) return;
    const auto parent = row->parent();
    // Parent paths end in "/", so "a/b/" + "x" gives "a/b/x"; a top-level row gets no prefix.
    const std::string parent_path = parent ? tree_.row_path(parent) : std::string();
    const int index = (*row)[columns.index];
    if (index > -1) {
        // A file needs a name; an empty one would name its folder.
        if (new_text.empty()) return;
        send_rename_files(List{List{index, parent_path + new_text.raw()}});
    } else {
        // A folder's old_name keeps its trailing "/" while new_text may lack it; the tree's
        // folder-rename handler normalises both. An empty new name sends the parent path itself,
        // which that handler treats as merging the folder's contents into the parent.
        send_rename_folder(parent_path + old_name, parent_path + new_text.raw());
    }
}

std::string FilesTabChanges::drag_selection_text() const
{
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& path : view_.get_selection()->get_selected_rows()) paths.push_back(path.to_string().raw());
    return paths.dump();
}

void FilesTabChanges::on_drop(const std::string& data, const std::optional<Gtk::TreeModel::Path>& drop_row)
{
    const FilesTabColumns& columns = tree_.columns();
    const auto& store = tree_.store();
    std::vector<Gtk::TreeModel::iterator> dragged;
    try {
        // Malformed JSON, a non-string item or a path to no row throws, and that abandons the
        // whole drop, not just the bad item.
        const auto json = nlohmann::json::parse(data);
        if (!json.is_array() || json.empty()) throw std::invalid_argument("not a list of rows");
        for (const auto& item : json) {
            const auto text = item.get<std::string>();
            if (!is_tree_path(text)) throw std::invalid_argument("not a row path");
            auto row = store->get_iter(Gtk::TreeModel::Path(Glib::ustring(text)));
            if (!row) throw std::invalid_argument("no such row");
            dragged.push_back(row);
        }
    } catch (const std::exception&) {
        logger().debug("Invalid selection data: {}", data);
        return;
    }
    if (!drop_row) return;
    auto target = store->get_iter(*drop_row);
    if (!target) return;
    // Dropped onto a folder, rows go inside it; dropped onto a file, they go beside it, into the
    // file's folder. Example: onto folder "b/" under "a/" the destination is "a/b/".
    const bool onto_folder = (*target)[columns.index] == -1;
    const auto target_parent = target->parent();
    const std::string destination = (target_parent ? tree_.row_path(target_parent) : std::string()) +
                                    (onto_folder ? Glib::ustring((*target)[columns.name]).raw() : std::string());

    // Only the first dragged row decides the kind of move. If it is a folder, only that folder
    // moves and the other dragged rows are ignored.
    const auto& first = dragged.front();
    if ((*first)[columns.index] == -1) {
        // A folder cannot go inside itself; dropped where it already is, it
        // stays.
        if (target == first || store->is_ancestor(first, target)) return;
        const std::string folder = tree_.row_path(first);
        const std::string moved = destination + Glib::ustring((*first)[columns.name]).raw();
        // moved keeps the folder name's trailing "/", as in "a/b/c/". A result equal to the
        // current path means the folder was dropped into its own parent, and nothing is sent.
        if (moved != folder) send_rename_folder(folder, moved);
        return;
    }
    // Folder rows among dragged files carry no index: they stay where they
    // are.
    List renames;
    for (const auto& row : dragged) {
        const int index = (*row)[columns.index];
        if (index > -1) renames.emplace_back(List{index, destination + Glib::ustring((*row)[columns.name]).raw()});
    }
    send_rename_files(renames);
}

}  // namespace ostrel::gtkui
