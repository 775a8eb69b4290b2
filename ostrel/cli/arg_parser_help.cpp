/*
 * Lays out the parser's help and usage text. Callers add usage lines, texts and arguments inside
 * nested sections, and each addition is stored as a closure in the current section. The closures
 * only run when format_help walks the root section, so the help column can be measured from every
 * argument before any is printed. The indent level is shared state: start_section and end_section
 * change it while items are added, and the section and action closures change it again while they
 * run. Text is wrapped greedily by character count, one written line at a time.
 */
#include "ostrel/cli/arg_parser_help.hpp"

#include <algorithm>
#include <regex>

#include "ostrel/cli/arg_parser.hpp"
#include "ostrel/cli/arg_parser_detail.hpp"
#include "ostrel/text/strip.hpp"

namespace ostrel {

using arg_parser_detail::join;
using arg_parser_detail::metavar_of;

namespace {

// ----- text helpers -----------------------------------------------------------

// Widths count characters, not bytes, so that UTF-8 help texts line up.
int text_len(std::string_view s)
{
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the two bytes of "é"
    // count as one.
    int n = 0;
    for (const unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Byte offset of the character at `chars` (or the end).
std::size_t byte_offset(std::string_view s, int chars)
{
    std::size_t i = 0;
    for (int seen = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        // Returns the start byte of the character numbered `chars` from zero: for "aéb" and 2 that
        // is byte 3, the 'b'.
        if (seen++ == chars) return i;
    }
    return s.size();
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_blank_text(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), is_blank);
}

std::string pad_right(const std::string& s, int width)
{
    const int len = text_len(s);
    return len >= width ? s : s + std::string(width - len, ' ');
}

std::vector<std::string> split_written_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// Tabs to the next multiple of eight, other blanks to spaces.
std::string normalise_blanks(std::string_view line)
{
    std::string out;
    int column = 0;
    for (const char c : line) {
        if (c == '\t') {
            // Advances to the next tab stop: at column 3 a tab becomes 5 spaces, which reaches
            // column 8.
            const int spaces = 8 - column % 8;
            out.append(spaces, ' ');
            column += spaces;
        } else {
            out += is_blank(c) ? ' ' : c;
            // Only lead bytes advance the column, the same count text_len uses.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
        }
    }
    return out;
}

// Greedy word wrapping: blanks between words are where lines break, blanks at
// a line break vanish, the blanks a line starts with stay on its first line,
// and a word longer than a line is cut (after a hyphen when it has one).
std::vector<std::string> wrap(std::string_view raw, int width, const std::string& first_indent,
                              const std::string& next_indent)
{
    const std::string text = normalise_blanks(raw);
    std::vector<std::string> chunks;
    // Splits the text into alternating runs of blanks and non-blanks: "  ab cd" gives "  ", "ab",
    // " ", "cd".
    for (std::size_t i = 0; i < text.size();) {
        const bool blank = text[i] == ' ';
        std::size_t j = i;
        while (j < text.size() && (text[j] == ' ') == blank) ++j;
        chunks.push_back(text.substr(i, j - i));
        i = j;
    }
    // Reversed so that the next chunk is always at the back and can be popped cheaply.
    std::reverse(chunks.begin(), chunks.end());

    std::vector<std::string> lines;
    while (!chunks.empty()) {
        const std::string& indent = lines.empty() ? first_indent : next_indent;
        const int room = width - text_len(indent);
        // A blank run at a break is dropped. On the first line it stays, which keeps the text's
        // leading blanks.
        if (!lines.empty() && is_blank_text(chunks.back())) chunks.pop_back();

        std::vector<std::string> line;
        int line_len = 0;
        while (!chunks.empty() && line_len + text_len(chunks.back()) <= room) {
            line_len += text_len(chunks.back());
            line.push_back(std::move(chunks.back()));
            chunks.pop_back();
        }
        // Reached only when the next chunk is longer than a whole line. A chunk that merely fails
        // to fit in what is left goes to the next line whole. With room below 1, one character is
        // still cut, so every pass makes progress.
        if (!chunks.empty() && text_len(chunks.back()) > room) {
            std::string& word = chunks.back();
            const int space_left = room < 1 ? 1 : room - line_len;
            std::size_t end = byte_offset(word, space_left);
            const auto hyphen = word.rfind('-', end == 0 ? 0 : end - 1);
            // With room 10 on an empty line, "well-known-thing" gives end 10, and rfind finds the
            // hyphen at 4, so "well-" is cut. Hyphens in a leading run such as the "--" of
            // "--long-option" are never break points.
            if (hyphen != std::string::npos && hyphen > 0 && hyphen < end && word.find_first_not_of('-') < hyphen)
                end = hyphen + 1;
            line.push_back(word.substr(0, end));
            word.erase(0, end);
        }
        // Drops a trailing blank run so that no line ends in blanks. An all-blank text therefore
        // yields no lines at all.
        if (!line.empty() && is_blank_text(line.back())) line.pop_back();
        if (!line.empty()) {
            std::string joined = indent;
            for (const auto& piece : line) joined += piece;
            lines.push_back(std::move(joined));
        }
    }
    return lines;
}

std::string upper(std::string s)
{
    // ASCII letters only; every other byte is kept as it is.
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// ----- argument shapes --------------------------------------------------------

bool takes_no_words(const Action& a)
{
    return a.nargs.kind == Nargs::Kind::zero;
}

// For metavar FILE, one_or_more gives "FILE [FILE ...]" and exactly with a count of 3 gives "FILE
// FILE FILE".
std::string format_args(const Action& a, const std::string& fallback)
{
    const std::string m = metavar_of(a, fallback);
    switch (a.nargs.kind) {
        case Nargs::Kind::single:
            return m;
        case Nargs::Kind::optional:
            return "[" + m + "]";
        case Nargs::Kind::zero_or_more:
            return "[" + m + " ...]";
        case Nargs::Kind::one_or_more:
            return m + " [" + m + " ...]";
        case Nargs::Kind::remainder:
            return "...";
        case Nargs::Kind::parser:
            return m + " ...";
        case Nargs::Kind::zero:
            return "";
        case Nargs::Kind::exactly:
            return join(std::vector<std::string>(a.nargs.count, m), " ");
    }
    return m;
}

}  // namespace

// ----- help layout ---------------------------------------------------------------

struct OstrelTextHelpFormatter::Section {
    // The parent is where end_section returns to. The items are the closures that format_help or
    // an enclosing section closure runs in order.
    Section* parent;
    std::string heading;
    std::vector<std::function<std::string()>> items;
};

// With the constants in the header this is min(33, max(70, 4)), which is 33.
OstrelTextHelpFormatter::OstrelTextHelpFormatter(std::string prog)
    : prog_(std::move(prog)),
      max_help_position_(std::min(MAX_HELP_POSITION, std::max(WIDTH - 20, INDENT_INCREMENT * 2)))
{
    // sections_ owns every Section, so the raw Section pointers held by closures stay valid for
    // the formatter's lifetime.
    sections_.push_back(std::make_unique<Section>(Section{nullptr, {}, {}}));
    root_ = current_ = sections_.back().get();
}

OstrelTextHelpFormatter::~OstrelTextHelpFormatter() = default;

void OstrelTextHelpFormatter::indent()
{
    current_indent_ += INDENT_INCREMENT;
}

void OstrelTextHelpFormatter::dedent()
{
    current_indent_ -= INDENT_INCREMENT;
}

void OstrelTextHelpFormatter::add_item(std::function<std::string()> item)
{
    current_->items.push_back(std::move(item));
}

void OstrelTextHelpFormatter::start_section(const std::string& heading)
{
    // This indent mirrors the indent() the closure makes while formatting, so add_argument
    // measures invocations at the indent they are later printed at.
    indent();
    sections_.push_back(std::make_unique<Section>(Section{current_, heading, {}}));
    Section* section = sections_.back().get();
    add_item([this, section] {
        // Items are formatted one level deeper than the heading.
        indent();
        std::string body;
        for (const auto& item : section->items) body += item();
        dedent();
        // A section with no output prints nothing, its heading included.
        if (body.empty()) return std::string();
        const std::string heading_line =
            section->heading.empty() ? "" : std::string(current_indent_, ' ') + section->heading + ":\n";
        // The blank lines around a section are collapsed later by format_help.
        return "\n" + heading_line + body + "\n";
    });
    current_ = section;
}

void OstrelTextHelpFormatter::end_section()
{
    // Must pair with a start_section; it undoes both its current section and its indent.
    current_ = current_->parent;
    dedent();
}

void OstrelTextHelpFormatter::add_text(const std::string& text)
{
    if (text.empty()) return;
    add_item([this, text] { return format_text(text); });
}

void OstrelTextHelpFormatter::add_usage(const std::optional<std::string>& usage,
                                        const std::vector<const Action*>& actions, const std::string& prefix)
{
    // Only the Action pointers are copied, so the Actions must outlive format_help.
    add_item([this, usage, actions, prefix] { return format_usage(usage, actions, prefix); });
}

void OstrelTextHelpFormatter::add_argument(const Action& action)
{
    // A hidden argument is neither listed nor counted toward the help column.
    if (action.hidden) return;
    // The help column is placed after the longest invocation of the whole
    // help, so it is measured here and used when formatting.
    int longest = text_len(format_action_invocation(action));
    for (const auto& sub : action.subcommand_help)
        longest = std::max(longest, text_len(format_action_invocation(*sub)));
    // "-o, --output FILE" (17 characters) at indent 2 gives 19, which puts the help column at 21
    // later.
    action_max_length_ = std::max(action_max_length_, longest + current_indent_);
    // Captured by reference, so the Action must outlive format_help.
    add_item([this, &action] { return format_action(action); });
}

void OstrelTextHelpFormatter::add_arguments(const std::vector<const Action*>& actions)
{
    for (const Action* a : actions) add_argument(*a);
}

std::string OstrelTextHelpFormatter::format_help()
{
    std::string help;
    for (const auto& item : root_->items) help += item();
    if (help.empty()) return help;
    static const std::regex long_break("\n\n\n+");
    // Three or more line breaks become two, leaving at most one blank line between blocks.
    help = std::regex_replace(help, long_break, "\n\n");
    return std::string(strip_chars(help, "\n")) + "\n";
}

std::string OstrelTextHelpFormatter::format_action_invocation(const Action& action) const
{
    if (action.is_positional()) return metavar_of(action, action.dest);
    const std::string options = join(action.option_strings, ", ");
    if (takes_no_words(action)) return options;
    // Options {"-o", "--output"} with dest "output" and a single value give "-o, --output OUTPUT".
    return options + " " + format_args(action, upper(action.dest));
}

std::vector<std::string> OstrelTextHelpFormatter::split_lines(const std::string& text, int width) const
{
    std::vector<std::string> lines;
    for (const auto& written : split_written_lines(text)) {
        auto wrapped = wrap(written, width, "", "  ");
        // An empty or all-blank written line wraps to nothing, so an empty line is added to keep
        // the blank line.
        if (wrapped.empty()) lines.emplace_back();
        for (auto& l : wrapped) lines.push_back(std::move(l));
    }
    return lines;
}

std::string OstrelTextHelpFormatter::fill_text(const std::string& text, int width, const std::string& indent) const
{
    std::vector<std::string> lines;
    for (const auto& written : split_written_lines(text)) {
        auto wrapped = wrap(written, width, indent, indent + "  ");
        if (wrapped.empty()) lines.emplace_back();
        for (auto& l : wrapped) lines.push_back(std::move(l));
    }
    // No final line break here; format_text appends two.
    return join(lines, "\n");
}

std::string OstrelTextHelpFormatter::format_text(const std::string& text) const
{
    // Never narrower than 11 columns, however deep the indent.
    const int width = std::max(WIDTH - current_indent_, 11);
    return fill_text(text, width, std::string(current_indent_, ' ')) + "\n\n";
}

namespace {

std::string format_actions_usage(const std::vector<const Action*>& actions)
{
    std::vector<std::string> parts;
    for (const Action* a : actions) {
        if (a->hidden) continue;
        if (a->is_positional()) {
            parts.push_back(format_args(*a, a->dest));
            continue;
        }
        // Only the first option string appears in usage; the part is bracketed unless the option
        // is required.
        std::string part = a->option_strings.front();
        if (!takes_no_words(*a)) part += " " + format_args(*a, upper(a->dest));
        parts.push_back(a->required ? part : "[" + part + "]");
    }
    std::string text = join(parts, " ");
    static const std::regex space_after_open(R"(([\[(]) )");
    static const std::regex space_before_close(R"( ([\])]))");
    static const std::regex empty_brackets(R"([\[(] *[\])])");
    // These remove blanks just inside brackets, as in "[ x]" becoming "[x]", and then any brackets
    // left empty.
    text = std::regex_replace(text, space_after_open, "$1");
    text = std::regex_replace(text, space_before_close, "$1");
    text = std::regex_replace(text, empty_brackets, "");
    return std::string(strip_blanks(text));
}

std::vector<std::string> usage_parts(const std::string& usage)
{
    // A part is a bracketed or parenthesised group ending at closing brackets followed by a blank
    // or the end, or else a non-blank run. "[--in IN [IN ...]]" is one part, so a group is never
    // split across lines.
    static const std::regex part(R"(\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+)");
    std::vector<std::string> parts;
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), part); it != std::sregex_iterator(); ++it)
        parts.push_back(it->str());
    return parts;
}

// Fills lines with the parts; the first line of a prefixed block leaves the
// room of the prefix, which the caller puts in front of it.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, const std::string& indent, int text_width,
                                     const std::string* prefix = nullptr)
{
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // One less than the start column, because each part adds its length plus a separator. The
    // first line of a prefixed block counts the prefix instead of the indent.
    int line_len = (prefix ? text_len(*prefix) : text_len(indent)) - 1;
    for (const auto& part : parts) {
        // A break needs a non-empty line, so a part wider than text_width sits alone on its line.
        if (line_len + 1 + text_len(part) > text_width && !line.empty()) {
            lines.push_back(indent + join(line, " "));
            line.clear();
            line_len = text_len(indent) - 1;
        }
        line.push_back(part);
        line_len += text_len(part) + 1;
    }
    if (!line.empty()) lines.push_back(indent + join(line, " "));
    // The first line loses its indent, because the caller writes the prefix in its place.
    if (prefix && !lines.empty()) lines.front() = lines.front().substr(indent.size());
    return lines;
}

}  // namespace

std::string OstrelTextHelpFormatter::format_usage(const std::optional<std::string>& usage,
                                                  const std::vector<const Action*>& actions,
                                                  const std::string& prefix) const
{
    // An explicit usage string is printed verbatim, without wrapping.
    if (usage) return prefix + *usage + "\n\n";
    if (actions.empty()) return prefix + prog_ + "\n\n";

    std::vector<const Action*> optionals;
    std::vector<const Action*> positionals;
    // Optionals go before positionals, and each group keeps its own order.
    for (const Action* a : actions) (a->is_positional() ? positionals : optionals).push_back(a);
    std::vector<const Action*> ordered = optionals;
    ordered.insert(ordered.end(), positionals.begin(), positionals.end());

    const std::string action_usage = format_actions_usage(ordered);
    std::string text = action_usage.empty() ? prog_ : prog_ + " " + action_usage;
    const int text_width = WIDTH - current_indent_;
    if (text_len(prefix) + text_len(text) <= text_width) return prefix + text + "\n\n";

    const auto opt_parts = usage_parts(format_actions_usage(optionals));
    const auto pos_parts = usage_parts(format_actions_usage(positionals));
    std::vector<std::string> lines;
    // With width 90 and "usage: " (7 characters), a prog of up to 60 characters counts as short.
    if (text_len(prefix) + text_len(prog_) <= 0.75 * text_width) {
        // A short prog: the arguments line up after it.
        const std::string indent(text_len(prefix) + text_len(prog_) + 1, ' ');
        std::vector<std::string> first{prog_};
        if (!opt_parts.empty()) {
            first.insert(first.end(), opt_parts.begin(), opt_parts.end());
            lines = usage_lines(first, indent, text_width, &prefix);
            // Positionals start on a fresh line below the optionals.
            for (auto& l : usage_lines(pos_parts, indent, text_width)) lines.push_back(std::move(l));
        } else if (!pos_parts.empty()) {
            first.insert(first.end(), pos_parts.begin(), pos_parts.end());
            lines = usage_lines(first, indent, text_width, &prefix);
        } else {
            lines = {prog_};
        }
    } else {
        // A long prog gets a line of its own.
        const std::string indent(text_len(prefix), ' ');
        std::vector<std::string> all = opt_parts;
        all.insert(all.end(), pos_parts.begin(), pos_parts.end());
        lines = usage_lines(all, indent, text_width);
        // When everything fits on one line it is kept; otherwise optionals and positionals each
        // start on a line of their own.
        if (lines.size() > 1) {
            lines = usage_lines(opt_parts, indent, text_width);
            for (auto& l : usage_lines(pos_parts, indent, text_width)) lines.push_back(std::move(l));
        }
        lines.insert(lines.begin(), prog_);
    }
    return prefix + join(lines, "\n") + "\n\n";
}

std::string OstrelTextHelpFormatter::format_action(const Action& action)
{
    // action_max_length_ is complete by now, because every add_argument ran before format_help. A
    // maximum of 19 gives column 21 and a help width of 69.
    const int help_position = std::min(action_max_length_ + 2, max_help_position_);
    const int help_width = std::max(WIDTH - help_position, 11);
    // The width the invocation may take between the margin and the two-blank gap before the help.
    const int action_width = help_position - current_indent_ - 2;
    const std::string invocation = format_action_invocation(action);
    const std::string margin(current_indent_, ' ');

    std::string out;
    int indent_first = 0;
    if (action.help.empty()) {
        out = margin + invocation + "\n";
    } else if (text_len(invocation) <= action_width) {
        // Padding puts the help at help_position, so its first line needs no further indent.
        out = margin + pad_right(invocation, action_width) + "  ";
    } else {
        // Too long to share a line with its help.
        out = margin + invocation + "\n";
        indent_first = help_position;
    }

    // An all-blank help prints nothing after the invocation.
    if (!action.help.empty() && !is_blank_text(action.help)) {
        const auto lines = split_lines(action.help, help_width);
        for (std::size_t i = 0; i < lines.size(); ++i)
            out += std::string(i == 0 ? indent_first : help_position, ' ') + lines[i] + "\n";
    } else if (out.back() != '\n') {
        out += "\n";
    }

    // Sub-commands are listed one level deeper but share the same help column.
    indent();
    for (const auto& sub : action.subcommand_help) out += format_action(*sub);
    dedent();
    return out;
}

}  // namespace ostrel
