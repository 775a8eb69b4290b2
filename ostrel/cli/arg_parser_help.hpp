// The help and usage texts of the command-line parser (arg_parser.hpp):
// sections, wrapped texts and the aligned list of arguments.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct Action;

// The help layout of every parser: 90 columns, help texts starting at
// column 33 at most, each written line of a text wrapped by itself with
// continuation lines indented by two blanks, and an option shown as its
// option strings joined by ", " followed once by its value name.
class OstrelTextHelpFormatter {
public:
    static constexpr int WIDTH = 90;
    static constexpr int MAX_HELP_POSITION = 33;
    static constexpr int INDENT_INCREMENT = 2;

    explicit OstrelTextHelpFormatter(std::string prog);
    ~OstrelTextHelpFormatter();
    OstrelTextHelpFormatter(const OstrelTextHelpFormatter&) = delete;
    OstrelTextHelpFormatter& operator=(const OstrelTextHelpFormatter&) = delete;

    void start_section(const std::string& heading);
    void end_section();
    // Nothing is added for an empty text.
    void add_text(const std::string& text);
    void add_usage(const std::optional<std::string>& usage, const std::vector<const Action*>& actions,
                   const std::string& prefix = "usage: ");
    void add_argument(const Action& action);
    void add_arguments(const std::vector<const Action*>& actions);
    // Everything added, with runs of blank lines cut to one and a single
    // final line break.
    std::string format_help();

    std::string format_action_invocation(const Action& action) const;
    // Each written line wrapped to `width` by itself.
    std::vector<std::string> split_lines(const std::string& text, int width) const;
    std::string fill_text(const std::string& text, int width, const std::string& indent) const;

private:
    struct Section;
    void indent();
    void dedent();
    void add_item(std::function<std::string()> item);
    std::string format_usage(const std::optional<std::string>& usage, const std::vector<const Action*>& actions,
                             const std::string& prefix) const;
    std::string format_text(const std::string& text) const;
    std::string format_action(const Action& action);

    std::string prog_;
    int current_indent_ = 0;
    int action_max_length_ = 0;
    int max_help_position_;
    std::vector<std::unique_ptr<Section>> sections_;
    Section* root_;
    Section* current_;
};

}  // namespace ostrel
