// A shared library loaded when first needed rather than at exec.
//
// Every library a program links is mapped, relocated and initialised at
// start, along with everything it links in turn, and the pages touched
// then stay resident for the whole run. libcurl and libarchive bring some
// thirty libraries between them (TLS, Kerberos, LDAP, Unicode tables,
// compressors), over 5 MiB resident in every process, while a daemon calls
// them only for the odd download or archive. Loaded on first use, they
// cost nothing until then.
#pragma once

#include <string>

namespace ostrel {

class SharedLibrary {
public:
    // Loads the library by the name the dynamic loader searches for (its
    // soname). Throws std::runtime_error naming the library and why it
    // could not be loaded. The library stays loaded for the rest of the
    // run: unloading one that registered exit handlers or threads is
    // unsafe.
    explicit SharedLibrary(std::string name);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    const std::string& name() const { return name_; }

    // Sets `target` to the library's function `symbol`. Throws
    // std::runtime_error naming the library and the symbol when the
    // library lacks it.
    template <typename F>
    void resolve(const char* symbol, F*& target) const
    {
        target = reinterpret_cast<F*>(find(symbol));
    }

private:
    void* find(const char* symbol) const;

    std::string name_;
    void* handle_ = nullptr;
};

}  // namespace ostrel
