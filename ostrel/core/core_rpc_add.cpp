#include "ostrel/core/core.hpp"

namespace ostrel::core {

MethodTable Core::torrent_add_methods()
{
    return {};
}

}  // namespace ostrel::core
