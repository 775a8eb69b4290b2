/*
 * Loads the library with dlopen when constructed and looks up symbols with dlsym, turning each
 * loader failure into std::runtime_error carrying dlerror's text.
 */
#include "ostrel/platform/shared_library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace ostrel {

namespace {

std::string loader_error()
{
    const char* why = ::dlerror();
    return why ? why : "unknown error";
}

}  // namespace

SharedLibrary::SharedLibrary(std::string name) : name_(std::move(name))
{
    handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(fmt::format("cannot load {}: {}", name_, loader_error()));
}

void* SharedLibrary::find(const char* symbol) const
{
    ::dlerror();
    // The dlerror call just before cleared any stale message, so a null result reports this
    // lookup's own reason.
    void* address = ::dlsym(handle_, symbol);
    if (!address) throw std::runtime_error(fmt::format("{} lacks {}: {}", name_, symbol, loader_error()));
    return address;
}

}  // namespace ostrel
