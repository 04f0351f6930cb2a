// Random requests of the update and JSON protocols over the decoder's real
// parameter tree, as the web server's route hands them over with the
// settings lock held: the record grammar and the JSON documents through the
// kind table to every parameter's setter, the answers the writers build, the
// sessions and the refusals of a foreign page. The tree is one for the run,
// so that values the fuzzer set stay and meet the next request.
//
// Input: byte 0 the request (bit 0 JSON, else update; bit 1 a WebSocket
// message; bit 2 from a foreign page; bit 3 a session of its own, else the
// remote controllers'), then the path behind the protocol's prefix and
// session number (records, or a percent-encoded document).

#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "web/browser_sessions.h"
#include "web/connection.h"
#include "web/http_server.h"
#include "web/reply_writer.h"
#include "web/routes.h"
#include "web/support/web_tree.h"
#include "web/update_protocol.h"

namespace {

struct Harness {
    Harness() {
        // No instance: the stream-key buttons, whose key derivation takes a
        // tenth of a second, do nothing.
        web::ProtocolSources sources;
        sources.packets = &tree.history;
        protocol = std::make_unique<web::UpdateProtocol>(sessions, sources);
        protocol->install(routes);
        web::WebContext serverContext;
        serverContext.model = tree.model.get();
        server = std::make_unique<web::HttpServer>(std::move(serverContext), 0);  // port 0: it listens nowhere
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
        connection = std::make_unique<web::Connection>(pair[0]);
        peer = pair[1];
    }

    webtest::WebTree tree;
    web::BrowserSessions sessions;
    web::RouteTable routes;
    std::unique_ptr<web::UpdateProtocol> protocol;
    std::unique_ptr<web::HttpServer> server;
    std::unique_ptr<web::Connection> connection;  // its sends are held, never sent
    int peer = -1;  // the pair's other end, open for the run
    web::ReplyWriter writer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    if (size == 0) return 0;
    Harness& h = *harness;
    const std::uint8_t kind = data[0];
    auto lock = h.tree.model->lockSettings();
    if (!lock.owns_lock()) std::abort();

    std::int32_t session = web::UpdateProtocol::kRemoteSession;
    if ((kind & 8) != 0) session = h.sessions.allocateSession();
    // The path ends where the request line's target ends, NUL-terminated as
    // the server's request buffer holds it.
    std::string path = std::string((kind & 1) != 0 ? "/json" : "/update") + std::to_string(session) + "/";
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    path.append(rest.substr(0, rest.find_first_of(std::string_view(" \t\r\n\0", 5))));
    const std::string_view target(path.c_str(), path.size());

    h.connection->holdSends();
    const bool upgraded = (kind & 2) != 0;
    h.writer.attach(h.connection.get(), upgraded);
    web::RequestOrigin origin;
    origin.crossSite = (kind & 4) != 0;
    web::Request request{*h.server, h.writer, 0, target, 0, upgraded, false, origin, false};
    const web::Route& route = h.routes.match(target);
    if (route.id != ((kind & 1) != 0 ? web::RouteId::Json : web::RouteId::Update)) std::abort();
    route.handler(request);
    if (upgraded && h.writer.bufferedTextLength() > 0) h.writer.flushTextFrame(true);
    return 0;
}
