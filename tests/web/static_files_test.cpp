/*
 * Checks how names lead to content types, disk paths and embedded files. The disk test builds a
 * small tree under the temporary folder, with links leading inside and outside the served folder,
 * then asks resolveInsideFolder about names that stay in and names that leave. The embedded
 * lookups run over the built-in file tables and need exact names.
 */
#include "web/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "web/embedded_files.h"

namespace {

namespace fs = std::filesystem;
using namespace web;

TEST(StaticFiles, ChoosesTheContentTypeByTheLowerCaseEnding) {
    struct Case {
        const char* name;
        const char* type;  // null: no type
    };
    // The match is case-sensitive and needs something before the ending, so ".js" and "x.JS" have
    // no type.
    const std::vector<Case> cases = {
        {"index.html", "text/html; charset=UTF-8"},
        {"js/a.js", "application/javascript; charset=UTF-8"},
        {"a.less", "text/css; charset=UTF-8"},
        {"css/styles.css", "text/css"},
        {"a.png", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.ico", "image/x-icon"},
        {"images/logo.svg", "image/svg+xml"},
        {"layout.json", "application/json"},
        {"fonts/fa-solid-900.woff", "application/font-woff"},
        {"fonts/fa-solid-900.woff2", "application/font-woff2"},
        {"fonts/fa-solid-900.ttf", "application/octet-stream"},
        {"fonts/fa-solid-900.eot", "application/vnd.ms-fontobject"},
        {"a.map", "application/x-navimap"},
        {".js", nullptr},
        {".html", nullptr},
        {"x.JS", nullptr},
        {"readme.txt", nullptr},
        {"settings", nullptr},
    };
    for (const Case& c : cases) {
        const auto type = contentTypeOf(c.name);
        if (c.type == nullptr) {
            EXPECT_FALSE(type) << c.name;
        } else {
            EXPECT_EQ(type.value_or("none"), c.type) << c.name;
        }
    }
}

TEST(StaticFiles, KeepsDiskNamesInsideTheirFolder) {
    const fs::path root = fs::temp_directory_path() / ("qx_web_static_" + std::to_string(::getpid()));
    // Leftovers of an earlier run with the same process id would make create_symlink throw.
    fs::remove_all(root);
    fs::create_directories(root / "html" / "Korvan");
    fs::create_directories(root / "outside");
    std::ofstream(root / "html" / "Korvan" / "white.html") << "white";
    std::ofstream(root / "outside" / "secret.html") << "secret";
    // The link's name lies inside html but its target does not, so the escape shows only once
    // links are resolved.
    fs::create_symlink(root / "outside", root / "html" / "escape");
    fs::create_symlink(root / "html" / "Korvan" / "white.html", root / "html" / "inside.html");
    const fs::path html = root / "html";

    // The expected path is made canonical too, since the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(resolveInsideFolder(html, "Korvan/white.html"), fs::weakly_canonical(html / "Korvan/white.html"));
    EXPECT_TRUE(resolveInsideFolder(html, "inside.html"));
    EXPECT_TRUE(resolveInsideFolder(html, "missing.html"));  // refused later as missing, not here
    for (const char* hostile : {"../outside/secret.html", "Korvan/../../outside/secret.html", "/etc/hostname.html",
                                "escape/secret.html", "Korvan\\white.html", "..", "", "Korvan/..",
                                "Korvan/./../../x.html"}) {
        EXPECT_FALSE(resolveInsideFolder(html, hostile)) << hostile;
    }
    // The explicit length keeps the zero byte and what follows; without it the string would be
    // just "a".
    EXPECT_FALSE(resolveInsideFolder(html, std::string("a\0b.html", 8)));
    fs::remove_all(root);
}

TEST(StaticFiles, EmbedsTheFilesByTheirPathsSorted) {
    const auto app = appFiles();
    ASSERT_NE(findFile(app, "index.html"), nullptr);
    EXPECT_EQ(findFile(app, "Index.html"), nullptr);
    EXPECT_EQ(findFile(app, "/index.html"), nullptr);
    EXPECT_EQ(findFile(app, "index.html?x"), nullptr);
    // Strictly ascending names also rule out duplicates.
    for (std::size_t i = 1; i < app.size(); ++i) EXPECT_LT(app[i - 1].name, app[i].name);
    const EmbeddedFile* icon = findFile(classicFiles(), "favicon.ico");
    ASSERT_NE(icon, nullptr);
    // An icon container: reserved 0, type 1 (icon).
    ASSERT_GE(icon->bytes.size(), 6u);
    // The type is a 16-bit little-endian field at offset 2, so its low byte comes first.
    EXPECT_EQ(icon->bytes[2], 1);
}

}  // namespace
