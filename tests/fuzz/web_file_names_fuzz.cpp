// Names from outside that pick files on disk: the "/html/" folder's resolver,
// the log folder's name check, and the routes that hand a request's path to
// them. The folders hold links that lead out (to a file, to the parent, to a
// sibling folder whose name begins like theirs) and one that stays inside.
// Whatever the bytes (dots, slashes, backslashes, NULs, percent forms, long
// names), a name resolves to a path inside its folder, links followed, or is
// refused; and no answer of a route carries a byte of a file outside.
//
// Input: the request target as the request line gives it.

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/connection.h"
#include "web/http_server.h"
#include "web/log_pages.h"
#include "web/reply_writer.h"
#include "web/request_head.h"
#include "web/routes.h"
#include "web/static_files.h"

namespace {

namespace fs = std::filesystem;

// The bytes of every file outside the folders; no answer may hold them
// (unless the request named them, as the "File not found" line repeats it).
constexpr std::string_view kOutside = "outside-bytes";

void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

struct Harness {
    Harness() {
        std::string pattern = (fs::temp_directory_path() / "qx-names-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root = fs::canonical(pattern);
        static fs::path made;
        made = root;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        html = root / "html";
        logs = root / "logs";
        for (const fs::path& folder : {html, html / "sub", logs, root / "html-other"}) fs::create_directories(folder);
        write(root / "secret.html", kOutside);
        write(root / "quendrix-secret.log", kOutside);
        write(root / "html-other" / "x.html", kOutside);
        write(html / "index.html", "inside");
        write(html / "sub" / "page.html", "inside");
        write(logs / "quendrix-1.log", "2026-01-01 00:00:00.000 i inside\n");
        fs::create_symlink("../secret.html", html / "leak.html");
        fs::create_symlink("..", html / "up");
        fs::create_symlink("../html-other", html / "sib");
        fs::create_symlink("sub/page.html", html / "inner.html");
        fs::create_symlink("../quendrix-secret.log", logs / "quendrix-leak.log");
        fs::create_symlink("..", logs / "quendrix-up");

        installLogPages(routes);
        web::WebContext context;
        context.htmlFolder = html;
        context.logFolder = logs;
        server = std::make_unique<web::HttpServer>(std::move(context), 0);  // port 0: it listens nowhere
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
        connection = std::make_unique<web::Connection>(pair[0]);
        peer = pair[1];
    }

    // True when `path` is `folder` or below it, component by component.
    static bool inside(const fs::path& path, const fs::path& folder) {
        auto p = path.begin();
        for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
            if (p == path.end() || *p != *f) return false;
        }
        return true;
    }

    // A resolved name lies inside `folder` as it stands and once its links are followed.
    static void checkInside(const std::optional<fs::path>& resolved, const fs::path& folder) {
        if (!resolved) return;
        if (!inside(*resolved, folder)) std::abort();
        char real[PATH_MAX];
        if (::realpath(resolved->c_str(), real) != nullptr && !inside(fs::path(real), folder)) std::abort();
    }

    // What a route answered: the bytes held for the connection.
    std::string answer() {
        connection->sendHeld();
        std::string out;
        char block[4096];
        for (ssize_t n; (n = ::recv(peer, block, sizeof block, MSG_DONTWAIT)) > 0;) out.append(block, static_cast<std::size_t>(n));
        return out;
    }

    fs::path root, html, logs;
    web::RouteTable routes;
    std::unique_ptr<web::HttpServer> server;
    std::unique_ptr<web::Connection> connection;
    int peer = -1;
    web::ReplyWriter writer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    Harness& h = *harness;
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    Harness::checkInside(web::resolveInsideFolder(h.html, name), h.html);
    const std::optional<fs::path> log = web::logFilePath(h.logs, name);
    Harness::checkInside(log, h.logs);
    if (log && (log->parent_path() != h.logs || !log->filename().string().starts_with("quendrix"))) std::abort();

    // The target ends at the request line's first blank, line end or NUL, and is NUL-terminated.
    const std::string target(name.substr(0, name.find_first_of(std::string_view(" \t\r\n\0", 5))));
    std::int32_t instance = 0;
    const std::string_view path = web::stripInstancePrefix(target, instance);
    const web::Route& route = h.routes.match(path);
    const bool disk = route.id == web::RouteId::LogFile ||
                      (route.id == web::RouteId::StaticFiles && path.starts_with("/html/"));
    if (!disk) return 0;
    h.connection->holdSends();
    h.writer.attach(h.connection.get(), false);
    web::Request request{*h.server, h.writer, 0, path, instance, false, false, {}, true};
    route.handler(request);
    if (target.find(kOutside) == std::string::npos && h.answer().find(kOutside) != std::string::npos) std::abort();
    return 0;
}
