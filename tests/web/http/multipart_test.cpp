/*
 * Checks parse_multipart_form against bodies shaped like browser form posts and against malformed
 * ones. file_body builds a one-file body for a given boundary. ParsesBrowserForms compares the
 * parsed field list with the expected one. RefusesWhatDoesNotFollowTheFormat requires a
 * std::invalid_argument whose message holds a given fragment. The operator== and PrintTo beside
 * FormField let gtest compare and print the parsed fields.
 */
#include "ostrel/ui/web/http/multipart.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrel::web {

// Found by argument-dependent lookup, so beside FormField rather than in
// the unnamed namespace.
bool operator==(const FormField& a, const FormField& b)
{
    return a.name == b.name && a.filename == b.filename && a.data == b.data;
}

void PrintTo(const FormField& field, std::ostream* out)
{
    *out << "{" << field.name << ", " << field.filename.value_or("<none>") << ", " << testing::PrintToString(field.data)
         << "}";
}

namespace {

// What a browser sends for one file field named "file".
std::string file_body(const std::string& boundary, const std::string& filename, const std::string& data)
{
    // The closing delimiter adds the trailing "--" and a CRLF, so the data ends right before
    // "\r\n--boundary--".
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

// The explicit length 23 keeps the embedded NUL, where the char-pointer constructor alone would
// stop. The bytes also hold CRLFs and "--xy", which looks like the start of the "xyz" boundary
// used with it.
const std::string BINARY = std::string("d8:announce\r\n--xy\0\xff\r\n\r\n", 23) + "e";

struct ParseCase {
    const char* what;
    std::string content_type;
    std::string body;
    std::vector<FormField> expected;
};

TEST(MultipartTest, ParsesBrowserForms)
{
    // Each case gives the Content-Type header value, the body and the fields in order. A field
    // without a filename expects std::nullopt, not an empty string.
    const std::vector<ParseCase> cases{
        {"a file, bare boundary",
         "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk",
         file_body("----WebKitFormBoundary7MA4YWxk", "a.torrent", "d4:infoe"),
         {{"file", "a.torrent", "d4:infoe"}}},
        {"quoted boundary with a blank, type in capitals",
         "Multipart/Form-Data; charset=utf-8; boundary=\"a b;c\"",
         file_body("a b;c", "a.torrent", "data"),
         {{"file", "a.torrent", "data"}}},
        {"binary data holding CRLF, NUL and a near-boundary",
         "multipart/form-data; boundary=xyz",
         file_body("xyz", "b.torrent", BINARY),
         {{"file", "b.torrent", BINARY}}},
        {"empty data", "multipart/form-data; boundary=b", file_body("b", "e.torrent", ""), {{"file", "e.torrent", ""}}},
        {"escaped quote in a file name",
         "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"say \\\"hi\\\".torrent\"\r\n\r\nx\r\n--b--",
         {{"file", "say \"hi\".torrent", "x"}}},
        {"plain field and file, preamble and epilogue",
         "multipart/form-data; boundary=b",
         "preamble\r\n--b\r\ncontent-disposition: form-data; name=path\r\n\r\n/tmp/x\r\n"
         "--b  \r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.torrent\"\r\n\r\nabc\r\n"
         "--b--\r\nepilogue",
         {{"path", std::nullopt, "/tmp/x"}, {"file", "c.torrent", "abc"}}},
        {"a line end before the first boundary",
         "multipart/form-data; boundary=b",
         "\r\n" + file_body("b", "d.torrent", "abc"),
         {{"file", "d.torrent", "abc"}}},
        {"a parameter without a value",
         "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; inline; name=\"f\"\r\n\r\n1\r\n--b--\r\n",
         {{"f", std::nullopt, "1"}}},
    };
    // Comparing whole vectors checks both the number and the order of the parsed fields.
    for (const auto& c : cases) EXPECT_EQ(parse_multipart_form(c.content_type, c.body), c.expected) << c.what;
}

struct ErrorCase {
    const char* what;
    std::string content_type;
    std::string body;
    std::string message_part;
};

TEST(MultipartTest, RefusesWhatDoesNotFollowTheFormat)
{
    // The body-side cases cut or alter this one valid body for boundary b. Cutting its last 12
    // bytes, "ata\r\n--b--\r\n", leaves it ending with "d", so no closing boundary follows.
    const std::string good = file_body("b", "a.torrent", "data");
    const std::vector<ErrorCase> cases{
        {"another content type", "application/json", good, "not a multipart/form-data"},
        {"missing boundary", "multipart/form-data", good, "without a boundary"},
        {"empty boundary", "multipart/form-data; boundary=\"\"", good, "without a boundary"},
        {"boundary not in the body", "multipart/form-data; boundary=other", good, "does not occur"},
        {"truncated data", "multipart/form-data; boundary=b", good.substr(0, good.size() - 12), "closing boundary"},
        {"truncated headers", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"f\"",
         "cut off"},
        {"no Content-Disposition", "multipart/form-data; boundary=b",
         "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", "no Content-Disposition"},
        {"no field name", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--b--", "no name"},
        {"unterminated quoted name", "multipart/form-data; boundary=b",
         "--b\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--b--", "quoted"},
        {"garbage after a boundary", "multipart/form-data; boundary=b", "--bxyz\r\n\r\n", "line end"},
    };
    // Only std::invalid_argument is caught: any other exception escapes and fails the test, and a
    // call that returns normally fails through ADD_FAILURE.
    for (const auto& c : cases) {
        try {
            parse_multipart_form(c.content_type, c.body);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::invalid_argument& e) {
            // Only the fragment is looked for, by substring, not the whole message text.
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace ostrel::web
