// Every resource that serves files refuses symbolic links that lead out of
// its folder, as it refuses "..": someone who can place a link in a data
// folder must not be able to serve /etc/passwd through it. A link that
// stays inside is as good as the file, and the folder itself may be a link
// (the country flags folder links to the system's flags).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/ui/web/resources/flag.hpp"
#include "ostrel/ui/web/resources/get_text.hpp"
#include "ostrel/ui/web/resources/lookup_resource.hpp"
#include "ostrel/ui/web/resources/render_resource.hpp"
#include "ostrel/ui/web/resources/script_resource.hpp"
#include "ostrel/ui/web/resources/themes.hpp"
#include "ostrel/ui/web/resources/top_level.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"
#include "tests/web/get_request.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;
using ostrel::test::write;

const std::string OUTSIDE_SECRET = "the secret outside";
const std::string SERVED = "served inside";

// The files and links every kind of root holds, for one kind's names:
// `plain` a file, `inside` a link to it, `out` a link to a file outside,
// `out_dir` a link to the folder outside (which holds `plain` as well).
struct Names {
    std::string plain;
    std::string inside;
    std::string out;
};

// One kind of resource: the names of its files, whether a request can name
// a path of several segments below its root (others take one name), and
// how a request for some path segments below its root is answered.
struct Kind {
    const char* what;
    Names names;
    bool nested;
    std::function<WebResponse(const fs::path& root, const std::vector<std::string>& rest)> serve;
};

WebResponse ready(const Pending<WebResponse>& pending)
{
    return test::ready_response(pending);
}

const std::vector<Kind>& kinds()
{
    static const Names html{"plain.html", "inside.html", "out.html"};
    static const Names css{"plain.css", "inside.css", "out.css"};
    static const Names js{"plain.js", "inside.js", "out.js"};
    static const std::vector<Kind> all{
        {"static lookup", css, false,
         [](const fs::path& root, const std::vector<std::string>& rest) {
             LookupResource lookup("Css", {root}, true);
             return ready(lookup.render(test::get_request("/css"), rest));
         }},
        {"themes", css, true,
         [](const fs::path& root, const std::vector<std::string>& rest) {
             Themes themes(root);
             return ready(themes.render(test::get_request("/themes"), rest));
         }},
        {"flags",
         {"de.png", "fr.png", "xx.png"},
         false,
         [](const fs::path& root, const std::vector<std::string>& rest) {
             // A flag is asked for by its country code.
             std::vector<std::string> codes = rest;
             if (!codes.empty() && codes.back().ends_with(".png")) codes.back().resize(codes.back().size() - 4);
             Flag flag(root);
             return ready(flag.render(test::get_request("/flag"), codes));
         }},
        {"page fragments", html, false,
         [](const fs::path& root, const std::vector<std::string>& rest) {
             Render render(root);
             return ready(render.render(test::get_request("/render"), rest));
         }},
        {"script folder", js, true,
         [](const fs::path& root, const std::vector<std::string>& rest) {
             ScriptResource scripts;
             scripts.add_script_folder("lib", root, "normal");
             std::vector<std::string> below{"lib"};
             below.insert(below.end(), rest.begin(), rest.end());
             return ready(scripts.render(test::get_request("/js"), below));
         }},
        {"script file", js, false,
         [](const fs::path& root, const std::vector<std::string>& rest) {
             // Each name is an entry of its own, as a set lists its files.
             ScriptResource scripts;
             fs::path file = root;
             for (const auto& segment : rest) file /= segment;
             scripts.add_script("app.js", file, "normal");
             return ready(scripts.render(test::get_request("/js"), std::vector<std::string>{"app.js"}));
         }},
    };
    return all;
}

// A folder outside and two roots that both hold a kind's files: `plain` a
// folder, `linked` a link to a folder elsewhere.
struct Layout {
    Layout(const fs::path& base, const Names& names)
        : outside(base / "outside"), plain(base / "root"), linked(base / "linked-root")
    {
        const fs::path linked_target = base / "elsewhere" / "real-root";
        write(outside / names.plain, OUTSIDE_SECRET);
        write(outside / names.out, OUTSIDE_SECRET);
        for (const fs::path& root : {plain, linked_target}) {
            write(root / names.plain, SERVED);
            fs::create_symlink(names.plain, root / names.inside);
            fs::create_symlink(outside / names.out, root / names.out);
            fs::create_directory_symlink(outside, root / "out_dir");
        }
        fs::create_directory_symlink(linked_target, linked);
    }

    const fs::path outside;
    const fs::path plain;
    const fs::path linked;
};

TEST(ResourceLinks, EveryFileResourceServesOnlyWhatLiesInsideItsRealFolder)
{
    test::TempDir tmp;
    for (const Kind& kind : kinds()) {
        const Layout layout(tmp / kind.what, kind.names);
        struct Case {
            const char* what;
            std::vector<std::string> rest;
            bool served;
        };
        std::vector<Case> cases{
            {"a file", {kind.names.plain}, true},
            {"a link inside to a file inside", {kind.names.inside}, true},
            {"a link to a file outside", {kind.names.out}, false},
        };
        if (kind.nested) {
            cases.push_back({"a file below a link to a folder outside", {"out_dir", kind.names.plain}, false});
            cases.push_back({"parent steps", {"..", "outside", kind.names.plain}, false});
        }
        for (const fs::path& root : {layout.plain, layout.linked}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(kind.what) + ", " + root.filename().string() + ": " + c.what);
                const WebResponse response = kind.serve(root, c.rest);
                EXPECT_EQ(response.body.find(OUTSIDE_SECRET), std::string::npos);
                if (c.served) {
                    EXPECT_EQ(response.status, 200);
                    EXPECT_EQ(response.body, SERVED);
                } else {
                    EXPECT_EQ(response.status, 404);
                }
            }
        }
    }
}

// The files a resource reads by a name of its own (the index page, the
// translation script, the not-found page) are refused the same way.
TEST(ResourceLinks, TemplatesReadByTheirOwnNameMustLieInsideTheirFolder)
{
    test::TempDir tmp;
    const fs::path outside = tmp / "outside";
    const fs::path data = tmp / "data";
    write(outside / "secret.html", OUTSIDE_SECRET);
    fs::create_directories(data / "js");
    for (const char* name : {"index.html", "404.html", "js/gettext.js"})
        fs::create_symlink(outside / "secret.html", data / name);

    const test::LogCapture logs(log::WARNING);
    TopLevel top("/", {}, data);
    const WebResponse index = ready(top.handle(test::get_request("/")));
    EXPECT_EQ(index.status, 500);
    EXPECT_EQ(index.body.find(OUTSIDE_SECRET), std::string::npos);

    EXPECT_EQ(not_found_page(data).find(OUTSIDE_SECRET), std::string::npos);

    const auto get_text = make_get_text(data / "js" / "gettext.js");
    const WebResponse script = ready(get_text->render(test::get_request("/gettext.js"), {}));
    EXPECT_EQ(script.body, "function _(string) { return string; }");
    EXPECT_GE(logs.count(log::WARNING, "leads out of"), 3u);

    // The same names as files inside are read.
    for (const char* name : {"index.html", "404.html", "js/gettext.js"}) {
        fs::remove(data / name);
        write(data / name, SERVED);
    }
    EXPECT_EQ(ready(top.handle(test::get_request("/"))).body, SERVED);
    EXPECT_EQ(not_found_page(data), SERVED);
    EXPECT_EQ(ready(make_get_text(data / "js" / "gettext.js")->render(test::get_request("/gettext.js"), {})).body,
              SERVED);
}

}  // namespace
}  // namespace ostrel::web
