/*
 * Converts between wire Values and the GValues of GTK tree-model columns. assign_gvalue chooses a
 * conversion from the fundamental type of an already initialised GValue; its helpers widen bools,
 * clamp integers, saturate floats and big integers, and throw std::invalid_argument for any kind a
 * column cannot hold. gvalue_to_value and compare_gvalues go the other way and order two cells of
 * the same type. The cell helpers read one cell, test whether it differs from a wanted Value, or
 * convert several cells and write them to a list store in a single gtk_list_store_set_valuesv
 * call.
 */
#include "ostrel/ui/gtk3/store_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "ostrel/ui/gtk3/common.hpp"

namespace ostrel::gtkui {

namespace {

// The message names both the Value kind and the GType. Because it is noreturn, the converters need
// no return after calling it.
[[noreturn]] void refuse(const Value& value, GType type)
{
    throw std::invalid_argument(
        fmt::format("a {} value cannot be stored in a {} column", Value::kind_name(value.kind()), g_type_name(type)));
}

// Big integers travel as decimal text; they only reach the store through
// unsigned 64-bit columns (sizes), where the text still fits.
long double big_number(const Value& value)
{
    // Digits are accumulated in long double, with only a leading '-' allowed. For example, "-123"
    // gives -123 and an empty string gives 0. Any other character, including '+', throws. Numbers
    // longer than the long double mantissa lose their low digits.
    const std::string& digits = value.as_big_int().digits;
    long double result = 0;
    const bool negative = !digits.empty() && digits.front() == '-';
    for (const char c : std::string_view(digits).substr(negative ? 1 : 0)) {
        if (c < '0' || c > '9') {
            throw std::invalid_argument(fmt::format("not a decimal number: {}", digits));
        }
        result = result * 10 + (c - '0');
    }
    return negative ? -result : result;
}

// Whole numbers keep every bit where they can; only fractions and big
// integers go through floating point.
template <typename Int>
Int to_integer(const Value& value, GType type)
{
    constexpr auto low = std::numeric_limits<Int>::min();
    constexpr auto high = std::numeric_limits<Int>::max();
    if (value.is_bool()) {
        return value.as_bool() ? 1 : 0;
    }
    if (value.is_int()) {
        const std::int64_t i = value.as_int();
        if constexpr (std::is_unsigned_v<Int>) {
            // A negative value in an unsigned column becomes 0, so -5 stores 0.
            return i < 0 ? 0 : static_cast<Int>(i);
        } else {
            // Signed columns clamp. For example, 3000000000 in a gint column stores 2147483647.
            return static_cast<Int>(std::clamp<std::int64_t>(i, low, high));
        }
    }
    if (value.is_float() || value.is_big_int()) {
        const long double d = value.is_float() ? value.as_float() : big_number(value);
        // Only NaN is unequal to itself, so a NaN stores 0.
        if (d != d) {
            return 0;
        }
        // Display columns: an out-of-range number saturates rather than wraps.
        if (d <= static_cast<long double>(low)) {
            return low;
        }
        if (d >= static_cast<long double>(high)) {
            return high;
        }
        return static_cast<Int>(d);
    }
    // Strings and every other non-numeric kind land here and throw.
    refuse(value, type);
}

double to_double(const Value& value, GType type)
{
    if (value.is_bool()) {
        return value.as_bool() ? 1.0 : 0.0;
    }
    // Big integers are tested before the general number case and go through big_number, so
    // "12345678901234567890" becomes roughly 1.2345678901234567e19.
    if (value.is_big_int()) {
        return static_cast<double>(big_number(value));
    }
    if (value.is_number()) {
        return value.as_float();
    }
    refuse(value, type);
}

bool to_bool(const Value& value, GType type)
{
    if (value.is_bool()) {
        return value.as_bool();
    }
    if (value.is_number()) {
        // Any non-zero number is true. For example, 0.5 gives true, 0 gives false, and a NaN also
        // gives true.
        return to_double(value, type) != 0.0;
    }
    refuse(value, type);
}

// GValues that set_cells fills; unset on every path out.
class GValueArray {
public:
    // G_VALUE_INIT leaves each slot zeroed, which lets the destructor tell filled slots from
    // untouched ones.
    explicit GValueArray(std::size_t n) : values_(n, GValue G_VALUE_INIT) {}
    ~GValueArray()
    {
        // Only the slots that were initialised are unset. When set_cells throws partway through,
        // the values converted so far are still released.
        for (GValue& v : values_) {
            if (G_IS_VALUE(&v)) {
                g_value_unset(&v);
            }
        }
    }
    GValueArray(const GValueArray&) = delete;
    GValueArray& operator=(const GValueArray&) = delete;
    GValue* data() { return values_.data(); }
    GValue& operator[](std::size_t i) { return values_[i]; }

private:
    std::vector<GValue> values_;
};

}  // namespace

bool is_store_type(GType type)
{
    // These are the column types a store may be given. The long and ulong cases in assign_gvalue
    // are not among them.
    static const GType types[] = {G_TYPE_STRING, G_TYPE_BOOLEAN, G_TYPE_INT,   G_TYPE_INT64,
                                  G_TYPE_UINT64, G_TYPE_DOUBLE,  G_TYPE_FLOAT, GDK_TYPE_PIXBUF};
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

void assign_gvalue(GValue* out, const Value& value)
{
    const GType type = G_VALUE_TYPE(out);
    if (value.is_none()) {
        // A none resets the cell to its type's default (empty string, 0, FALSE, no pixbuf). This
        // is also the only Value that a pixbuf column accepts; any other value falls through to
        // the default case and throws.
        g_value_reset(out);
        return;
    }
    // The switch uses the fundamental type, so a type derived from string, int and so on takes the
    // same branch as its base.
    switch (G_TYPE_FUNDAMENTAL(type)) {
        case G_TYPE_STRING:
            if (!value.is_string()) {
                refuse(value, type);
            }
            g_value_set_string(out, value.as_string().c_str());
            return;
        case G_TYPE_BOOLEAN:
            g_value_set_boolean(out, to_bool(value, type));
            return;
        case G_TYPE_INT:
            g_value_set_int(out, to_integer<gint>(value, type));
            return;
        case G_TYPE_INT64:
            g_value_set_int64(out, to_integer<gint64>(value, type));
            return;
        case G_TYPE_UINT64:
            g_value_set_uint64(out, to_integer<guint64>(value, type));
            return;
        // gtkmm stores its 64-bit integer columns as long on this platform.
        case G_TYPE_LONG:
            g_value_set_long(out, to_integer<glong>(value, type));
            return;
        case G_TYPE_ULONG:
            g_value_set_ulong(out, to_integer<gulong>(value, type));
            return;
        case G_TYPE_DOUBLE:
            g_value_set_double(out, to_double(value, type));
            return;
        case G_TYPE_FLOAT:
            g_value_set_float(out, static_cast<float>(to_double(value, type)));
            return;
        default:
            refuse(value, type);
    }
}

Glib::ValueBase make_gvalue(GType type, const Value& value)
{
    Glib::ValueBase result;
    result.init(type);
    assign_gvalue(result.gobj(), value);
    return result;
}

Value gvalue_to_value(const GValue* value)
{
    switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(value))) {
        case G_TYPE_STRING: {
            const char* s = g_value_get_string(value);
            // A null string cell reads back as none, not as an empty string.
            return s != nullptr ? Value(s) : Value();
        }
        case G_TYPE_BOOLEAN:
            return Value(g_value_get_boolean(value) != FALSE);
        case G_TYPE_INT:
            return Value(g_value_get_int(value));
        case G_TYPE_INT64:
            return Value(static_cast<long long>(g_value_get_int64(value)));
        case G_TYPE_UINT64:
            return Value(static_cast<unsigned long long>(g_value_get_uint64(value)));
        case G_TYPE_LONG:
            return Value(static_cast<long long>(g_value_get_long(value)));
        case G_TYPE_ULONG:
            return Value(static_cast<unsigned long long>(g_value_get_ulong(value)));
        case G_TYPE_DOUBLE:
            return Value(g_value_get_double(value));
        case G_TYPE_FLOAT:
            return Value(g_value_get_float(value));
        // Object columns such as pixbufs, and any other unlisted type, read back as none.
        default:
            return Value();
    }
}

int compare_gvalues(const GValue* a, const GValue* b)
{
    // Both values are read with the accessors for a's type, so the caller must pass two values of
    // the same column type.
    switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(a))) {
        case G_TYPE_STRING: {
            const char* x = g_value_get_string(a);
            const char* y = g_value_get_string(b);
            if (x == nullptr || y == nullptr) {
                // When either string is null, only whether each is set is compared, so a null
                // never reaches strcmp.
                return three_way(x != nullptr, y != nullptr);
            }
            return three_way(std::strcmp(x, y), 0);
        }
        case G_TYPE_BOOLEAN:
            return three_way(g_value_get_boolean(a) != FALSE, g_value_get_boolean(b) != FALSE);
        case G_TYPE_INT:
            return three_way(g_value_get_int(a), g_value_get_int(b));
        case G_TYPE_INT64:
            return three_way(g_value_get_int64(a), g_value_get_int64(b));
        case G_TYPE_UINT64:
            return three_way(g_value_get_uint64(a), g_value_get_uint64(b));
        case G_TYPE_LONG:
            return three_way(g_value_get_long(a), g_value_get_long(b));
        case G_TYPE_ULONG:
            return three_way(g_value_get_ulong(a), g_value_get_ulong(b));
        case G_TYPE_DOUBLE:
            return three_way(g_value_get_double(a), g_value_get_double(b));
        case G_TYPE_FLOAT:
            return three_way(g_value_get_float(a), g_value_get_float(b));
        case G_TYPE_OBJECT:
            // Objects are compared only by whether they are set, never by content.
            return three_way(g_value_get_object(a) != nullptr, g_value_get_object(b) != nullptr);
        default:
            return 0;
    }
}

Glib::ValueBase read_cell(GtkTreeModel* model, GtkTreeIter* iter, int column)
{
    Glib::ValueBase result;
    // gtk_tree_model_get_value initialises the result to the column's type, and the ValueBase
    // releases it when it goes out of scope.
    gtk_tree_model_get_value(model, iter, column, result.gobj());
    return result;
}

Value cell_value(GtkTreeModel* model, GtkTreeIter* iter, int column)
{
    return gvalue_to_value(read_cell(model, iter, column).gobj());
}

Value cell_value(const Gtk::TreeModel::const_iterator& row, int column)
{
    return cell_value(row.get_model_gobject(), const_cast<GtkTreeIter*>(row.gobj()), column);
}

Glib::ustring cell_text(const Gtk::TreeModel::const_iterator& row, int column)
{
    const Glib::ValueBase value = read_cell(row.get_model_gobject(), const_cast<GtkTreeIter*>(row.gobj()), column);
    // A non-string column and a null string both yield an empty text.
    const char* s = G_VALUE_HOLDS_STRING(value.gobj()) ? g_value_get_string(value.gobj()) : nullptr;
    return s != nullptr ? Glib::ustring(s) : Glib::ustring();
}

bool cell_differs(GtkTreeModel* model, GtkTreeIter* iter, int column, const Value& value)
{
    const Glib::ValueBase current = read_cell(model, iter, column);
    // The wanted value is converted with the column's own type, so both sides share the type that
    // compare_gvalues needs. For example, 5.7 against an int cell holding 5 truncates to 5 and
    // counts as unchanged. A value the column refuses throws here.
    const Glib::ValueBase wanted = make_gvalue(gtk_tree_model_get_column_type(model, column), value);
    return compare_gvalues(current.gobj(), wanted.gobj()) != 0;
}

int compare_cells(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int column)
{
    GValue x = G_VALUE_INIT;
    GValue y = G_VALUE_INIT;
    gtk_tree_model_get_value(model, a, column, &x);
    gtk_tree_model_get_value(model, b, column, &y);
    const int result = compare_gvalues(&x, &y);
    // Both values are unset by hand, because these are raw GValues and not ValueBase objects.
    g_value_unset(&x);
    g_value_unset(&y);
    return result;
}

void set_cells(GtkListStore* store, GtkTreeIter* iter, std::span<const CellValue> cells)
{
    // An empty list does not touch the store.
    if (cells.empty()) {
        return;
    }
    auto* model = GTK_TREE_MODEL(store);
    std::vector<int> columns;
    columns.reserve(cells.size());
    GValueArray values(cells.size());
    const int n_columns = gtk_tree_model_get_n_columns(model);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Every column index is checked against the store before its slot is initialised, and an
        // index out of range throws std::out_of_range naming it.
        if (cells[i].first < 0 || cells[i].first >= n_columns) {
            throw std::out_of_range(fmt::format("the store has no column {}", cells[i].first));
        }
        columns.push_back(cells[i].first);
        g_value_init(&values[i], gtk_tree_model_get_column_type(model, cells[i].first));
        assign_gvalue(&values[i], cells[i].second);
    }
    // The store is written only after every cell has converted, so a failing conversion leaves the
    // row unchanged.
    gtk_list_store_set_valuesv(store, iter, columns.data(), values.data(), static_cast<int>(cells.size()));
}

void set_cell(GtkListStore* store, GtkTreeIter* iter, int column, const Value& value)
{
    // A one-element span over this local cell goes through the same checks and conversion as
    // set_cells.
    const CellValue cell{column, value};
    set_cells(store, iter, std::span(&cell, 1));
}

}  // namespace ostrel::gtkui
