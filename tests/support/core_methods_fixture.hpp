// The core-methods rung of the engine fixture ladder: a Core whose alert
// and auth managers run, the accounts "alice" and "bob" at the normal
// level, and its "core" method table called as the RPC server calls it.
// Its core.conf names `nowhere` and `downloads` as the download and
// move-completed folders, the folders below which normal users may put
// torrent data.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/core/alert_manager.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/engine_fixture.hpp"

namespace ostrel::core::test_engine {

// The failure of `f` as "<class>: <message>", or "no error". A non-empty
// `id` is written as "<id>", so that the answers for two ids compare.
template <typename F>
std::string error_text(F&& f, const std::string& id = {})
{
    std::string text = "no error";
    try {
        f();
    } catch (const std::exception& e) {
        text = std::string(exception_type_name(e)) + ": " + e.what();
    }
    for (auto at = id.empty() ? std::string::npos : text.find(id); at != std::string::npos; at = text.find(id))
        text.replace(at, id.size(), "<id>");
    return text;
}

class CoreMethodsFixture : public TorrentEngineFixture {
protected:
    const CallContext admin{1, "admin", AUTH_LEVEL_ADMIN};
    const CallContext alice{2, "alice", AUTH_LEVEL_NORMAL};
    const CallContext bob{3, "bob", AUTH_LEVEL_NORMAL};
    // A download folder without any data: its torrents stay unfinished,
    // in the engine's queue.
    test::TempDir nowhere;
    MethodTable methods;

    void SetUp() override
    {
        TorrentEngineFixture::SetUp();
        core->config().set_item("download_location", nowhere.path().string());
        core->config().set_item("move_completed_path", downloads.path().string());
        start({"AlertManager", "AuthManager"});
        core->authmanager().create_account("alice", "a", "NORMAL");
        core->authmanager().create_account("bob", "b", "NORMAL");
        methods = core->exported_methods();
    }

    void start(const std::vector<std::string>& names)
    {
        const auto started = component::start(names);
        ASSERT_TRUE(loop.run_until([&] { return started.is_ready(); }));
    }
    template <typename T>
    bool wait(const Pending<T>& result)
    {
        return loop.run_until([&] { return result.is_ready(); });
    }

    TorrentManager& tm() { return core->torrentmanager(); }

    const ExportedMethod& method(const std::string& name) const
    {
        const auto it = std::ranges::find(methods, name, &ExportedMethod::name);
        if (it == methods.end()) throw std::logic_error("no method core." + name);
        return *it;
    }
    // Starts the call; what it waits for is left to the test.
    Pending<Value> start_call(const std::string& name, const List& args, const CallContext& caller,
                              const Map& kwargs = {})
    {
        const ExportedMethod& m = method(name);
        return m.call(caller, bind_arguments(name, m.params, args, kwargs));
    }
    // Lets the loop run until the call answers and then what it scheduled,
    // and answers the value or throws the failure.
    Value answer_of(const std::string& name, Pending<Value> result)
    {
        wait(result);
        loop.run_ready();
        if (!result.is_ready()) throw std::logic_error("core." + name + " did not finish");
        if (result.has_failed()) {
            result.ignore_failure();
            result.failure().rethrow();
        }
        return result.value();
    }
    Value call(const std::string& name, const List& args, const CallContext& caller, const Map& kwargs = {})
    {
        return answer_of(name, start_call(name, args, caller, kwargs));
    }
};

}  // namespace ostrel::core::test_engine
