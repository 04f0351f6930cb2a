/*
 * Sets up a web server over a test parameter tree. The protocol installs its routes before the
 * server takes the table over, and the context holds a bare pointer to the tree's model, so the
 * tree must outlive the server.
 */
#include "web/support/protocol_server.h"

#include <chrono>
#include <thread>

#include "common/wait.h"
#include "params/parameter_model.h"
#include "web/routes.h"
#include "web/support/web_client.h"

namespace webtest {

ProtocolServer::ProtocolServer(web::ProtocolSources histories) {
    // The caller's instance and packets are replaced below; its other sources are kept.
    web::ProtocolSources sources = histories;
    sources.instance = &config;
    sources.packets = &tree.history;
    protocol = std::make_unique<web::UpdateProtocol>(sessions, sources);
    web::RouteTable routes;
    protocol->install(routes);
    web::WebContext context;
    context.model = tree.model.get();
    context.whiteListText = [] { return std::string("/0"); };
    port = freePort();
    server = std::make_unique<web::HttpServer>(std::move(context), port, std::move(routes));
    qxtest::waitUntil([&] { return server->listeningPort() != 0; }, std::chrono::seconds(2));
}

std::int32_t ProtocolServer::newSession() {
    auto lock = tree.model->lockSettings(std::chrono::milliseconds(2000));
    return sessions.allocateSession();
}

}  // namespace webtest
