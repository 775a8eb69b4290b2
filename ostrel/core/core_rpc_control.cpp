#include "ostrel/core/core.hpp"

namespace ostrel::core {

MethodTable Core::torrent_control_methods()
{
    return {};
}

}  // namespace ostrel::core
