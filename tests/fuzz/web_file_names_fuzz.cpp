// Names from outside that pick files on disk: the "/html/" folder's resolver,
// the log folder's name check, and the routes that hand a request's path to
// them. The folders hold links that lead out (to a file, to the parent, to a
// sibling folder whose name begins like theirs) and one that stays inside.
// Whatever the bytes (dots, slashes, backslashes, NULs, percent forms, long
// names), a name resolves to a path inside its folder, links followed, or is
// refused; no answer of a route carries a byte of a file outside; and a
// name that plainly names a file inside (walked through a model of the
// folders) gets that file whole, or the log lines of the log file named.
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
// They end as a log line does, so the log view would show them.
constexpr std::string_view kOutside = "outside-bytes";

// The files inside, each with bytes of its own.
constexpr std::string_view kIndexBytes = "inside-index";
constexpr std::string_view kPageBytes = "inside-page";
constexpr std::string_view kLogText = "inside-log";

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
        const std::string outsideLine = std::string(kOutside) + "\n";
        write(root / "secret.html", outsideLine);
        write(root / "quendrix-secret.log", outsideLine);
        write(root / "html-other" / "x.html", outsideLine);
        write(html / "index.html", kIndexBytes);
        write(html / "sub" / "page.html", kPageBytes);
        write(logs / "quendrix-1.log", "2026-01-01 00:00:00.000 i " + std::string(kLogText) + "\n");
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

// The file of the "/html/" folder that `name` plainly names, walked through
// a model of the folder (index.html, sub/page.html and inner.html, a link to
// it; the other entries lead out): its bytes, or nothing when the name holds
// anything but letters, digits, ".", "-", "_" and "/", begins with "/" (a
// name from the root), has a "..", or leads anywhere else. A name ending in
// "/" names the folder's index.html.
std::optional<std::string_view> modelHtmlFile(std::string_view name) {
    if (name.starts_with('/')) return std::nullopt;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_' || c == '/';
        if (!plain) return std::nullopt;
    }
    std::string folder;  // "" for the folder itself, "sub" below it
    std::optional<std::string_view> file;
    std::size_t start = 0;
    const std::string full = name.empty() || name.back() == '/' ? std::string(name) + "index.html" : std::string(name);
    while (start <= full.size()) {
        const std::size_t end = std::min(full.find('/', start), full.size());
        const std::string part = full.substr(start, end - start);
        start = end + 1;
        if (file) return std::nullopt;  // anything behind a file, "." too
        if (part.empty() || part == ".") continue;
        if (folder.empty() && part == "index.html") {
            file = kIndexBytes;
        } else if (folder.empty() && part == "inner.html") {
            file = kPageBytes;
        } else if (folder.empty() && part == "sub") {
            folder = "sub";
        } else if (folder == "sub" && part == "page.html") {
            file = kPageBytes;
        } else {
            return std::nullopt;
        }
    }
    return file;
}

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
    const bool logRoute = route.id == web::RouteId::LogFile;
    const bool htmlRoute = route.id == web::RouteId::StaticFiles && path.starts_with("/html/");
    if (!logRoute && !htmlRoute) return 0;
    // The name as the route hands it to the resolver.
    const std::string_view routed = path.substr(logRoute ? 5 : 6);
    if (htmlRoute) Harness::checkInside(web::resolveInsideFolder(h.html, routed), h.html);
    if (logRoute) Harness::checkInside(web::logFilePath(h.logs, routed.substr(0, routed.rfind("?part="))), h.logs);

    h.connection->holdSends();
    h.writer.attach(h.connection.get(), false);
    web::Request request{*h.server, h.writer, 0, path, instance, false, false, {}, true};
    route.handler(request);
    const std::string answer = h.answer();
    if (target.find(kOutside) == std::string::npos && answer.find(kOutside) != std::string::npos) std::abort();
    // A file plainly named is served whole: the header, then its bytes and nothing else.
    if (const auto bytes = htmlRoute ? modelHtmlFile(routed) : std::nullopt) {
        const std::size_t body = answer.find("\r\n\r\n");
        if (!answer.starts_with("HTTP/1.0 200 OK\r\n") || body == std::string::npos || answer.substr(body + 4) != *bytes) {
            std::abort();
        }
    }
    // The log file by its name (and any part of it, which it has one of) shows its line.
    const bool logNamed = routed == "quendrix-1.log" ||
                          (routed.starts_with("quendrix-1.log?part=") && routed.size() > 20 && routed.size() <= 32 &&
                           routed.find_first_not_of("0123456789", 20) == std::string_view::npos);
    if (logRoute && logNamed && answer.find(kLogText) == std::string::npos) std::abort();
    return 0;
}
