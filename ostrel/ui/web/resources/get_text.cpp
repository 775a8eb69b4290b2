/*
 * Serves the translation script. GetText renders the template on each request and marks the answer
 * compressible. MockGetText answers a fixed script whose _ returns its argument unchanged.
 * make_get_text chooses between the two once, by whether the template file exists when it is
 * called.
 */
#include "ostrel/ui/web/resources/get_text.hpp"

#include <string>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/web/resources/static_file.hpp"
#include "ostrel/ui/web/resources/web_template.hpp"

namespace ostrel::web {

namespace {

OSTREL_LOGGER("ostrel.ui.web.resources.get_text");

WebResponse script_response(std::string body)
{
    WebResponse response;
    response.content_type = std::string(GETTEXT_CONTENT_TYPE);
    response.body = std::move(body);
    return response;
}

}  // namespace

GetText::GetText(std::filesystem::path template_file) : template_file_(std::move(template_file)) {}

Pending<WebResponse> GetText::render(const WebRequestPtr&, std::span<const std::string>)
{
    // The template is loaded from its folder by file name on every call, so edits and language
    // changes show in the next answer.
    WebResponse response = script_response(
        Template::from_folder(template_file_.parent_path(), template_file_.filename().string()).render());
    response.compressible = true;
    return make_ready(std::move(response));
}

Pending<WebResponse> MockGetText::render(const WebRequestPtr&, std::span<const std::string>)
{
    // The fixed script is not marked compressible.
    return make_ready(script_response("function _(string) { return string; }"));
}

std::unique_ptr<Resource> make_get_text(const std::filesystem::path& template_file)
{
    const std::string name = template_file.filename().string();
    // The check happens only once: if the template appears later, the mock keeps answering.
    if (contained_file(template_file.parent_path(), std::span(&name, 1)))
        return std::make_unique<GetText>(template_file);
    logger().warning("Cannot find \"gettext.js\" translation file! Text will only be available in English.");
    return std::make_unique<MockGetText>();
}

}  // namespace ostrel::web
