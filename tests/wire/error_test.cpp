/*
 * Tests the error classes that travel between daemon and client, and the events sent alongside
 * them. An error is sent as its class name with recorded positional and keyword arguments, and
 * recreate_error builds it again from those; round_trip does both and wraps the result in a
 * Failure. Exceptions outside the OstrelError family are sent as a WrappedException carrying their
 * type name, message and traceback. Events carry a name and their constructor arguments in order.
 */
#include "ostrel/wire/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ostrel/wire/event.hpp"

namespace ostrel {
namespace {

// Sending an error is its class name and recorded arguments; receiving is
// building it again from those.
Failure round_trip(const Failure& sent)
{
    // as_wire_error gives the error to send; for errors of the family it yields an OstrelError,
    // from which the class name, args and kwargs are read.
    const auto* e = sent.as_wire_error().get<OstrelError>();
    EXPECT_NE(e, nullptr);
    auto rebuilt = recreate_error(e->class_name(), e->args(), e->kwargs());
    // recreate_error answers an empty result when it cannot build the class from those arguments,
    // and the test reports that by class name.
    EXPECT_TRUE(rebuilt) << e->class_name();
    return Failure(rebuilt);
}

TEST(Errors, RecordTheirArgumentsAndRoundTripByClassName)
{
    struct Case {
        Failure error;
        List args;
        std::string text;
    };
    // Messages can differ from the arguments. NotAuthorizedError(1, 5) formats both levels,
    // IncompatibleClient wraps the version in a sentence, BadLoginError shows only its first
    // argument, and WrappedException joins message and traceback with a newline.
    const Case cases[] = {
        {Failure(OstrelError()), {}, ""},
        {Failure(OstrelError("plain")), {"plain"}, "plain"},
        {Failure(DaemonRunningError("running")), {"running"}, "running"},
        {Failure(InvalidTorrentError("bad id")), {"bad id"}, "bad id"},
        {Failure(AddTorrentError("dup")), {"dup"}, "dup"},
        {Failure(InvalidPathError("/x")), {"/x"}, "/x"},
        {Failure(NotAuthorizedError(1, 5)), {1, 5}, "Auth level too low: 1 < 5"},
        {Failure(IncompatibleClient("2.2.0")),
         {"2.2.0"},
         "Your ostrel client is not compatible with the daemon. Please upgrade your client to 2.2.0"},
        {Failure(BadLoginError("Password does not match", "bob")),
         {"Password does not match", "bob"},
         "Password does not match"},
        {Failure(AuthenticationRequired("login first", "")), {"login first", ""}, "login first"},
        {Failure(AuthManagerError("no such user", "eve")), {"no such user", "eve"}, "no such user"},
        {Failure(WrappedException("boom", "KeyError", "  at x")), {"boom", "KeyError", "  at x"}, "boom\n  at x"},
    };
    for (const auto& c : cases) {
        const auto* sent = c.error.get<OstrelError>();
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->args(), c.args) << sent->class_name();
        EXPECT_EQ(c.error.message(), c.text);
        Failure received = round_trip(c.error);
        // After the round trip, the type name, message and arguments all match what was sent.
        EXPECT_EQ(received.type_name(), c.error.type_name());
        EXPECT_EQ(received.message(), c.text);
        EXPECT_EQ(received.get<OstrelError>()->args(), c.args);
    }
}

TEST(Errors, RecreatedErrorsKeepTheirFields)
{
    auto login = round_trip(Failure(BadLoginError("nope", "alice")));
    ASSERT_TRUE(login.is<BadLoginError>());
    EXPECT_EQ(login.get<BadLoginError>()->username(), Value("alice"));
    // A recreated BadLoginError also counts as a ClientSideRecreateError.
    EXPECT_TRUE(login.is<ClientSideRecreateError>());

    auto level = round_trip(Failure(NotAuthorizedError(1, 5)));
    EXPECT_EQ(level.get<NotAuthorizedError>()->current_level(), Value(1));
    EXPECT_EQ(level.get<NotAuthorizedError>()->required_level(), Value(5));

    auto wrapped = round_trip(Failure(WrappedException("m", "T", "tb")));
    EXPECT_EQ(wrapped.get<WrappedException>()->type(), "T");
    EXPECT_EQ(wrapped.get<WrappedException>()->traceback(), "tb");
}

TEST(Errors, KeywordArgumentsBindLikeACall)
{
    // Positional 1 binds the current level and keyword required_level binds 10, giving the message
    // 1 < 10, as a call with those arguments would.
    auto e = recreate_error("NotAuthorizedError", List{1}, Map{{"required_level", 10}});
    ASSERT_TRUE(e);
    EXPECT_EQ(Failure(e).message(), "Auth level too low: 1 < 10");
    // Too many, unknown, doubled or missing arguments build nothing.
    EXPECT_FALSE(recreate_error("NotAuthorizedError", List{1, 2, 3}, {}));
    EXPECT_FALSE(recreate_error("NotAuthorizedError", List{1}, Map{{"bogus", 1}}));
    // Here current_level is given both by position and by keyword, so it is doubled.
    EXPECT_FALSE(recreate_error("NotAuthorizedError", List{1, 2}, Map{{"current_level", 1}}));
    // BadLoginError needs a message and a username; one argument is too few.
    EXPECT_FALSE(recreate_error("BadLoginError", List{"only message"}, {}));
    EXPECT_FALSE(recreate_error("NoSuchError", {}, {}));
}

TEST(Errors, OtherExceptionsTravelWrapped)
{
    Failure f{KeyError("abc123")};
    f.set_traceback("  frame");
    // KeyError is not in the family, so it is sent as a WrappedException whose type is the class
    // name and whose what() joins message and traceback with a newline. A std::runtime_error gets
    // the type runtime_error.
    Failure wire = f.as_wire_error();
    const auto* w = wire.get<WrappedException>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->type(), "KeyError");
    EXPECT_EQ(w->message(), Value("abc123"));
    EXPECT_STREQ(w->what(), "abc123\n  frame");
    EXPECT_EQ(Failure(std::runtime_error("x")).as_wire_error().get<WrappedException>()->type(), "runtime_error");
}

TEST(Errors, ClientSideClassesAreKnownByName)
{
    for (auto name : {"IncompatibleClient", "NotAuthorizedError", "BadLoginError", "AuthenticationRequired",
                      "AuthManagerError", "_UsernameBasedPasstroughError"})
        EXPECT_TRUE(is_client_side_error(name)) << name;
    for (auto name : {"OstrelError", "WrappedException", "InvalidTorrentError", "unknown"})
        EXPECT_FALSE(is_client_side_error(name)) << name;
}

// The two marker bases keep the leading underscore of their wire names,
// which their C++ names may not have.
TEST(Errors, MarkerBasesTravelUnderTheirWireNames)
{
    const Failure markers[] = {Failure(ClientSideRecreateError("m")), Failure(UsernameBasedPasstroughError("m", "u"))};
    const char* const wire_names[] = {"_ClientSideRecreateError", "_UsernameBasedPasstroughError"};
    for (std::size_t i = 0; i < std::size(markers); ++i) {
        SCOPED_TRACE(wire_names[i]);
        // The type name, before and after a round trip, is the wire name with its underscore.
        EXPECT_EQ(markers[i].type_name(), wire_names[i]);
        EXPECT_EQ(round_trip(markers[i]).type_name(), wire_names[i]);
        EXPECT_TRUE(is_client_side_error(wire_names[i]));
    }
    EXPECT_TRUE(round_trip(markers[1]).is<UsernameBasedPasstroughError>());
}

TEST(Events, CarryTheirNameAndOrderedArguments)
{
    // An event's name is its class name, and its args follow the constructor's order.
    EXPECT_EQ(TorrentQueueChangedEvent().name(), "TorrentQueueChangedEvent");
    EXPECT_TRUE(TorrentQueueChangedEvent().args().empty());
    TorrentFileRenamedEvent renamed("abc", 3, "new.txt");
    EXPECT_EQ(renamed.name(), "TorrentFileRenamedEvent");
    EXPECT_EQ(renamed.args(), (List{"abc", 3, "new.txt"}));
    ConfigValueChangedEvent changed("max_connections_global", Value(200));
    EXPECT_EQ(changed.args(), (List{"max_connections_global", 200}));
}

}  // namespace
}  // namespace ostrel
