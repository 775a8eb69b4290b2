// The interface launch object of the web server (the UI "web"): its
// command-line options, and the start of the server it builds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/ui/services/ui_base.hpp"

namespace ostrel::web {

class OstrelWeb;
}  // namespace ostrel::web

namespace ostrel {
class Loop;
}  // namespace ostrel

namespace ostrel::web {

class Web : public ui::UI {
public:
    explicit Web(ui::UIOptions options = {});
    ~Web() override;

    std::string_view cmd_description() const override;

    // Parses the arguments, builds the server and runs it until it is shut
    // down. A server that cannot listen is logged with a hint and ends the
    // start with exit_status 1; any other failure is logged and thrown on.
    void start() override;

    // The server once started, else null.
    OstrelWeb* server() const { return server_.get(); }
    int exit_status() const { return exit_status_; }

private:
    // Made by start when the process has no loop yet; outlives the server.
    std::unique_ptr<Loop> loop_;
    std::unique_ptr<OstrelWeb> server_;
    int exit_status_ = 0;
};

}  // namespace ostrel::web
