/*
 * Tests the conversions between the program's Value and GLib GValues as tree-store columns hold
 * them. make_gvalue builds a GValue of a given column type from a Value: numbers and bools convert
 * into each other, fractions are truncated into int, values too large for int saturate, negatives
 * become 0 in unsigned columns, and none becomes zero or false. A value of another kind is refused
 * with std::invalid_argument naming the type. gvalue_to_value reads a GValue back, and
 * compare_gvalues orders two of one type three-way. The cell helpers apply the same rules to rows
 * of a GTK list store, writing several cells at once or none.
 */
#include "ostrel/ui/gtk3/store_values.hpp"

#include <gtest/gtest.h>
#include <gtkmm/treemodelcolumn.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// One conversion case: in is stored into a column of the given type, out is what reading it back
// must give, and what labels the trace.
struct RoundTrip {
    const char* what;
    GType type;
    Value in;
    Value out;
};

TEST(StoreValues, ValuesGoIntoEveryColumnTypeWithTheUsualConversions)
{
    // Passed as unsigned long long so the Value holds it without going through a signed type.
    constexpr auto big = std::numeric_limits<std::uint64_t>::max();
    // 2^40 into int saturates to 2147483647, the int maximum; 9007199254740993 is 2^53+1, which a
    // double cannot hold exactly, so reading it back equal shows the 64-bit columns never pass
    // through double.
    const std::vector<RoundTrip> cases = {
        {"text", G_TYPE_STRING, Value("Ubuntu ☃"), Value("Ubuntu ☃")},
        {"missing text", G_TYPE_STRING, Value(), Value()},
        {"bool", G_TYPE_BOOLEAN, Value(true), Value(true)},
        {"number as bool", G_TYPE_BOOLEAN, Value(2), Value(true)},
        {"none as bool", G_TYPE_BOOLEAN, Value(), Value(false)},
        {"int", G_TYPE_INT, Value(-1), Value(-1)},
        {"fraction into int truncates", G_TYPE_INT, Value(42.7), Value(42)},
        {"too large for int saturates", G_TYPE_INT, Value(std::int64_t{1} << 40), Value(2147483647)},
        {"none as int", G_TYPE_INT, Value(), Value(0)},
        {"int64 keeps every bit", G_TYPE_INT64, Value(std::int64_t{9007199254740993}),
         Value(std::int64_t{9007199254740993})},
        {"uint64 keeps every bit", G_TYPE_UINT64, Value(std::int64_t{9007199254740993}),
         Value(std::int64_t{9007199254740993})},
        {"uint64 from a big integer", G_TYPE_UINT64, Value(static_cast<unsigned long long>(big)),
         Value(static_cast<unsigned long long>(big))},
        {"negative into uint64 is 0", G_TYPE_UINT64, Value(-5), Value(0)},
        {"double", G_TYPE_DOUBLE, Value(0.25), Value(0.25)},
        {"int into double", G_TYPE_DOUBLE, Value(3), Value(3.0)},
        {"float", G_TYPE_FLOAT, Value(1.5), Value(1.5)},
        {"bool into float", G_TYPE_FLOAT, Value(true), Value(1.0)},
        {"no image", GDK_TYPE_PIXBUF, Value(), Value()},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        // Each listed column type is accepted as a store type; G_TYPE_POINTER below is the one
        // refused.
        ASSERT_TRUE(is_store_type(c.type));
        const Glib::ValueBase held = make_gvalue(c.type, c.in);
        // held owns the GValue; gobj() only lends its raw pointer for the read.
        EXPECT_EQ(gvalue_to_value(held.gobj()), c.out);
    }
}

TEST(StoreValues, ValuesOfAnotherKindAreRefusedByName)
{
    // Nothing is parsed across kinds: text never becomes a number or bool, a number never becomes
    // text, a list never becomes a double, and a pixbuf column takes only none.
    const std::vector<std::pair<GType, Value>> cases = {
        {G_TYPE_INT, Value("12")},      {G_TYPE_STRING, Value(12)},           {G_TYPE_DOUBLE, Value(List{Value(1)})},
        {G_TYPE_BOOLEAN, Value("yes")}, {GDK_TYPE_PIXBUF, Value("icon.png")},
    };
    for (const auto& [type, value] : cases) {
        SCOPED_TRACE(value.repr());
        try {
            make_gvalue(type, value);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // The message must contain the GType's registered name, so a refused store write says
            // which column kind refused it.
            EXPECT_NE(std::string(e.what()).find(g_type_name(type)), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(is_store_type(G_TYPE_POINTER));
}

struct Comparison {
    GType type;
    Value a;
    Value b;
    int expected;
};

TEST(StoreValues, ComparisonIsThreeWayAndPutsMissingTextFirst)
{
    // Results are reduced to -1, 0 or 1; a missing string sorts before even the empty string, and
    // two missing strings are equal.
    const std::vector<Comparison> cases = {
        {G_TYPE_STRING, Value("a"), Value("b"), -1},
        {G_TYPE_STRING, Value("b"), Value("a"), 1},
        {G_TYPE_STRING, Value("a"), Value("a"), 0},
        {G_TYPE_STRING, Value(), Value(""), -1},
        {G_TYPE_STRING, Value("x"), Value(), 1},
        {G_TYPE_STRING, Value(), Value(), 0},
        {G_TYPE_BOOLEAN, Value(false), Value(true), -1},
        {G_TYPE_INT, Value(-1), Value(3), -1},
        {G_TYPE_INT64, Value(7), Value(7), 0},
        {G_TYPE_UINT64, Value(static_cast<unsigned long long>(std::numeric_limits<std::uint64_t>::max())), Value(1), 1},
        {G_TYPE_DOUBLE, Value(0.5), Value(0.25), 1},
        {G_TYPE_FLOAT, Value(0.25), Value(0.5), -1},
    };
    // The uint64 case compares the maximum against 1 and must give 1, so unsigned values are not
    // compared as signed, where the maximum would read as -1.
    for (const Comparison& c : cases) {
        SCOPED_TRACE(c.a.repr() + " vs " + c.b.repr());
        const Glib::ValueBase a = make_gvalue(c.type, c.a);
        const Glib::ValueBase b = make_gvalue(c.type, c.b);
        EXPECT_EQ(compare_gvalues(a.gobj(), b.gobj()), c.expected);
    }
}

// Stores built by gtkmm hold 64-bit integers in its own column types (long on
// this platform), which the size and speed cells read as well.
TEST(StoreValues, GtkmmIntegerColumnsReadBackAndCompare)
{
    const GType unsigned_type = Gtk::TreeModelColumn<std::uint64_t>().type();
    const GType signed_type = Gtk::TreeModelColumn<std::int64_t>().type();
    // 5000000000 exceeds 32 bits, so reading it back equal shows that the gtkmm column types do
    // not narrow it.
    const Value size(std::int64_t{5000000000});
    EXPECT_EQ(gvalue_to_value(make_gvalue(unsigned_type, size).gobj()), size);
    EXPECT_EQ(gvalue_to_value(make_gvalue(signed_type, Value(-7)).gobj()), Value(-7));
    const Glib::ValueBase small = make_gvalue(unsigned_type, Value(1));
    const Glib::ValueBase large = make_gvalue(unsigned_type, size);
    // Ordering works on the gtkmm unsigned column type too, in both directions.
    EXPECT_EQ(compare_gvalues(small.gobj(), large.gobj()), -1);
    EXPECT_EQ(compare_gvalues(large.gobj(), small.gobj()), 1);
}

TEST(StoreValues, CellsAreWrittenTogetherAndReadBack)
{
    GType types[] = {G_TYPE_STRING, G_TYPE_UINT64, G_TYPE_DOUBLE};
    // gtk_list_store_newv returns a new reference; wrapping with take_copy false hands it to the
    // RefPtr without adding another.
    Glib::RefPtr<Gtk::ListStore> store = Glib::wrap(gtk_list_store_newv(3, types), false);
    int changes = 0;
    store->signal_row_changed().connect(
        [&](const Gtk::TreeModel::Path&, const Gtk::TreeModel::iterator&) { ++changes; });
    GtkTreeIter iter;
    gtk_list_store_append(store->gobj(), &iter);
    // The count restarts after the append so only what set_cells emits is measured.
    changes = 0;

    const std::vector<CellValue> cells = {{0, Value("abc")}, {1, Value(1 << 20)}, {2, Value(0.5)}};
    set_cells(store->gobj(), &iter, cells);
    // Three cells give one row-changed signal, so they are written together rather than one signal
    // per cell.
    EXPECT_EQ(changes, 1);

    auto* model = GTK_TREE_MODEL(store->gobj());
    EXPECT_EQ(cell_value(model, &iter, 0), Value("abc"));
    EXPECT_EQ(cell_value(model, &iter, 1), Value(1 << 20));
    EXPECT_EQ(cell_value(model, &iter, 2), Value(0.5));
    const Gtk::TreeModel::iterator row(model, &iter);
    EXPECT_EQ(cell_text(row, 0), "abc");

    // Writing none into a text column clears it: the cell reads back as none and its text as
    // empty.
    set_cell(store->gobj(), &iter, 0, Value());
    EXPECT_EQ(cell_value(row, 0), Value());
    EXPECT_EQ(cell_text(row, 0), "");
    // A refused value leaves the row as it was.
    EXPECT_THROW(set_cells(store->gobj(), &iter, std::vector<CellValue>{{2, Value(1.0)}, {1, Value("x")}}),
                 std::invalid_argument);
    // The valid column-2 value listed first was not written either, so every value is converted
    // before any cell is written.
    EXPECT_EQ(cell_value(row, 2), Value(0.5));
}

TEST(StoreValues, CellsOfTwoRowsCompare)
{
    GType types[] = {G_TYPE_INT};
    Glib::RefPtr<Gtk::ListStore> store = Glib::wrap(gtk_list_store_newv(1, types), false);
    GtkTreeIter a;
    GtkTreeIter b;
    // Position -1 appends, and the column/value pairs end with -1; row a holds 5 and row b holds
    // 9.
    gtk_list_store_insert_with_values(store->gobj(), &a, -1, 0, 5, -1);
    gtk_list_store_insert_with_values(store->gobj(), &b, -1, 0, 9, -1);
    auto* model = GTK_TREE_MODEL(store->gobj());
    EXPECT_EQ(compare_cells(model, &a, &b, 0), -1);
    EXPECT_EQ(compare_cells(model, &b, &a, 0), 1);
    EXPECT_EQ(compare_cells(model, &a, &a, 0), 0);
}

}  // namespace
}  // namespace ostrel::gtkui
