// The "Details" tab: name, size, files, dates, path, hash, comment, creator
// and pieces of the selected torrent, as escaped markup.
#pragma once

#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/tab.hpp"

namespace ostrel::gtkui {

const BuilderUsage& details_tab_builder_usage();

class DetailsTab : public DisplayTab {
public:
    explicit DetailsTab(const Parts& parts);

    void update() override;
    void clear() override;

private:
    void apply_status(const Map& status);
};

}  // namespace ostrel::gtkui
