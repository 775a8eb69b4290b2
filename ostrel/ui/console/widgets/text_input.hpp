// The one-line text editor: horizontal scrolling, multi-byte input, masked
// passwords and path completion on Tab.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ui/console/widgets/base_field.hpp"

namespace ostrel::console {

struct TextInputOptions {
    bool complete = false;
    bool activate_input = false;
    // Drawn masked; the value is still the text typed.
    bool password = false;
};

// A one-line editor with horizontal scrolling and optional path completion.
class TextInput : public InputField {
public:
    static constexpr std::string_view PASSWORD_MASK = "*";

    // The next key or byte already typed, or nothing when none is ready
    // (never waits): the further bytes of a multi-byte character, and the
    // key after Esc (Alt+Backspace arrives as Esc then Backspace).
    using ByteReader = std::function<std::optional<int>()>;
    // Gives back a key read ahead that was not for the editor.
    using KeyUnreader = std::function<void(int key)>;

    // An empty `move_cursor` uses the parent's move. `width` is the number
    // of text cells shown (and the page of completion candidates).
    TextInput(FieldParent& parent, std::string name, std::string message, CursorCallback move_cursor, int width,
              std::string value, TextInputOptions input = {}, FieldOptions options = {});
    ReadState handle_read(int c) override;
    int render(WINDOW* screen, int row, const RenderOptions& options) override;
    int height() const override { return message_.empty() ? 1 : 2; }
    void set_value(const Value& value) override;
    Value get_value() const override { return text(); }

    // Where multi-byte characters get their further bytes; the default reads
    // the terminal without waiting.
    void set_byte_reader(ByteReader reader, KeyUnreader unread)
    {
        read_byte_ = std::move(reader);
        unread_key_ = std::move(unread);
    }

    std::string text() const;
    // In characters.
    int cursor() const { return cursor_; }
    int scroll_offset() const { return scroll_offset_; }
    bool input_active() const { return input_active_; }
    // The candidate line while it is showing, and its offset.
    std::string completion_line() const;
    int completion_offset() const { return completion_offset_; }

    // Completion candidates for a path text (full paths, folders ending in
    // the separator), in the folder's listing order.
    static std::vector<std::string> complete_path(std::string_view text);

private:
    ReadState handle_escape();
    ReadState handle_edit_key(int c);
    ReadState ignore_key();
    void insert_char(char32_t c);
    void insert_multibyte(int first);
    void complete(bool second_hit);
    void update_scroll(int width);

    CursorCallback move_cursor_;
    int width_;
    std::u32string initial_value_;
    std::u32string text_;
    int cursor_ = 0;
    int scroll_offset_ = 0;
    bool complete_;
    bool activate_input_;
    bool input_active_;
    bool password_;
    int tab_count_ = 0;
    std::u32string completion_line_;
    int completion_offset_ = 0;
    ByteReader read_byte_;
    KeyUnreader unread_key_;
};

}  // namespace ostrel::console
