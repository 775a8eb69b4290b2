// A user interface offered by a plugin package (entry-point group
// "ostrel.ui"), as the launcher loads it: it parses its arguments with its
// own option and prints what it was started with, one item per line, so
// that tests can see how the launcher started it.
#include <iostream>
#include <string>
#include <utility>

#include "ostrel/ui/services/ui_plugin_api.hpp"

namespace {

class SampleUI : public ostrel::ui::UI {
public:
    explicit SampleUI(ostrel::ui::UIOptions options) : UI("sample", std::move(options))
    {
        auto& group = parser().add_argument_group("Sample Options");
        group.add_argument({"--greeting"}, {.help = "What to print", .dest = "greeting"});
    }

    void start() override
    {
        UI::start();
        std::cout << "sample ui started\n";
        for (const auto& arg : ui_args()) std::cout << "ui arg: " << arg << "\n";
        std::cout << "greeting: " << options().get_string("greeting").value_or("(none)") << "\n";
        std::cout.flush();
    }
};

}  // namespace

OSTREL_UI_PLUGIN(create_sample_ui, SampleUI);
