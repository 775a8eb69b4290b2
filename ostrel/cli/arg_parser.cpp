/*
 * Declares arguments and parses a word list against them: make_action builds each Action, and
 * add_action files it under a group and indexes its option strings. A parse first gives each word
 * a letter: 'O' for an option, 'A' for a plain word, '-' for the "--" marker. It then alternates
 * between options, each taking words by a regex over those letters, and runs of positionals, whose
 * regexes are joined so that each leaves enough words for the rest. Sub-commands are parsed by
 * their own ArgParser and merged back. Usage errors, help and version all end the parse by
 * throwing ArgParseExit.
 */
#include "ostrel/cli/arg_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "ostrel/cli/arg_parser_detail.hpp"
#include "ostrel/text/strip.hpp"

namespace ostrel {

namespace {

// ----- text helpers -----------------------------------------------------------

std::string quoted(const std::string& s)
{
    // Error messages show words in Value's printed form, the same form check_choice uses to list
    // the allowed values.
    return Value(s).repr();
}

}  // namespace

// ----- helpers shared with the help layout -------------------------------------

namespace arg_parser_detail {

// sep goes only between parts: an empty list gives an empty string, and one part gives that part
// alone.
std::string join(const std::vector<std::string>& parts, std::string_view sep)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::vector<std::string> subcommand_names(const Action& a)
{
    std::vector<std::string> names;
    for (const auto& sub : a.subcommands) names.push_back(sub.name);
    return names;
}

// An explicit metavar wins. Otherwise a sub-command action shows its names in braces, then any
// choices do (choices 1 and 2 give "{1,2}"), and failing both the caller's fallback is used.
std::string metavar_of(const Action& a, const std::string& fallback)
{
    if (a.metavar) return *a.metavar;
    if (a.action == ArgAction::parsers) return "{" + join(subcommand_names(a), ",") + "}";
    if (!a.choices.empty()) {
        std::vector<std::string> texts;
        for (const auto& c : a.choices) texts.push_back(c.str());
        return "{" + join(texts, ",") + "}";
    }
    return fallback;
}

}  // namespace arg_parser_detail

using arg_parser_detail::join;
using arg_parser_detail::metavar_of;
using arg_parser_detail::subcommand_names;

namespace {

// ----- argument shapes --------------------------------------------------------

// The word-class pattern an argument consumes: "A" a word, "O" an option,
// "-" the "--" marker. Options never take "--" or option words.
std::string nargs_pattern(const Action& a)
{
    // Builds a regex over the word letters whose capture group 1 covers the words the argument
    // takes. For example, exactly 2 gives "(-*A-*A-*)" for a positional, which lets "--" markers
    // sit between its words.
    std::string p;
    switch (a.nargs.kind) {
        case Nargs::Kind::single:
            p = "(-*A-*)";
            break;
        case Nargs::Kind::optional:
            p = "(-*A?-*)";
            break;
        case Nargs::Kind::zero_or_more:
            p = "(-*[A-]*)";
            break;
        case Nargs::Kind::one_or_more:
            p = "(-*A[A-]*)";
            break;
        case Nargs::Kind::remainder:
            p = "([-AO]*)";
            break;
        case Nargs::Kind::parser:
            p = "(-*A[-AO]*)";
            break;
        case Nargs::Kind::zero:
            p = "(-*-*)";
            break;
        case Nargs::Kind::exactly: {
            p = "(-*";
            for (int i = 0; i < a.nargs.count; ++i) p += i ? "-*A" : "A";
            p += "-*)";
            break;
        }
    }
    // For options, every "-*" and every other '-' is removed, so "(-*A-*A-*)" becomes "(AA)" and
    // remainder's "([-AO]*)" becomes "([AO]*)". An option's words therefore stop at a "--".
    if (!a.is_positional()) {
        std::string cleaned;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (p[i] == '-' && i + 1 < p.size() && p[i + 1] == '*') {
                ++i;
                continue;
            }
            if (p[i] != '-') cleaned += p[i];
        }
        p = cleaned;
    }
    return p;
}

std::optional<std::smatch> match_prefix(const std::string& pattern, const std::string& text)
{
    std::smatch m;
    // match_continuous anchors the match at the start of text, so only a prefix can match. The
    // regex is compiled on every call.
    if (std::regex_search(text, m, std::regex(pattern), std::regex_constants::match_continuous)) return m;
    return std::nullopt;
}

const std::regex& negative_number()
{
    // Matches words such as "-5", "-.5" and "-1.25". The regex is compiled once, on first use.
    static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
    return re;
}

// A usage mistake, named after the argument it concerns.
class ArgumentError : public std::runtime_error {
public:
    // With an action, the message is prefixed as "argument -o/--out: ". With none it stands alone,
    // as for the list of missing required arguments.
    ArgumentError(const Action* action, const std::string& message)
        : std::runtime_error(action ? "argument " + action->display_name() + ": " + message : message)
    {
    }
};

}  // namespace

// ----- small types -------------------------------------------------------------

ArgParseExit::ArgParseExit(int status) : status_(status), text_("exit status " + std::to_string(status)) {}

// Only "?", "*", "+" and "..." are accepted; any other text throws invalid_argument.
Nargs::Nargs(const char* text)
{
    const std::string_view t(text);
    if (t == "?")
        kind = Kind::optional;
    else if (t == "*")
        kind = Kind::zero_or_more;
    else if (t == "+")
        kind = Kind::one_or_more;
    else if (t == "...")
        kind = Kind::remainder;
    else
        throw std::invalid_argument("invalid nargs value: " + std::string(t));
}

Nargs::Nargs(int n) : kind(Kind::exactly), count(n)
{
    // Zero and negative counts are refused here; flags get their zero-word shape through
    // Kind::zero directly.
    if (n <= 0) throw std::invalid_argument("nargs must be above 0, not " + std::to_string(n));
}

// Tries the option strings joined by "/", then metavar, then dest. Last comes metavar_of with an
// empty fallback, which still names an unnamed sub-command action by its braced names.
std::string Action::display_name() const
{
    if (!option_strings.empty()) return join(option_strings, "/");
    if (metavar) return *metavar;
    if (!dest.empty()) return dest;
    return metavar_of(*this, "");
}

Action& ArgGroup::add_argument(std::vector<std::string> names, ArgOptions options)
{
    // The parser builds and registers the action, so its option strings are checked against those
    // of every group and it takes part in the parse. This group only decides where help lists it.
    return parser_.add_action(*this, parser_.make_action(std::move(names), std::move(options)));
}

bool ParsedArgs::contains(std::string_view dest) const
{
    return values_.contains(Value(dest));
}

const Value& ParsedArgs::get(std::string_view dest) const
{
    return values_.at(Value(dest));
}

void ParsedArgs::set(std::string_view dest, Value value)
{
    values_.set(Value(dest), std::move(value));
}

std::optional<std::string> ParsedArgs::get_string(std::string_view dest) const
{
    const Value* v = values_.find(Value(dest));
    // A missing dest and a stored none both give nullopt; any other value goes through as_string.
    if (!v || v->is_none()) return std::nullopt;
    return v->as_string();
}

std::optional<std::int64_t> ParsedArgs::get_int(std::string_view dest) const
{
    const Value* v = values_.find(Value(dest));
    if (!v || v->is_none()) return std::nullopt;
    return v->as_int();
}

bool ParsedArgs::get_bool(std::string_view dest) const
{
    const Value* v = values_.find(Value(dest));
    // Truthiness by kind: false for a missing dest, none, zero, empty text and an empty list or
    // map. A big integer always counts as true.
    if (!v) return false;
    switch (v->kind()) {
        case Value::Kind::none:
            return false;
        case Value::Kind::boolean:
            return v->as_bool();
        case Value::Kind::integer:
            return v->as_int() != 0;
        case Value::Kind::big_integer:
            return true;
        case Value::Kind::real:
            return v->as_float() != 0.0;
        case Value::Kind::string:
            return !v->as_string().empty();
        case Value::Kind::list:
            return !v->as_list().empty();
        case Value::Kind::map:
            return !v->as_map().empty();
    }
    return false;
}

std::vector<std::string> ParsedArgs::get_strings(std::string_view dest) const
{
    const Value* v = values_.find(Value(dest));
    std::vector<std::string> out;
    // A missing or none value gives an empty vector; otherwise each item of its list is read with
    // as_string.
    if (!v || v->is_none()) return out;
    for (const auto& item : v->as_list()) out.push_back(item.as_string());
    return out;
}

// ----- sub-commands -------------------------------------------------------------

ArgParser& SubParsers::add_parser(const std::string& name, AddParserOptions options)
{
    // Sub-command names must be unique within this action; a repeat throws before anything is
    // added.
    if (contains(name)) throw std::logic_error("conflicting subparser: " + name);
    // Only sub-commands given help text get an entry in subcommand_help. The entry is a zero-word
    // Action named by the metavar, or by the sub-command's name when there is none.
    if (options.help) {
        auto entry = std::make_shared<Action>();
        entry->dest = name;
        entry->metavar = options.metavar ? *options.metavar : name;
        entry->help = *options.help;
        entry->nargs = Nargs(Nargs::Kind::zero, 0);
        action_.subcommand_help.push_back(std::move(entry));
    }
    // Without an explicit prog, the sub-parser is named prog_prefix_, a space and the name.
    ParserOptions parser_options{
        .prog = options.prog ? *options.prog : prog_prefix_ + " " + name,
        .usage = std::move(options.usage),
        .description = std::move(options.description),
        .epilog = std::move(options.epilog),
        .add_help = options.add_help,
    };
    action_.subcommands.push_back({name, owner_.make_subparser(std::move(parser_options))});
    // The reference is to the sub-parser object, which is held by pointer, so it stays valid as
    // more sub-commands are pushed.
    return *action_.subcommands.back().parser;
}

ArgParser* SubParsers::find(std::string_view name) const
{
    for (const auto& sub : action_.subcommands)
        if (sub.name == name) return sub.parser.get();
    return nullptr;
}

std::vector<std::string> SubParsers::names() const
{
    return subcommand_names(action_);
}

// ----- the parse ------------------------------------------------------------------

struct ArgParser::OptionMatch {
    // Words with a null action are kept as extras for the caller rather than failing the parse.
    Action* action;  // null: looks like an option this parser does not know
    std::string option_string;
    // Holds the text after '=' or after a two-character short option, e.g. "5" from "-n5". It
    // stays empty when the values are in the following words.
    std::optional<std::string> explicit_arg;
};

// One run over the words: options and positionals are consumed alternately,
// each positional taking as many words as the following ones leave it.
class ArgParser::Parse {
public:
    Parse(ArgParser& parser, const std::vector<std::string>& args, ParsedArgs& ns,
          std::vector<std::string>& unrecognized)
        : parser_(parser), args_(args), ns_(ns), unrecognized_(unrecognized)
    {
        // Positionals queue in declaration order, and consume_positionals removes them from the
        // front as they are filled.
        for (const auto& a : parser_.actions_)
            if (a->is_positional()) positionals_.push_back(a.get());
        classify();
    }

    // Alternates between runs of positionals and single options until it passes the last option
    // index, then lets the remaining positionals take the words after it and keeps the rest as
    // extras. E.g. ["-v","a","b"], with a store_true -v and a "*" positional ids, gives the
    // pattern "OAA": -v takes no words at 0, then ids takes "a" and "b".
    std::vector<std::string> run()
    {
        std::size_t start = 0;
        const long last_option = option_at_.empty() ? -1 : static_cast<long>(option_at_.rbegin()->first);
        while (static_cast<long>(start) <= last_option) {
            // start is at most the last option index here, so lower_bound always finds an entry.
            const std::size_t next_option = option_at_.lower_bound(start)->first;
            if (start != next_option) {
                const std::size_t end = consume_positionals(start);
                const bool consumed = end > start;
                start = end;
                if (consumed) continue;
            }
            // Words that no positional could take before the next option are kept as extras, and
            // the parse jumps to that option.
            if (!option_at_.contains(start)) {
                extras_.insert(extras_.end(), args_.begin() + start, args_.begin() + next_option);
                start = next_option;
            }
            start = consume_optional(start);
        }
        // After the last option, the positionals still waiting get their final chance. What they
        // leave is extra, and finish then reports any required argument that was never taken.
        const std::size_t stop = consume_positionals(start);
        extras_.insert(extras_.end(), args_.begin() + stop, args_.end());
        finish();
        return std::move(extras_);
    }

private:
    // Builds pattern_ with one letter per word: 'O' for any word parse_optional recognises, known
    // or not, and 'A' otherwise.
    void classify()
    {
        for (std::size_t i = 0; i < args_.size(); ++i) {
            // Classification stops at the first "--". Later words, a second "--" included, are
            // never looked up as options and get no entry in option_at_.
            if (args_[i] == "--") {
                // Everything after "--" is a positional word.
                pattern_ += '-';
                pattern_.append(args_.size() - i - 1, 'A');
                break;
            }
            if (auto m = parser_.parse_optional(args_[i])) {
                option_at_.emplace(i, std::move(*m));
                pattern_ += 'O';
            } else {
                pattern_ += 'A';
            }
        }
    }

    int match_argument(const Action& a, const std::string& pattern) const
    {
        // Answers the length of capture group 1, which counts any "--" a positional absorbed;
        // values_for later removes that marker from its words.
        if (auto m = match_prefix(nargs_pattern(a), pattern)) return static_cast<int>(m->length(1));
        switch (a.nargs.kind) {
            case Nargs::Kind::single:
                throw ArgumentError(&a, "expected one argument");
            case Nargs::Kind::optional:
                throw ArgumentError(&a, "expected at most one argument");
            case Nargs::Kind::one_or_more:
                throw ArgumentError(&a, "expected at least one argument");
            // Every other failing shape reports its count, e.g. exactly 2 gives "expected 2
            // arguments". Zero and remainder shapes always match and never reach this.
            default:
                throw ArgumentError(
                    &a, fmt::format("expected {} argument{}", a.nargs.count, a.nargs.count == 1 ? "" : "s"));
        }
    }

    // As many of the remaining positionals as the words allow, each greedy
    // but leaving enough for the ones after it.
    std::vector<int> match_partial(const std::string& pattern) const
    {
        // Tries all remaining positionals at once, then one fewer each time, until their joined
        // regexes match a prefix. Backtracking makes each group greedy while leaving room for the
        // next: a "+" followed by a single, on "AAA", gives counts [2, 1]. If not even the first
        // positional matches, the list is empty.
        for (std::size_t n = positionals_.size(); n > 0; --n) {
            std::string combined;
            for (std::size_t i = 0; i < n; ++i) combined += nargs_pattern(*positionals_[i]);
            if (auto m = match_prefix(combined, pattern)) {
                std::vector<int> counts;
                for (std::size_t i = 1; i <= n; ++i) counts.push_back(static_cast<int>(m->length(i)));
                return counts;
            }
        }
        return {};
    }

    std::size_t consume_positionals(std::size_t start)
    {
        auto counts = match_partial(pattern_.substr(start));
        // A trailing positional that may be empty and found no word before
        // the next option waits for the words after the options: "info -v
        // abc" gives the ids ["abc"] rather than [] and an unknown "abc".
        if (pattern_.find('O', start) != std::string::npos) {
            // Trimming happens only when an 'O' lies after start. It stops at the first trailing
            // count that is non-zero or whose shape is neither "*" nor "?".
            while (!counts.empty() && counts.back() == 0) {
                const auto kind = positionals_[counts.size() - 1]->nargs.kind;
                if (kind != Nargs::Kind::zero_or_more && kind != Nargs::Kind::optional) break;
                counts.pop_back();
            }
        }
        for (std::size_t i = 0; i < counts.size(); ++i) {
            // Positionals are filled in order, each taking the words right after the previous
            // one's.
            take_action(*positionals_[i], slice(start, start + counts[i]));
            start += counts[i];
        }
        positionals_.erase(positionals_.begin(), positionals_.begin() + counts.size());
        return start;
    }

    // Takes one option word and its values, or a cluster of short flags, and answers the index
    // after the last word it used. The actions are applied only once the whole word is resolved,
    // so an unknown letter in a cluster throws before any of them runs.
    std::size_t consume_optional(std::size_t start)
    {
        OptionMatch m = option_at_.at(start);
        std::vector<std::tuple<Action*, std::vector<std::string>, std::string>> taken;
        std::size_t stop = start + 1;
        while (true) {
            // Only the first round can see a null action, because cluster letters are looked up
            // and an unknown one throws.
            if (!m.action) {
                extras_.push_back(args_[start]);
                return start + 1;
            }
            if (!m.explicit_arg) {
                // With nothing attached, the option takes as many of the following words as its
                // regex allows.
                const int count = match_argument(*m.action, pattern_.substr(start + 1));
                stop = start + 1 + count;
                taken.emplace_back(m.action, slice(start + 1, stop), m.option_string);
                break;
            }
            // With an attached value, the shape is tested on a single word. A flag gives 0;
            // single, "?", "*", "+" and remainder give 1; exactly 2 or more throws from
            // match_argument.
            const int count = match_argument(*m.action, "A");
            const std::string attached = *m.explicit_arg;
            if (count == 0 && m.option_string[1] != '-' && !attached.empty()) {
                // A flag with letters after it: "-dq" is "-d -q".
                taken.emplace_back(m.action, std::vector<std::string>{}, m.option_string);
                // The next letter becomes an option of its own and the rest of the cluster its
                // attached text. With flag -d and valued -n, "-dn5" gives -d, then -n with "5".
                const std::string next = std::string("-") + attached[0];
                Action* next_action = parser_.find_option(next);
                if (!next_action) throw ArgumentError(m.action, "ignored explicit argument " + quoted(attached));
                // When the cluster runs out, the last option has nothing attached and may take the
                // following words like any other option.
                m = {next_action, next, attached.size() > 1 ? std::optional(attached.substr(1)) : std::nullopt};
            } else if (count == 1) {
                stop = start + 1;
                taken.emplace_back(m.action, std::vector<std::string>{attached}, m.option_string);
                break;
            } else {
                // Long options given a value they cannot take end here, e.g. "--verbose=1" for a
                // flag. So does "-d=" for a flag, whose attached text is empty.
                throw ArgumentError(m.action, "ignored explicit argument " + quoted(attached));
            }
        }
        for (auto& [action, words, option] : taken) take_action(*action, std::move(words));
        return stop;
    }

    std::vector<std::string> slice(std::size_t from, std::size_t to) const
    {
        // The upper end is clamped to the word count.
        return {args_.begin() + from, args_.begin() + std::min(to, args_.size())};
    }

    Value convert(const Action& a, const std::string& word) const
    {
        // Any type other than text is parsed as a 64-bit integer.
        if (a.type == ArgType::text) return Value(word);
        std::string_view digits = strip_blanks(word);
        // Surrounding blanks and one leading '+' are allowed, since from_chars accepts neither. "
        // +42 " gives 42, while "4x", an empty word or a number beyond the int64 range throws
        // "invalid int value".
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            throw ArgumentError(&a, "invalid int value: " + quoted(word));
        return Value(n);
    }

    void check_choice(const Action& a, const Value& v) const
    {
        // Sub-command names count as the choices of a sub-command action. Value equality decides,
        // and an empty list allows any value.
        std::vector<Value> allowed = a.choices;
        if (a.action == ArgAction::parsers)
            for (const auto& name : subcommand_names(a)) allowed.emplace_back(name);
        if (allowed.empty() || std::find(allowed.begin(), allowed.end(), v) != allowed.end()) return;
        std::vector<std::string> texts;
        for (const auto& c : allowed) texts.push_back(c.repr());
        throw ArgumentError(&a, fmt::format("invalid choice: {} (choose from {})", v.repr(), join(texts, ", ")));
    }

    // Turns the words taken into the stored value. One word for single or "?" gives one Value, and
    // a "?" with no word gives a default or const; every other case gives a List of converted
    // words.
    Value values_for(const Action& a, std::vector<std::string> words) const
    {
        using K = Nargs::Kind;
        const K kind = a.nargs.kind;
        // One "--" is removed from the words, except for sub-command and remainder shapes, which
        // pass it on to what follows.
        if (kind != K::parser && kind != K::remainder) {
            if (auto it = std::find(words.begin(), words.end(), "--"); it != words.end()) words.erase(it);
        }
        if (words.empty() && kind == K::optional) {
            // A bare "?" option stores its const, and an empty "?" positional its default. A
            // string among these goes through convert and check_choice like a typed word.
            Value v = a.is_positional() ? a.default_value : a.const_value;
            if (v.is_string()) {
                v = convert(a, v.as_string());
                check_choice(a, v);
            }
            return v;
        }
        if (words.empty() && kind == K::zero_or_more && a.is_positional())
            return a.default_value.is_none() ? Value(List{}) : a.default_value;
        if (words.size() == 1 && (kind == K::single || kind == K::optional)) {
            Value v = convert(a, words.front());
            check_choice(a, v);
            return v;
        }
        List list;
        for (const auto& w : words) list.push_back(convert(a, w));
        // Only the first word of a sub-command is checked, since it is the name and the rest
        // belong to the sub-parser. Remainder words are never checked.
        if (kind == K::parser) check_choice(a, list.front());
        if (kind != K::parser && kind != K::remainder)
            for (const auto& v : list) check_choice(a, v);
        return Value(std::move(list));
    }

    void take_action(Action& a, std::vector<std::string> words)
    {
        // seen_ drives finish's required check and its conversion of untouched string defaults.
        seen_.insert(&a);
        Value values = values_for(a, std::move(words));
        switch (a.action) {
            case ArgAction::store:
                ns_.set(a.dest, std::move(values));
                break;
            case ArgAction::store_true:
            case ArgAction::store_false:
            case ArgAction::store_const:
                // Flags ignore their empty words and store the const that make_action chose: true
                // for store_true, false for store_false.
                ns_.set(a.dest, a.const_value);
                break;
            case ArgAction::append: {
                const Value* current = ns_.values().find(Value(a.dest));
                // append copies the current list and extends it, so a list default is kept. A
                // non-list value, such as the none default, is replaced by a fresh list. "-i a -i
                // b" stores ["a","b"].
                List items = current && current->is_list() ? current->as_list() : List{};
                items.push_back(std::move(values));
                ns_.set(a.dest, std::move(items));
                break;
            }
            case ArgAction::count: {
                const Value* current = ns_.values().find(Value(a.dest));
                // Each occurrence adds one, and a non-integer value counts from 0, so "-vvv"
                // stores 3 when the default is none.
                ns_.set(a.dest, (current && current->is_int() ? current->as_int() : 0) + 1);
                break;
            }
            case ArgAction::help:
                // help_requested and exit throw ArgParseExit, so the parse ends in these cases.
                parser_.help_requested();
                break;
            case ArgAction::version: {
                OstrelTextHelpFormatter formatter(parser_.prog_);
                formatter.add_text(a.version.text());
                std::cout << formatter.format_help() << std::flush;
                parser_.exit(0);
                break;
            }
            case ArgAction::parsers:
                run_subcommand(a, values.as_list());
                break;
        }
    }

    // values_for has already checked the name against the sub-command names, so sub is found.
    // parse_known_args on the sub-parser also sets all of its own defaults.
    void run_subcommand(const Action& a, const List& words)
    {
        const std::string& name = words.front().as_string();
        if (!a.dest.empty()) ns_.set(a.dest, name);
        ArgParser* sub = nullptr;
        for (const auto& s : a.subcommands)
            if (s.name == name) sub = s.parser.get();
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < words.size(); ++i) rest.push_back(words[i].as_string());
        // The sub-command's values win over this parser's, and what it did
        // not know is for the caller of this parser to judge.
        auto known = sub->parse_known_args(rest);
        // Every value the sub-parser holds, its defaults included, overwrites this parser's value
        // for the same dest.
        for (const auto& [dest, value] : known.options.values()) ns_.set(dest.as_string(), value);
        unrecognized_.insert(unrecognized_.end(), known.remaining.begin(), known.remaining.end());
    }

    // Runs after all words. It lists every required action never taken, and converts a typed
    // argument's string default left in place: an integer default "8" becomes 8.
    void finish()
    {
        std::vector<std::string> missing;
        for (const auto& a : parser_.actions_) {
            if (seen_.contains(a.get())) continue;
            if (a->required) {
                missing.push_back(a->display_name());
            } else if (a->type != ArgType::text && a->default_value.is_string() && !a->dest.empty() &&
                       ns_.get(a->dest) == a->default_value) {
                ns_.set(a->dest, convert(*a, a->default_value.as_string()));
            }
        }
        if (!missing.empty())
            throw ArgumentError(nullptr, "the following arguments are required: " + join(missing, ", "));
    }

    ArgParser& parser_;
    const std::vector<std::string>& args_;
    ParsedArgs& ns_;
    std::vector<std::string>& unrecognized_;
    std::string pattern_;
    std::map<std::size_t, OptionMatch> option_at_;
    std::vector<Action*> positionals_;
    std::set<const Action*> seen_;
    std::vector<std::string> extras_;
};

// ----- the parser ------------------------------------------------------------------

namespace {

// When the library holds no name, "ostrel" is used.
std::string default_prog()
{
    // The GNU C library keeps the base name of argv[0].
    return program_invocation_short_name ? program_invocation_short_name : "ostrel";
}

}  // namespace

ArgParser::ArgParser(ParserOptions options)
    : prog_(options.prog ? std::move(*options.prog) : default_prog()),
      usage_(std::move(options.usage)),
      description_(std::move(options.description)),
      epilog_(std::move(options.epilog))
{
    // add_argument relies on this order: positionals go to groups_[0], options to groups_[1], and
    // help lists groups as they were created.
    groups_.push_back(std::unique_ptr<ArgGroup>(new ArgGroup(*this, "positional arguments", {})));
    groups_.push_back(std::unique_ptr<ArgGroup>(new ArgGroup(*this, "options", {})));
    // Help is registered before parents are added. A parent that defines -h or --help therefore
    // makes add_action throw a conflicting-option error, unless add_help is off.
    if (options.add_help)
        add_argument({"-h", "--help"}, {.action = ArgAction::help, .help = "show this help message and exit"});
    for (const ArgParser* parent : options.parents) add_parent(*parent);
}

ArgParser::~ArgParser() = default;

Action& ArgParser::add_argument(std::vector<std::string> names, ArgOptions options)
{
    auto action = make_action(std::move(names), std::move(options));
    ArgGroup& group = action->is_positional() ? *groups_[0] : *groups_[1];
    return add_action(group, std::move(action));
}

ArgGroup& ArgParser::add_argument_group(std::string title, std::string description)
{
    groups_.push_back(std::unique_ptr<ArgGroup>(new ArgGroup(*this, std::move(title), std::move(description))));
    return *groups_.back();
}

std::shared_ptr<Action> ArgParser::make_action(std::vector<std::string> names, ArgOptions o) const
{
    if (names.empty()) throw std::logic_error("an argument needs a name or option strings");
    auto a = std::make_shared<Action>();
    // A single name that does not start with '-', an empty one included, makes a positional. Any
    // other list is option strings, each at least two characters long and starting with '-'.
    const bool positional = names.size() == 1 && (names[0].empty() || names[0][0] != '-');
    if (positional) {
        if (!o.dest.empty()) throw std::logic_error("dest supplied twice for positional argument " + names[0]);
        if (o.required) throw std::logic_error("'required' is an invalid argument for positionals");
        a->dest = names[0];
    } else {
        for (const auto& n : names)
            if (n.size() < 2 || n[0] != '-')
                throw std::logic_error("invalid option string " + quoted(n) + ": must start with a character '-'");
        a->option_strings = names;
        a->dest = o.dest;
        // Without an explicit dest, take the first "--" name, else the first name; strip_chars
        // removes its '-' and inner '-' become '_'. ["-n","--dry-run"] gives "dry_run".
        if (a->dest.empty()) {
            const auto long_option =
                std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("--"); });
            a->dest = strip_chars(long_option != names.end() ? *long_option : names.front(), "-");
            std::replace(a->dest.begin(), a->dest.end(), '-', '_');
        }
    }

    a->action = o.action;
    // Every action other than store and append is a flag that takes no words, and giving it nargs
    // throws. store and append take o.nargs or the default Nargs.
    const bool flag = o.action != ArgAction::store && o.action != ArgAction::append;
    if (o.action == ArgAction::parsers) throw std::logic_error("sub-commands are added with add_subparsers");
    if (flag && o.nargs) throw std::logic_error("argument " + join(names, "/") + ": a flag takes no nargs");
    a->nargs = flag ? Nargs(Nargs::Kind::zero, 0) : o.nargs.value_or(Nargs());
    if (o.action == ArgAction::store_const && o.const_value.is_none())
        throw std::logic_error("argument " + join(names, "/") + ": store_const needs a const value");

    a->const_value = o.action == ArgAction::store_true    ? Value(true)
                     : o.action == ArgAction::store_false ? Value(false)
                                                          : std::move(o.const_value);
    // The default is the given one, else false for store_true, true for store_false and none for
    // every other action.
    a->default_value = o.default_value                      ? std::move(*o.default_value)
                       : o.action == ArgAction::store_true  ? Value(false)
                       : o.action == ArgAction::store_false ? Value(true)
                                                            : Value();
    // help and version store nothing: an empty dest keeps them out of the defaults and out of
    // finish's conversion.
    if (o.action == ArgAction::help || o.action == ArgAction::version) a->dest.clear();
    a->type = o.type;
    a->choices = std::move(o.choices);
    // A positional is required unless it may take no words; "*" without a
    // default is required too, but always matches.
    const auto k = a->nargs.kind;
    a->required = positional ? (k != Nargs::Kind::optional && k != Nargs::Kind::zero_or_more) ||
                                   (k == Nargs::Kind::zero_or_more && !o.default_value)
                             : o.required;
    a->help = std::move(o.help);
    a->hidden = o.hidden;
    a->metavar = std::move(o.metavar);
    a->version = std::move(o.version);
    return a;
}

Action* ArgParser::find_option(std::string_view option) const
{
    // Exact match in registration order; no prefix of a long option is expanded.
    for (const auto& [name, action] : option_actions_)
        if (name == option) return action;
    return nullptr;
}

Action& ArgParser::add_action(ArgGroup& group, std::shared_ptr<Action> action)
{
    // All strings are checked before any is registered, so a conflict throws with the parser
    // unchanged.
    for (const auto& option : action->option_strings)
        if (find_option(option))
            throw std::logic_error("argument " + action->display_name() + ": conflicting option string: " + option);
    for (const auto& option : action->option_strings) {
        option_actions_.emplace_back(option, action.get());
        // Once an option that looks like a negative number (e.g. "-1") is registered,
        // parse_optional treats words like "-5" as options.
        if (std::regex_match(option, negative_number())) has_negative_number_optionals_ = true;
    }
    Action& added = *action;
    group.actions_.push_back(&added);
    // actions_ shares ownership, so actions added through add_parent are the same Action objects
    // in both parsers.
    actions_.push_back(std::move(action));
    return added;
}

// Matches each parent group by title with this parser's groups, creating any that are missing.
// Every parent action is then registered in the counterpart of its group, in the parent's order;
// option conflicts throw as in add_action.
void ArgParser::add_parent(const ArgParser& parent)
{
    std::map<const Action*, ArgGroup*> group_of;
    for (const auto& parent_group : parent.groups_) {
        ArgGroup* target = nullptr;
        for (const auto& g : groups_)
            if (g->title() == parent_group->title()) target = g.get();
        if (!target) target = &add_argument_group(parent_group->title(), parent_group->description());
        for (const Action* a : parent_group->actions()) group_of[a] = target;
    }
    for (const auto& a : parent.actions_) add_action(*group_of.at(a.get()), a);
}

SubParsers& ArgParser::add_subparsers(SubParsersOptions o)
{
    if (subparsers_) throw std::logic_error("cannot have multiple subparser arguments");
    // Without a title or description, the sub-command argument sits with the positionals;
    // otherwise it gets a group of its own.
    ArgGroup& group =
        o.title.empty() && o.description.empty() ? *groups_[0] : add_argument_group(o.title, o.description);

    std::string prefix;
    if (o.prog) {
        prefix = *o.prog;
    } else {
        // The sub-command's prog names the positionals it follows.
        std::vector<const Action*> positionals;
        for (const auto& a : actions_)
            if (a->is_positional()) positionals.push_back(a.get());
        OstrelTextHelpFormatter formatter(prog_);
        formatter.add_usage(usage_, positionals, "");
        // The prefix is the usage of prog with the positionals declared so far, blanks stripped,
        // so positionals added later are not part of sub-command progs.
        prefix = strip_blanks(formatter.format_help());
    }

    auto action = std::make_shared<Action>();
    action->action = ArgAction::parsers;
    action->dest = o.dest;
    // The parser shape takes a name and then every word after it, options included, which
    // run_subcommand passes to the sub-parser.
    action->nargs = Nargs(Nargs::Kind::parser, 1);
    action->required = o.required;
    action->help = o.help;
    action->metavar = o.metavar;
    Action& added = add_action(group, std::move(action));
    // SubParsers keeps a reference to the Action held in actions_ and adds sub-commands to it
    // through add_parser.
    subparsers_.reset(new SubParsers(*this, added, prefix));
    return *subparsers_;
}

std::unique_ptr<ArgParser> ArgParser::make_subparser(ParserOptions options) const
{
    return std::make_unique<ArgParser>(std::move(options));
}

// Tries exact names first, then "name=value", then a short option with text attached ("-n5"). A
// lone "-", a negative number while no option looks like one, and a word holding a space are plain
// words. Any other word starting with '-' is an unknown option.
std::optional<ArgParser::OptionMatch> ArgParser::parse_optional(const std::string& arg) const
{
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    if (Action* a = find_option(arg)) return OptionMatch{a, arg, std::nullopt};
    if (arg.size() == 1) return std::nullopt;
    // Split at the first '=' only: "--set=a=b" gives --set with "a=b".
    if (const auto eq = arg.find('='); eq != std::string::npos) {
        const std::string option = arg.substr(0, eq);
        if (Action* a = find_option(option)) return OptionMatch{a, option, arg.substr(eq + 1)};
    }
    // Only for words not starting with "--": the first two characters name the option and the rest
    // is attached, even when the rest holds further flags.
    if (arg[1] != '-') {
        // A short option with its value or further flags attached.
        const std::string option = arg.substr(0, 2);
        if (Action* a = find_option(option)) return OptionMatch{a, option, arg.substr(2)};
    }
    if (std::regex_match(arg, negative_number()) && !has_negative_number_optionals_) return std::nullopt;
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    return OptionMatch{nullptr, arg, std::nullopt};
}

// Every dest starts at its action's default, and the first action registered for a dest decides
// it. A usage error goes to error, which prints the usage and message and throws ArgParseExit with
// status 2.
KnownArgs ArgParser::parse_known_args(const std::vector<std::string>& args)
{
    ParsedArgs ns;
    for (const auto& a : actions_)
        if (!a->dest.empty() && !ns.contains(a->dest)) ns.set(a->dest, a->default_value);
    std::vector<std::string> unrecognized;
    std::vector<std::string> remaining;
    try {
        remaining = Parse(*this, args, ns, unrecognized).run();
    } catch (const ArgumentError& e) {
        error(e.what());
        throw ArgParseExit(2);
    }
    // Words the sub-command did not know come after this parser's own extras.
    remaining.insert(remaining.end(), unrecognized.begin(), unrecognized.end());
    return {std::move(ns), std::move(remaining)};
}

ParsedArgs ArgParser::parse_args(const std::vector<std::string>& args)
{
    auto known = parse_known_args(args);
    if (!known.remaining.empty()) {
        error("unrecognized arguments: " + join(known.remaining, " "));
        throw ArgParseExit(2);
    }
    return std::move(known.options);
}

// Answers -1 when no sub-command name occurs. Otherwise it takes the last name, in names order,
// that occurs anywhere in args and answers that name's first index. Plain strings are compared, so
// a name given as an option's value counts too: names [add, rm] and args [rm, add] give 0.
int ArgParser::find_subcommand(const std::vector<std::string>& args) const
{
    int found = -1;
    if (!subparsers_) return found;
    for (const auto& name : subparsers_->names())
        if (auto it = std::find(args.begin(), args.end(), name); it != args.end())
            found = static_cast<int>(it - args.begin());
    return found;
}

// Inserts the default sub-command at the front of args when neither a sub-command name nor any
// abort option occurs. Answers the abort options found, in args order, duplicates included.
std::vector<std::string> ArgParser::set_default_subparser(std::vector<std::string>& args, const std::string& name,
                                                          const std::vector<std::string>& abort_options) const
{
    std::vector<std::string> aborts;
    for (const auto& arg : args)
        if (std::find(abort_options.begin(), abort_options.end(), arg) != abort_options.end()) aborts.push_back(arg);
    if (find_subcommand(args) < 0 && aborts.empty()) args.insert(args.begin(), name);
    return aborts;
}

std::string ArgParser::format_usage() const
{
    std::vector<const Action*> all;
    for (const auto& a : actions_) all.push_back(a.get());
    OstrelTextHelpFormatter formatter(prog_);
    formatter.add_usage(usage_, all);
    return formatter.format_help();
}

// Usage, description, then each group in creation order with its title, description and actions,
// then the epilog when asked for.
std::string ArgParser::build_help(bool with_epilog) const
{
    std::vector<const Action*> all;
    for (const auto& a : actions_) all.push_back(a.get());
    OstrelTextHelpFormatter formatter(prog_);
    formatter.add_usage(usage_, all);
    formatter.add_text(description_);
    for (const auto& group : groups_) {
        formatter.start_section(group->title());
        formatter.add_text(group->description());
        formatter.add_arguments({group->actions().begin(), group->actions().end()});
        formatter.end_section();
    }
    if (with_epilog) formatter.add_text(epilog_);
    return formatter.format_help();
}

std::string ArgParser::format_help() const
{
    return build_help(true);
}

std::string ArgParser::format_help_without_epilog() const
{
    return build_help(false);
}

void ArgParser::print_usage(std::ostream& out) const
{
    out << format_usage() << std::flush;
}

void ArgParser::print_help(std::ostream& out) const
{
    out << format_help() << std::flush;
}

// Never returns normally: a non-empty message goes to stderr, then ArgParseExit carries the status
// to the caller.
void ArgParser::exit(int status, const std::string& message)
{
    if (!message.empty()) std::cerr << message << std::flush;
    throw ArgParseExit(status);
}

void ArgParser::error(const std::string& message)
{
    print_usage(std::cerr);
    exit(2, fmt::format("{}: error: {}\n", prog_, message));
}

void ArgParser::help_requested()
{
    print_help(std::cout);
    exit(0);
}

}  // namespace ostrel
