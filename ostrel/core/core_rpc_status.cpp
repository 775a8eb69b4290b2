#include "ostrel/core/core.hpp"

namespace ostrel::core {

MethodTable Core::torrent_status_methods()
{
    return {};
}

}  // namespace ostrel::core
