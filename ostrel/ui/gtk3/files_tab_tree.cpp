/*
 * Holds each torrent's file list as the daemon sent it and shows the selected one as a TreeStore
 * of folders and files, keeping both in step with status refreshes and rename events. Folder rows
 * carry index -1 and a name ending in "/", while file rows carry the position of their entry in
 * the list; row_path joins names into the "a/b/file" form and find_row walks it back. show() and
 * set_file_list() rebuild the whole store, and update_files() writes progress and priorities into
 * the existing rows. The rename handlers rewrite the cached list for any known torrent but move
 * rows only for the one shown.
 */
#include "ostrel/ui/gtk3/files_tab_tree.hpp"

#include <giomm/contenttype.h>
#include <gtkmm/treepath.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <utility>

#include "ostrel/text/split.hpp"
#include "ostrel/ui/gtk3/common.hpp"

namespace ostrel::gtkui {

namespace {

// The components of a "/"-separated path, without empty ones.
std::vector<std::string> split_path(std::string_view path)
{
    return split_nonempty(path, '/');
}

std::vector<std::string> folders_of(const std::vector<std::string>& parts)
{
    // Every component but the last, that is, the folders above a file; empty input stays empty.
    return parts.empty() ? parts : std::vector<std::string>(parts.begin(), parts.end() - 1);
}

// The whole percentage, rounded down. The daemon's fractions travel in
// single precision, so 0.29 arrives as 28.99999952 percent; a margin far
// below one byte of any file keeps such values on their whole number.
std::string percent_text(double percent)
{
    // Rounding down means a file at 99.6% still reads "99%".
    return std::to_string(static_cast<long long>(std::floor(percent + 1e-5))) + "%";
}

const Glib::RefPtr<Gio::Icon>& content_icon(const std::string& content_type, bool symbolic)
{
    // Index 1 holds symbolic icons, keyed by content type, for the whole process. Returning a
    // reference is sound because an unordered_map element keeps its address when others are
    // inserted.
    static std::unordered_map<std::string, Glib::RefPtr<Gio::Icon>> cache[2];
    auto& icons = cache[symbolic ? 1 : 0];
    auto it = icons.find(content_type);
    if (it == icons.end())
        it = icons
                 .emplace(content_type, symbolic ? Gio::content_type_get_symbolic_icon(content_type)
                                                 : Gio::content_type_get_icon(content_type))
                 .first;
    return it->second;
}

const Glib::RefPtr<Gio::Icon>& folder_icon()
{
    return content_icon("inode/directory", false);
}

const Glib::RefPtr<Gio::Icon>& file_icon(const std::string& name)
{
    gboolean uncertain = TRUE;
    // The type is guessed from the name alone, with no data. An uncertain or failed guess falls
    // back to text/plain, so every unknown extension shares that icon.
    gchar* guessed = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    const std::string type = (guessed && !uncertain) ? std::string(guessed) : std::string("text/plain");
    g_free(guessed);
    return content_icon(type, true);
}

// The nested form of a file list: folders (names ending in "/") in their
// first-insertion order, files with their index and size.
struct FileNode {
    std::string name;
    int index = -1;
    std::uint64_t size = 0;
    std::vector<FileNode> children;
    std::unordered_map<std::string, std::size_t> lookup;

    // Appends the child on first use. lookup stores a position rather than a pointer because
    // children may reallocate. Folder keys carry a trailing "/", so a folder and a file with the
    // same name stay separate children.
    FileNode& child(const std::string& key)
    {
        auto [it, added] = lookup.try_emplace(key, children.size());
        if (added) {
            children.emplace_back();
            children.back().name = key;
        }
        return children[it->second];
    }
};

std::uint64_t size_of(const Value& entry)
{
    // Missing, non-numeric or non-positive sizes count as 0; a float size is truncated to whole
    // bytes.
    const Value* size = entry.is_map() ? entry.as_map().find_string("size") : nullptr;
    if (!size || !size->is_number()) return 0;
    const double bytes = size->is_int() ? static_cast<double>(size->as_int()) : size->as_float();
    return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

std::string path_of(const Value& entry)
{
    const Value* path = entry.is_map() ? entry.as_map().find_string("path") : nullptr;
    return path ? path->string_or() : std::string();
}

double number_or(const List& list, std::size_t i, double fallback)
{
    // An out-of-range or non-numeric entry yields fallback; ints and floats are both read as
    // double.
    if (i >= list.size() || !list[i].is_number()) return fallback;
    return list[i].is_int() ? static_cast<double>(list[i].as_int()) : list[i].as_float();
}

}  // namespace

FilesTabColumns::FilesTabColumns()
{
    add(name);
    add(size);
    add(progress_text);
    add(progress);
    add(priority);
    add(index);
    add(icon);
}

FilesTabTree::FilesTabTree(Gtk::TreeView& view) : view_(view), store_(Gtk::TreeStore::create(columns_))
{
    // Rows stay sorted by name, so the order in which rebuild appends them does not decide what
    // the view shows.
    store_->set_sort_column(columns_.name, Gtk::SORT_ASCENDING);
}

// ----- the torrent shown --------------------------------------------------

void FilesTabTree::clear()
{
    store_->clear();
    torrent_id_.reset();
}

void FilesTabTree::show(const std::string& torrent_id)
{
    store_->clear();
    torrent_id_ = torrent_id;
    // Without a cached list, the page stays empty until set_file_list delivers one.
    if (const List* files = file_list(torrent_id)) rebuild(*files);
}

const List* FilesTabTree::file_list(const std::string& torrent_id) const
{
    const auto it = file_lists_.find(torrent_id);
    return it == file_lists_.end() ? nullptr : &it->second;
}

void FilesTabTree::set_file_list(const List& files)
{
    // A list that arrives while no torrent is shown has no key to be stored under, so it is
    // dropped.
    if (!torrent_id_) return;
    file_lists_[*torrent_id_] = files;
    rebuild(files);
}

// ----- refresh ------------------------------------------------------------

void FilesTabTree::update_files(const List& progress, const List& priorities, std::optional<int> editing_index)
{
    std::vector<std::pair<int, Gtk::TreeModel::iterator>> rows;
    const std::function<void(const Gtk::TreeModel::Children&)> collect = [&](const Gtk::TreeModel::Children& level) {
        for (auto row = level.begin(); row; ++row) {
            const int index = (*row)[columns_.index];
            if (index > -1) rows.emplace_back(index, row);
            collect(row->children());
        }
    };
    collect(store_->children());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& [index, row] : rows) {
        // The row being edited is left as it is, and an index beyond the status list is skipped
        // rather than read.
        if (editing_index == index) continue;
        const auto i = static_cast<std::size_t>(index);
        if (i >= progress.size()) continue;
        // The daemon sends fractions: 0.5 becomes 50.0, which is shown as "50%" and stored as the
        // bar value.
        const double percent = number_or(progress, i, 0) * 100;
        const Glib::ustring text = percent_text(percent);
        // Each column is written only when it differs, so an unchanged status causes no row change
        // in the store.
        if ((*row)[columns_.progress_text] != text) (*row)[columns_.progress_text] = text;
        if ((*row)[columns_.progress] != static_cast<float>(percent))
            (*row)[columns_.progress] = static_cast<float>(percent);
        // A missing or non-integer priority keeps the row's current one.
        if (i < priorities.size() && priorities[i].is_int()) {
            const int priority = static_cast<int>(priorities[i].as_int());
            if ((*row)[columns_.priority] != priority) (*row)[columns_.priority] = priority;
        }
    }
    // While a folder name is edited (index -1), folder percentages are left alone. With no edit
    // (nullopt) or a file edit, they are recomputed.
    if (editing_index != -1) update_folder_percentages();
}

void FilesTabTree::rebuild(const List& files)
{
    FileNode root;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Entries whose path has no component are left out of the tree; every other entry keeps
        // its list position as its index.
        const std::vector<std::string> parts = split_path(path_of(files[i]));
        if (parts.empty()) continue;
        FileNode* node = &root;
        // Each component but the last becomes a folder key with "/" appended. For example,
        // "a/b/c.txt" adds "a/", then "b/" inside it, then the file "c.txt" with index i.
        for (std::size_t p = 0; p + 1 < parts.size(); ++p) node = &node->child(parts[p] + "/");
        FileNode& file = node->child(parts.back());
        file.index = static_cast<int>(i);
        file.size = size_of(files[i]);
    }

    {
        // The block ends refill's lifetime before expand_row runs below.
        ListViewReplaceTreestore refill(view_);
        // Adds node's children under parent and returns their byte total. A folder's size is set
        // after its subtree is added, so a folder holding files of 10 and 20 bytes gets 30.
        const std::function<std::uint64_t(const FileNode&, const Gtk::TreeModel::iterator&)> add =
            [&](const FileNode& node, const Gtk::TreeModel::iterator& parent) {
                std::uint64_t total = 0;
                for (const FileNode& child : node.children) {
                    if (child.index < 0) {
                        // substr drops the key's trailing "/", since add_folder_row appends it
                        // again.
                        auto row = add_folder_row(parent, child.name.substr(0, child.name.size() - 1));
                        const std::uint64_t size = add(child, row);
                        (*row)[columns_.size] = size;
                        total += size;
                        continue;
                    }
                    // A new file starts with empty progress and DEFAULT_PRIORITY until the next
                    // update_files.
                    auto row = parent ? store_->append(parent->children()) : store_->append();
                    (*row)[columns_.name] = child.name;
                    (*row)[columns_.size] = child.size;
                    (*row)[columns_.progress_text] = "";
                    (*row)[columns_.progress] = 0.0f;
                    (*row)[columns_.priority] = DEFAULT_PRIORITY;
                    (*row)[columns_.index] = child.index;
                    (*row)[columns_.icon] = file_icon(child.name);
                    total += child.size;
                }
                return total;
            };
        add(root, Gtk::TreeModel::iterator());
    }
    // Only the first top-level row is expanded.
    if (!store_->children().empty()) view_.expand_row(Gtk::TreeModel::Path("0"), false);
}

Gtk::TreeModel::iterator FilesTabTree::add_folder_row(const Gtk::TreeModel::iterator& parent, const std::string& name)
{
    auto row = parent ? store_->append(parent->children()) : store_->append();
    (*row)[columns_.name] = name + "/";
    (*row)[columns_.size] = 0;
    (*row)[columns_.progress_text] = "";
    (*row)[columns_.progress] = 0.0f;
    (*row)[columns_.priority] = 0;
    (*row)[columns_.index] = -1;
    (*row)[columns_.icon] = folder_icon();
    return row;
}

void FilesTabTree::update_folder_percentages()
{
    const auto top = store_->children();
    // Runs only when the first top-level row is a folder, and only that folder's subtree is
    // computed.
    if (top.empty() || (*top.begin())[columns_.index] != -1) return;
    const std::function<double(const Gtk::TreeModel::iterator&)> completed =
        [&](const Gtk::TreeModel::iterator& folder) {
            double done = 0;
            for (auto child = folder->children().begin(); child; ++child) {
                // Sums the bytes done: each file adds size × progress / 100, and each subfolder
                // adds what its own subtree returns. Example: files of 100 and 300 bytes at 50%
                // and 100% give 350 of 400, so the folder shows 87.5 and "87%".
                if ((*child)[columns_.index] == -1)
                    done += completed(child);
                else
                    done += static_cast<double>(static_cast<std::uint64_t>((*child)[columns_.size])) *
                            static_cast<float>((*child)[columns_.progress]) / 100.0;
            }
            const auto size = static_cast<double>(static_cast<std::uint64_t>((*folder)[columns_.size]));
            // A zero-byte folder shows 0% instead of dividing by zero.
            const double percent = size > 0 ? done / size * 100 : 0;
            const Glib::ustring text = percent_text(percent);
            if ((*folder)[columns_.progress] != static_cast<float>(percent))
                (*folder)[columns_.progress] = static_cast<float>(percent);
            if ((*folder)[columns_.progress_text] != text) (*folder)[columns_.progress_text] = text;
            return done;
        };
    completed(top.begin());
}

// Renames move rows between folders; a folder's size stays the sum of what
// is below it.
void FilesTabTree::update_folder_sizes()
{
    const std::function<std::uint64_t(const Gtk::TreeModel::Children&)> sum =
        [&](const Gtk::TreeModel::Children& level) {
            std::uint64_t total = 0;
            for (auto row = level.begin(); row; ++row) {
                // Folder sizes are recomputed from their children before being added to the
                // level's total; file sizes are taken as stored.
                if ((*row)[columns_.index] == -1) {
                    const std::uint64_t size = sum(row->children());
                    if (static_cast<std::uint64_t>((*row)[columns_.size]) != size) (*row)[columns_.size] = size;
                }
                total += static_cast<std::uint64_t>((*row)[columns_.size]);
            }
            return total;
        };
    sum(store_->children());
}

// ----- paths --------------------------------------------------------------

std::string FilesTabTree::row_path(const Gtk::TreeModel::iterator& row) const
{
    std::string path;
    // Folder names end in "/", so joining names from the top gives "a/b/c.txt" for a file and
    // "a/b/" for a folder.
    for (auto r = row; r; r = r->parent()) path.insert(0, Glib::ustring((*r)[columns_.name]).raw());
    return path;
}

Gtk::TreeModel::iterator FilesTabTree::child_folder(const Gtk::TreeModel::iterator& parent,
                                                    const std::string& name) const
{
    // An empty parent iterator means the top level.
    const auto level = parent ? parent->children() : store_->children();
    for (auto row = level.begin(); row; ++row)
        if ((*row)[columns_.index] == -1 && Glib::ustring((*row)[columns_.name]).raw() == name) return row;
    return {};
}

Gtk::TreeModel::iterator FilesTabTree::find_row(const std::string& path) const
{
    const std::vector<std::string> parts = split_path(path);
    if (parts.empty()) return {};
    Gtk::TreeModel::iterator row;
    for (std::size_t p = 0; p + 1 < parts.size(); ++p) {
        row = child_folder(row, parts[p] + "/");
        if (!row) return {};
    }
    // A trailing "/" asks for a folder. Otherwise only a file row with that name matches, even
    // when a folder shares the name.
    if (path.ends_with('/')) return child_folder(row, parts.back() + "/");
    const auto level = row ? row->children() : store_->children();
    for (auto r = level.begin(); r; ++r)
        if ((*r)[columns_.index] > -1 && Glib::ustring((*r)[columns_.name]).raw() == parts.back()) return r;
    return {};
}

Gtk::TreeModel::iterator FilesTabTree::find_file_row(int index) const
{
    Gtk::TreeModel::iterator found;
    // Searches depth-first and stops at the first row with this index.
    const std::function<bool(const Gtk::TreeModel::Children&)> search = [&](const Gtk::TreeModel::Children& level) {
        for (auto row = level.begin(); row; ++row) {
            if ((*row)[columns_.index] == index) {
                found = row;
                return true;
            }
            if (search(row->children())) return true;
        }
        return false;
    };
    search(store_->children());
    return found;
}

Gtk::TreeModel::iterator FilesTabTree::ensure_folders(const std::vector<std::string>& folders)
{
    Gtk::TreeModel::iterator parent;
    // Missing folders are created level by level. An empty list returns an empty iterator, which
    // stands for the top level.
    for (const auto& name : folders) {
        auto row = child_folder(parent, name + "/");
        parent = row ? row : add_folder_row(parent, name);
    }
    return parent;
}

void FilesTabTree::remove_empty_folders(Gtk::TreeModel::iterator folder)
{
    // Erases upward while the row is an empty folder, stopping at a file, a non-empty folder or
    // the top level.
    while (folder && (*folder)[columns_.index] == -1 && folder->children().empty()) {
        const auto parent = folder->parent();
        store_->erase(folder);
        folder = parent;
    }
}

// ----- renames reported by the daemon -------------------------------------

void FilesTabTree::on_torrent_file_renamed(const std::string& torrent_id, int index, const std::string& name)
{
    const auto list = file_lists_.find(torrent_id);
    if (list == file_lists_.end()) return;
    List& files = list->second;
    // Out-of-range indices and non-map entries are ignored. The cached path is rewritten for any
    // known torrent, so a later show() already uses the new name.
    if (index < 0 || static_cast<std::size_t>(index) >= files.size() || !files[index].is_map()) return;
    const std::string old_path = path_of(files[index]);
    files[index].as_map().set("path", name);
    if (torrent_id_ != torrent_id) return;

    auto row = find_file_row(index);
    const std::vector<std::string> parts = split_path(name);
    if (!row || parts.empty()) return;
    const std::vector<std::string> new_folders = folders_of(parts);
    // When the folders are the same, only the row's name changes; "a/x" to "a/y" keeps the row
    // under "a/".
    if (folders_of(split_path(old_path)) == new_folders) {
        (*row)[columns_.name] = parts.back();
        return;
    }
    const auto old_folder = row->parent();
    // The destination exists before the move, and the name is set first so the moved row carries
    // it. The emptied old chain is pruned afterwards, and sizes are recomputed for both branches.
    const auto destination = ensure_folders(new_folders);
    (*row)[columns_.name] = parts.back();
    reparent_iter(store_, row, destination);
    remove_empty_folders(old_folder);
    update_folder_sizes();
}

void FilesTabTree::on_torrent_folder_renamed(const std::string& torrent_id, const std::string& old_folder,
                                             const std::string& new_folder)
{
    const auto list = file_lists_.find(torrent_id);
    if (list == file_lists_.end()) return;
    std::string from = old_folder;
    // Both sides get a trailing "/", so "a/b" and "a/b/" name the same folder. An empty new_folder
    // stays empty.
    if (!from.ends_with('/')) from += '/';
    std::string to = new_folder;
    if (!to.empty() && !to.ends_with('/')) to += '/';
    for (Value& entry : list->second) {
        if (!entry.is_map()) continue;
        std::string path = path_of(entry);
        if (!path.starts_with(from)) continue;
        // starts_with places the match at position 0; "a/b/c.txt" with from "a/b/" and to "x/"
        // becomes "x/c.txt".
        path.replace(path.find(from), from.size(), to);
        entry.as_map().set("path", path);
    }
    // Rows change only for the torrent shown, and only when the folder really moves.
    if (torrent_id_ != torrent_id || from == to) return;

    auto row = find_row(from);
    if (!row) return;
    // A folder moved inside itself: the moves below would copy rows into
    // their own descendants, so the tree is built again from the list.
    if (!to.empty() && to.starts_with(from)) {
        rebuild(list->second);
        return;
    }
    const auto move_children = [&](const Gtk::TreeModel::iterator& destination) {
        if (!row->children().empty()) reparent_iter(store_, row->children().begin(), destination, true);
    };
    const auto old_parent = row->parent();
    // With an empty target, the children move up to the folder's parent, and the emptied folder
    // and any emptied ancestors are erased.
    if (to.empty()) {
        move_children(old_parent);
        remove_empty_folders(row);
    } else if (auto existing = find_row(to)) {
        move_children(existing);
        remove_empty_folders(row);
    } else {
        // Otherwise the row itself is renamed, and it is moved only when its parent path changes;
        // "a/b/" to "a/c/" is a rename in place.
        const std::vector<std::string> from_parts = split_path(from);
        const std::vector<std::string> to_parts = split_path(to);
        (*row)[columns_.name] = to_parts.back() + "/";
        if (folders_of(from_parts) != folders_of(to_parts)) {
            const auto destination = ensure_folders(folders_of(to_parts));
            reparent_iter(store_, row, destination);
            remove_empty_folders(old_parent);
        }
    }
    update_folder_sizes();
}

void FilesTabTree::on_torrent_removed(const std::string& torrent_id)
{
    // Only the cached list is dropped; the store is left as it is.
    file_lists_.erase(torrent_id);
}

}  // namespace ostrel::gtkui
