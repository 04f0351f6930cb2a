#include "web/support/protocol_server.h"

#include <chrono>
#include <thread>

#include "common/wait.h"
#include "params/parameter_model.h"
#include "web/routes.h"
#include "web/support/web_client.h"

namespace webtest {

ProtocolServer::ProtocolServer(Web::ProtocolSources histories) {
    Web::ProtocolSources sources = histories;
    sources.instance = &config;
    sources.packets = &tree.history;
    protocol = std::make_unique<Web::UpdateProtocol>(sessions, sources);
    Web::RouteTable routes;
    protocol->install(routes);
    Web::WebContext context;
    context.model = tree.model.get();
    context.whiteListText = [] { return std::string("/0"); };
    port = freePort();
    server = std::make_unique<Web::HttpServer>(std::move(context), port, std::move(routes));
    qxtest::waitUntil([&] { return server->listeningPort() != 0; }, std::chrono::seconds(2));
}

std::int32_t ProtocolServer::newSession() {
    auto lock = tree.model->lockSettings(std::chrono::milliseconds(2000));
    return sessions.allocateSession();
}

}  // namespace webtest
