/*
 * Wraps a mustache template that is parsed once, when the Template is built, and rendered on each
 * call to render. Each render uses a fresh data object: the built-ins are set first, then the
 * caller's values. from_folder resolves a name inside a folder and hands the path to from_file,
 * which reads the text and calls the constructor. The path helpers and escape_script_string stand
 * apart from the class, and the escape built-in reuses escape_script_string.
 */
#include "ostrel/ui/web/resources/web_template.hpp"

#include <filesystem>
#include <kainjow/mustache.hpp>
#include <span>
#include <stdexcept>
#include <utility>

#include "ostrel/files/private_file.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"

namespace ostrel::web {

namespace mustache = kainjow::mustache;

namespace {

// Package name under which both path helpers resolve the "data" folder.
constexpr std::string_view WEB_PACKAGE = "ostrel.ui.web";

mustache::data to_data(const Template::Value& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) return mustache::data(*text);
    // A list becomes a mustache list of strings, so a section over it repeats once per item.
    mustache::data list(mustache::data::type::list);
    for (const std::string& item : std::get<std::vector<std::string>>(value)) list.push_back(mustache::data(item));
    return list;
}

void add_builtins(mustache::data& data)
{
    // The enclosed text is the catalogue key as written, so it is looked up
    // before any rendering, and the translation is never parsed as markup.
    data.set("_", mustache::lambda2([](const std::string& text, const mustache::renderer&) { return _(text); }));
    // Renders the enclosed text first, so values inside it are already substituted, then escapes
    // the result.
    data.set("escape", mustache::lambda2([](const std::string& text, const mustache::renderer& render) {
                 return escape_script_string(render(text));
             }));
    data.set("version", get_version());
}

}  // namespace

std::filesystem::path web_data_path(const std::filesystem::path& relative)
{
    return resource_filename(WEB_PACKAGE, std::filesystem::path("data") / relative);
}

std::filesystem::path generated_web_data_path(const std::filesystem::path& relative)
{
    return generated_resource_filename(WEB_PACKAGE, std::filesystem::path("data") / relative);
}

std::string escape_script_string(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\'') {
            out += "\\'";
        } else if (c == '\r' || c == '\n') {
            out += "\\n";
            // A CR followed by LF is one break: the LF is skipped, so "a\r\nb" becomes a\nb with a
            // single escape, not two.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

struct Template::Impl {
    explicit Impl(const std::string& text) : view(text) {}
    // Rendering walks the parsed tree with per-call state, hence mutable.
    mutable mustache::mustache view;
};

Template::Template(const std::string& text) : impl_(std::make_unique<Impl>(text))
{
    // Parse errors are found here, at construction, so a built Template holds parsed text.
    if (!impl_->view.is_valid()) throw std::invalid_argument("Invalid template: " + impl_->view.error_message());
}

Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

Template Template::from_file(const std::filesystem::path& file)
{
    std::string text;
    try {
        text = read_whole_file(file);
    } catch (const std::filesystem::filesystem_error&) {
        // Only a filesystem error is turned into runtime_error naming the path; any other
        // exception from reading passes through.
        throw std::runtime_error("Cannot read the template " + file.string());
    }
    return Template(std::move(text));
}

Template Template::from_folder(const std::filesystem::path& folder, const std::string& name)
{
    // The name is passed as a one-segment path; an empty result means missing or refused, and both
    // get the same error.
    const auto file = contained_file(folder, std::span(&name, 1));
    if (!file) throw std::runtime_error("Cannot read the template " + (folder / name).string());
    return from_file(*file);
}

std::string Template::render(const Values& values) const
{
    mustache::data data(mustache::data::type::object);
    add_builtins(data);
    for (const auto& [name, value] : values) data.set(name, to_data(value));
    std::string text = impl_->view.render(data);
    // Errors met while rendering show up only through the view's state afterwards, not as
    // exceptions.
    if (!impl_->view.is_valid()) throw std::runtime_error("Cannot render a template: " + impl_->view.error_message());
    return text;
}

}  // namespace ostrel::web
