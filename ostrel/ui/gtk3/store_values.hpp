// Moving values between the wire's Value tree and the cells of a tree model
// whose column types are only known at run time (strings, booleans, 32- and
// 64-bit integers, doubles, floats and images).
#pragma once

#include <glibmm/value.h>
#include <gtk/gtk.h>
#include <gtkmm/treemodel.h>

#include <span>
#include <utility>

#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// One store cell to write: (store column, value).
using CellValue = std::pair<int, Value>;

// Whether a store column of this type can hold values of the list views.
bool is_store_type(GType type);

// `out` must already be initialised with the column's type. None gives the
// type's default (no text, false, 0, no image). Numbers and booleans convert
// into every numeric type and into booleans (non-zero is true); a big integer
// is read from its decimal text. Text goes only into text columns and an
// image cell only takes none. Anything else throws std::invalid_argument
// naming the value's kind and the type.
void assign_gvalue(GValue* out, const Value& value);
Glib::ValueBase make_gvalue(GType type, const Value& value);

// A cell as a Value: text (none for a missing text), bool, integer or
// double; an image cell reads as none.
Value gvalue_to_value(const GValue* value);

// Three-way comparison (-1, 0, 1) of two values of the same type. A missing
// text or image is smaller than a present one and two missing ones are
// equal; texts compare by bytes; images have no order and compare equal.
// Used by the list sort, so it never converts through Value.
int compare_gvalues(const GValue* a, const GValue* b);

// Reading cells. `column` is a store column index; the models stacked over
// a store (filter, sort) expose the same columns.
Glib::ValueBase read_cell(GtkTreeModel* model, GtkTreeIter* iter, int column);
Value cell_value(GtkTreeModel* model, GtkTreeIter* iter, int column);
Value cell_value(const Gtk::TreeModel::const_iterator& row, int column);
// The text of a text cell without copying it into a Value; empty when
// missing.
Glib::ustring cell_text(const Gtk::TreeModel::const_iterator& row, int column);
// Whether writing `value` would change the cell: compared as the column's
// own type, so a fraction stored in single precision does not count as
// changed at every answer. Throws as make_gvalue.
bool cell_differs(GtkTreeModel* model, GtkTreeIter* iter, int column, const Value& value);
// Compares the same column of two rows of one model.
int compare_cells(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int column);

// Writing: every cell given is set in one store update, so the views over
// the store see one row change.
void set_cells(GtkListStore* store, GtkTreeIter* iter, std::span<const CellValue> cells);
void set_cell(GtkListStore* store, GtkTreeIter* iter, int column, const Value& value);

}  // namespace ostrel::gtkui
