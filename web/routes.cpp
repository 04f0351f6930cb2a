/*
 * Builds the table that leads a path to its handler, and lets other code replace a row's handler
 * or add a step that runs before the lock. A lookup walks the rows from the top and takes the
 * first whose test accepts the path. Rows whose pages are built elsewhere start out with the 404
 * answer.
 */
#include "web/routes.h"

#include "web/http_server.h"
#include "web/reply_writer.h"
#include "web/static_files.h"

namespace web {

namespace {

void notFound(Request& request) { sendPageNotFound(request.writer); }

Route row(RouteId id, bool (*fits)(std::string_view), bool locked, bool overWebSocket, RouteHandler handler) {
    return Route{id, fits, locked, overWebSocket, std::move(handler)};
}

}  // namespace

void sendPageNotFound(ReplyWriter& writer) { writer.sendErrorPage(404, "NOT FOUND", "Page not found"); }

// Each row must stand at the index of its RouteId, because setHandler, setBeforeLock and route()
// index the array by the id. The order also settles overlaps: "/log/" fits LogList, LogFile and
// StaticFiles, and LogList wins by standing first. StaticFiles accepts any leading "/", so a row
// placed behind it would get no such path.
RouteTable::RouteTable()
    : rows_{{
          row(RouteId::WebSocketPath, [](std::string_view p) { return p == "/websocket"; }, false, false,
              [](Request& r) { r.writer.sendText(kNoWebSocketsAnswer); }),
          row(RouteId::LogRedirect, [](std::string_view p) { return p == "/log"; }, false, false,
              [](Request& r) { r.writer.sendText(kLogRedirectAnswer); }),
          row(RouteId::LogList, [](std::string_view p) { return p == "/log/"; }, false, false, notFound),
          row(RouteId::LogFile, [](std::string_view p) { return p.starts_with("/log/"); }, false, false, notFound),
          row(RouteId::Frameset, [](std::string_view p) { return p == "/st"; }, true, false, notFound),
          row(RouteId::ObjectsJs, [](std::string_view p) { return p.starts_with("/objects.js"); }, true, false,
              notFound),
          row(RouteId::Update, [](std::string_view p) { return p.starts_with("/update"); }, true, true, notFound),
          row(RouteId::Json, [](std::string_view p) { return p.starts_with("/json"); }, true, true, notFound),
          row(RouteId::IndexPage, [](std::string_view p) { return p.starts_with("/left/"); }, true, false, notFound),
          row(RouteId::EmptyPage, [](std::string_view p) { return p.starts_with("/empty/"); }, false, false,
              notFound),
          row(RouteId::SettingsPage, [](std::string_view p) { return p.starts_with("/right/"); }, true, false,
              notFound),
          row(RouteId::ClassicFiles,
              [](std::string_view p) { return p.starts_with("/image/") || p.starts_with("/files/"); }, false, false,
              [](Request& r) { serveClassicFile(r.writer, r.path); }),
          // Browsers ask for the icon at the root on every page, the classic and log pages included.
          row(RouteId::Favicon, [](std::string_view p) { return p.starts_with("/favicon.ico"); }, false, false,
              [](Request& r) { serveClassicFile(r.writer, "/image/favicon.ico"); }),
          row(RouteId::StaticFiles, [](std::string_view p) { return p.starts_with("/"); }, false, false,
              [](Request& r) { serveStatic(r.writer, r.path, r.server.context().htmlFolder, r.canAppendIndex); }),
          row(RouteId::NotFound, [](std::string_view) { return true; }, false, false, notFound),
      }} {}

// Nothing here locks, so handlers belong in place before requests are matched and run.
void RouteTable::setHandler(RouteId id, RouteHandler handler) {
    rows_[static_cast<std::size_t>(id)].handler = std::move(handler);
}

void RouteTable::setBeforeLock(RouteId id, RouteHandler step) {
    rows_[static_cast<std::size_t>(id)].beforeLock = std::move(step);
}

const Route& RouteTable::match(std::string_view path) const {
    for (const Route& route : rows_) {
        if (route.fits(path)) return route;
    }
    // The last row accepts every path, so the loop has already returned; this only gives the
    // function a value on its formal way out.
    return rows_.back();
}

}  // namespace web
