#pragma once
// The route table of the web port: one row per route, tested in order on the
// path (behind an "/instanceN" prefix), the first that fits answers. Each row
// names its handler and whether it needs the settings lock: rows that read or
// change parameters and sessions take it; files, fixed answers and log pages
// do not, so a slow download never holds the settings up.
//
// Handlers of routes whose pages are built elsewhere are installed with
// setHandler; until then such a route answers "Page not found".

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "web/request_origin.h"

namespace web {

class HttpServer;
class ReplyWriter;

// One request (an HTTP request or one WebSocket message) as a handler sees it.
struct Request {
    HttpServer& server;
    ReplyWriter& writer;
    int worker;                  // 0..9: per-worker state of later stages (sessions, buffers)
    std::string_view path;       // behind the instance prefix; NUL-terminated
    std::int32_t instanceIndex;  // from "/instanceN": N-1, else 0
    bool upgraded;               // replies and errors go out as WebSocket frames
    bool fake;                   // raw WebSocket test mode: replies unframed, no display wait
    RequestOrigin origin;        // a foreign page or host name: change nothing, read no secret
    bool canAppendIndex;         // the static route may append "index.html" (see serveStatic)
    // Set by a handler that applied a value: the request completion runs after it.
    bool valuesChanged = false;
};

using RouteHandler = std::function<void(Request&)>;

enum class RouteId : std::size_t {
    WebSocketPath,  // "/websocket" that was not upgraded
    LogRedirect,    // "/log"
    LogList,        // "/log/"
    LogFile,        // "/log/NAME"
    Frameset,       // "/st"
    ObjectsJs,      // "/objects.js..."
    Update,         // "/update..."
    Json,           // "/json..."
    IndexPage,      // "/left/..."
    EmptyPage,      // "/empty/..."
    SettingsPage,   // "/right/..."
    ClassicFiles,   // "/image/..." and "/files/..."
    Favicon,        // "/favicon.ico..."
    StaticFiles,    // any other path beginning with "/"
    NotFound,       // an empty path, or one not beginning with "/"
    Count,
};

struct Route {
    RouteId id;
    bool (*fits)(std::string_view path);
    bool locked;         // runs with the settings lock held
    bool overWebSocket;  // answered over an upgraded WebSocket; other rows give the 404 frame there
    RouteHandler handler;
    // Runs before the settings lock is taken (a wait that must not hold it up); may be empty.
    RouteHandler beforeLock{};
};

class RouteTable {
public:
    static constexpr std::size_t kRouteCount = static_cast<std::size_t>(RouteId::Count);

    // The rows in order with their built-in handlers.
    RouteTable();

    void setHandler(RouteId id, RouteHandler handler);
    void setBeforeLock(RouteId id, RouteHandler step);
    const Route& route(RouteId id) const { return rows_[static_cast<std::size_t>(id)]; }
    // The first row that fits `path` (there always is one).
    const Route& match(std::string_view path) const;

private:
    std::array<Route, kRouteCount> rows_;
};

// The answers of the fixed rows, byte for byte.
inline constexpr std::string_view kNoWebSocketsAnswer = "HTTP/1.0 500 NO WEBSOCKETS\r\n\r\n";
inline constexpr std::string_view kLogRedirectAnswer = "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n";
void sendPageNotFound(ReplyWriter& writer);

}  // namespace web
