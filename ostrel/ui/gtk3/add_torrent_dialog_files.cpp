/*
 * Turns a torrent's flat file list into a nested tree store for the add-torrent dialog, keeps
 * folder check boxes in step with the files below them, and works out renames. fill_file_tree
 * groups the paths into a tree of Node values; add_rows writes that tree into the store, summing
 * folder sizes, and update_folder_states then sets each folder's flags from its files. Toggles
 * change the store directly. rename_paths works only on the file list and answers new paths per
 * file index. expanded_folders and expand_folders carry the expanded state across a refill by
 * row_path strings rather than tree positions.
 */
#include "ostrel/ui/gtk3/add_torrent_dialog_files.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <stdexcept>

#include "ostrel/log/i18n.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/gtk3/torrent_view_data_funcs.hpp"

namespace ostrel::gtkui {
namespace {

// One entry of the nested form of a file list, in first-seen order.
struct Node {
    // For a folder, the name has no trailing "/"; add_rows adds it.
    std::string name;
    bool folder = false;
    // The position in the file list; stays -1 for folders, which is what marks them in the store.
    std::int64_t index = -1;
    std::uint64_t size = 0;
    // Defaults to true, so a file without a boolean "download" entry starts selected.
    bool download = true;
    std::vector<Node> children;

    static Node folder_named(std::string name)
    {
        Node node;
        node.name = std::move(name);
        node.folder = true;
        return node;
    }
};

// Null when the entry is not a map, so a malformed entry reads as having no path, size or flag.
const Value* field(const Value& file, std::string_view key)
{
    return file.is_map() ? file.as_map().find_string(key) : nullptr;
}

std::string file_path_of(const Value& file)
{
    // A file without a path gives "", which becomes a single top-level leaf with an empty name.
    const Value* path = field(file, "path");
    return path ? path->string_or() : std::string();
}

// Always answers at least one part, and keeps empty ones: "a//b" gives a, "", b and "a/" gives a,
// "". rename_paths relies on this to refuse such names.
std::vector<std::string> split_path(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = path.find('/', start);
        parts.emplace_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Only folders match, so a file and a folder with the same name stay separate nodes. Reusing an
// existing folder is what keeps paths grouped in first-seen order.
Node& folder_child(Node& parent, const std::string& name)
{
    for (auto& child : parent.children)
        if (child.folder && child.name == name) return child;
    parent.children.push_back(Node::folder_named(name));
    return parent.children.back();
}

// Appends `node` below `parent` and answers its size.
std::uint64_t add_rows(const Glib::RefPtr<Gtk::TreeStore>& store, const Gtk::TreeModel::iterator& parent,
                       const Node& node)
{
    const auto& columns = add_file_columns();
    // A null parent iterator appends at the top level.
    auto iter = parent ? store->append(parent->children()) : store->append();
    auto row = *iter;
    row[columns.inconsistent] = false;
    if (!node.folder) {
        row[columns.download] = node.download;
        row[columns.name] = node.name;
        row[columns.size] = node.size;
        row[columns.index] = node.index;
        row[columns.icon] = Glib::ustring(std::string(FILE_ICON));
        return node.size;
    }
    // This flag is only a placeholder; update_folder_states overwrites it from the children once
    // the whole tree is in the store.
    row[columns.download] = true;
    row[columns.name] = node.name + "/";
    row[columns.size] = 0;
    row[columns.index] = -1;
    row[columns.icon] = Glib::ustring(std::string(FOLDER_ICON));
    std::uint64_t total = 0;
    // Recursion sums nested totals: a folder holding files of 10 and 5 bytes and a subfolder
    // totalling 20 gets 35.
    for (const auto& child : node.children) total += add_rows(store, iter, child);
    row[columns.size] = total;
    return total;
}

// The folder's state from its children; answers (download, inconsistent)
// as the folder's parent sees it.
std::pair<bool, bool> update_folder(const Gtk::TreeModel::Row& row)
{
    const auto& columns = add_file_columns();
    const auto children = row.children();
    // Files, and folders without rows below them, report their own flags unchanged.
    if (children.empty()) return {row[columns.download], row[columns.inconsistent]};
    bool any_on = false;
    bool any_off = false;
    bool any_inconsistent = false;
    for (const auto& child : children) {
        const auto [on, inconsistent] = update_folder(child);
        any_on = any_on || on;
        any_off = any_off || !on;
        any_inconsistent = any_inconsistent || inconsistent;
    }
    // Children that are on and off, such as one of each, make the folder inconsistent and leave
    // its download flag as it was. All on gives on, and all off gives off.
    if (any_inconsistent || (any_on && any_off)) {
        row[columns.inconsistent] = true;
    } else {
        row[columns.inconsistent] = false;
        row[columns.download] = any_on;
    }
    return {row[columns.download], row[columns.inconsistent]};
}

bool valid_component(std::string_view part)
{
    return !part.empty() && part != "." && part != "..";
}

}  // namespace

const AddFileColumns& add_file_columns()
{
    // Built once on first use and shared, so every store and view uses the same column indices.
    static const AddFileColumns columns;
    return columns;
}

void build_file_view(Gtk::TreeView& view, const Glib::RefPtr<Gtk::TreeStore>& store,
                     std::vector<sigc::connection>& connections, std::function<void(const Glib::ustring&)> toggled,
                     std::function<void(const Glib::ustring&, const Glib::ustring&)> edited)
{
    const auto& columns = add_file_columns();
    // The store keeps its rows sorted by name, and a folder's trailing "/" is part of the text
    // that is compared.
    store->set_sort_column(columns.name, Gtk::SORT_ASCENDING);
    view.set_model(store);
    view.get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);

    auto* toggle = Gtk::make_managed<Gtk::CellRendererToggle>();
    auto* check_column = Gtk::make_managed<Gtk::TreeViewColumn>();
    check_column->pack_start(*toggle, false);
    check_column->add_attribute(toggle->property_active(), columns.download);
    check_column->add_attribute(toggle->property_inconsistent(), columns.inconsistent);
    view.append_column(*check_column);
    // Kept by the caller so the handlers can be disconnected.
    connections.push_back(toggle->signal_toggled().connect(std::move(toggled)));

    auto* name_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Filename"));
    auto* icon = Gtk::make_managed<Gtk::CellRendererPixbuf>();
    auto* name = Gtk::make_managed<Gtk::CellRendererText>();
    name->property_editable() = true;
    name_column->pack_start(*icon, false);
    name_column->pack_start(*name, true);
    name_column->add_attribute(icon->property_icon_name(), columns.icon);
    name_column->add_attribute(name->property_text(), columns.name);
    name_column->set_expand(true);
    view.append_column(*name_column);
    connections.push_back(name->signal_edited().connect(std::move(edited)));

    auto* size_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Size"));
    auto* size = Gtk::make_managed<Gtk::CellRendererText>();
    size_column->pack_start(*size, true);
    // Only the integer index is captured, which is all cell_data_size takes.
    const int size_index = columns.size.index();
    size_column->set_cell_data_func(*size, [size_index](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
        const std::array<int, 1> indices{size_index};
        cell_data_size(*cell, row, indices);
    });
    view.append_column(*size_column);
}

void toggle_rows(Gtk::TreeView& view, const Glib::RefPtr<Gtk::TreeStore>& store, const Glib::ustring& clicked)
{
    const auto toggle = [&store](const Gtk::TreePath& path) {
        if (const auto iter = store->get_iter(path))
            set_download_below(*iter, !bool((*iter)[add_file_columns().download]));
    };
    const auto selected = view.get_selection()->get_selected_rows();
    // Selected rows are toggled one after another, each from its current flag. A selected file
    // below a selected folder is therefore flipped again after the folder has set it.
    if (selected.size() > 1) {
        for (const auto& path : selected) toggle(path);
    } else {
        toggle(Gtk::TreePath(clicked));
    }
    // The folders are recomputed only after every toggle, so their flags reflect the final file
    // states.
    update_folder_states(store);
}

std::set<std::string> expanded_folders(Gtk::TreeView& view, const Glib::RefPtr<Gtk::TreeStore>& store)
{
    std::set<std::string> expanded;
    // Stored as name paths, not TreePaths, because row positions can change when the store is
    // refilled.
    view.map_expanded_rows([&](Gtk::TreeView*, const Gtk::TreePath& path) {
        if (const auto iter = store->get_iter(path)) expanded.insert(row_path(iter));
    });
    return expanded;
}

void expand_folders(Gtk::TreeView& view, const Glib::RefPtr<Gtk::TreeStore>& store,
                    const std::set<std::string>& folders)
{
    store->foreach_iter([&](const Gtk::TreeModel::iterator& iter) {
        // Returning false keeps the walk going. expand_to_path also opens the row's ancestors.
        if (folders.contains(row_path(iter))) view.expand_to_path(store->get_path(iter));
        return false;
    });
}

void fill_file_tree(const Glib::RefPtr<Gtk::TreeStore>& store, const List& files)
{
    // The root is never written to the store; only its children become top-level rows.
    Node root = Node::folder_named({});
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Value& file = files[i];
        const auto parts = split_path(file_path_of(file));
        Node* folder = &root;
        // Every component but the last is a folder: "a/b/c.txt" makes folders a and b, then the
        // leaf c.txt.
        for (std::size_t p = 0; p + 1 < parts.size(); ++p) folder = &folder_child(*folder, parts[p]);
        Node leaf;
        leaf.name = parts.back();
        leaf.index = static_cast<std::int64_t>(i);
        // A missing, non-integer, zero or negative size stays 0.
        if (const Value* size = field(file, "size"); size && size->is_int() && size->as_int() > 0)
            leaf.size = static_cast<std::uint64_t>(size->as_int());
        if (const Value* download = field(file, "download"); download && download->is_bool())
            leaf.download = download->as_bool();
        folder->children.push_back(std::move(leaf));
    }
    // An empty iterator means the top level.
    for (const auto& node : root.children) add_rows(store, Gtk::TreeModel::iterator(), node);
    update_folder_states(store);
}

void set_download_below(const Gtk::TreeModel::Row& row, bool download)
{
    row[add_file_columns().download] = download;
    for (const auto& child : row.children()) set_download_below(child, download);
}

void update_folder_states(const Glib::RefPtr<Gtk::TreeStore>& store)
{
    for (const auto& row : store->children()) update_folder(row);
}

std::map<std::int64_t, bool> download_flags(const Glib::RefPtr<Gtk::TreeModel>& model)
{
    std::map<std::int64_t, bool> flags;
    const auto& columns = add_file_columns();
    model->foreach_iter([&](const Gtk::TreeModel::iterator& iter) {
        const std::int64_t index = (*iter)[columns.index];
        // Folder rows carry index -1 and are skipped.
        if (index >= 0) flags[index] = (*iter)[columns.download];
        return false;
    });
    return flags;
}

std::string row_path(const Gtk::TreeModel::iterator& row)
{
    std::string path;
    // Walking up and prepending names gives "a/b/c.txt" for c.txt under b/ under a/, and "a/b/"
    // for the folder row b/.
    for (auto iter = row; iter; iter = iter->parent())
        path.insert(0, Glib::ustring((*iter)[add_file_columns().name]).raw());
    return path;
}

std::string clean_rename_text(std::string_view text)
{
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return std::string(strip_blanks(strip_chars(out, "/")));
}

std::optional<RenamedPaths> rename_paths(const List& files, const std::string& old_path, std::string_view new_text)
{
    if (new_text.empty()) return std::nullopt;
    // Names such as "x//y", "../x" or "x/." are refused here.
    for (const auto& part : split_path(new_text))
        if (!valid_component(part)) return std::nullopt;

    // A trailing "/" is what tells a folder row from a file row.
    const bool folder = !old_path.empty() && old_path.back() == '/';
    std::string_view trimmed(old_path);
    if (folder) trimmed.remove_suffix(1);
    const auto slash = trimmed.rfind('/');
    // The parent keeps its slash: with old path "a/b/" and new text "c", trimmed is "a/b", parent
    // is "a/" and target is "a/c/".
    const std::string parent(slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, slash + 1));
    const std::string target = parent + std::string(new_text) + (folder ? "/" : "");
    // Renaming to the same name is not a change.
    if (target == old_path) return std::nullopt;

    RenamedPaths renamed;
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string path = file_path_of(files[i]);
        // Matching on the whole prefix, slash included, keeps "a/b/" from catching "a/bc/x".
        const bool moves = folder ? path.starts_with(old_path) : path == old_path;
        if (moves) {
            // Only the old prefix is swapped, so with the target above "a/b/x.txt" becomes
            // "a/c/x.txt".
            path = target + path.substr(folder ? old_path.size() : path.size());
            renamed.emplace_back(static_cast<std::int64_t>(i), path);
        }
        // Paths that do not move are collected too, so the clash check sees the whole result.
        paths.push_back(std::move(path));
    }
    // Nothing lies under the old path, so there is nothing to rename.
    if (renamed.empty()) return std::nullopt;

    // No two files may end up on one path, and no file where another one's
    // folder is: the daemon would have to put both in one place.
    std::sort(paths.begin(), paths.end());
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
        const auto& a = paths[i];
        const auto& b = paths[i + 1];
        // Checks each path against the next one after sorting: a pair such as "x" and "x/y", or
        // two equal paths, refuses the whole rename.
        if (a == b || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/')) return std::nullopt;
    }
    return renamed;
}

}  // namespace ostrel::gtkui
