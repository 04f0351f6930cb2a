#pragma once
// A web server on a free loopback port that speaks the update and JSON
// protocols over the decoder's real parameter tree.

#include <memory>
#include <mutex>
#include <string>

#include "runtime/instance_config.h"
#include "web/browser_sessions.h"
#include "web/http_server.h"
#include "web/support/web_tree.h"
#include "web/update_protocol.h"

namespace webtest {

class ProtocolServer {
public:
    // `histories`: the display histories the protocols read (none by default).
    explicit ProtocolServer(web::ProtocolSources histories = {});

    // A new browser session, as a page load makes it.
    std::int32_t newSession();

    WebTree tree;
    QuendrixInstanceConfig config;
    web::BrowserSessions sessions;
    std::unique_ptr<web::UpdateProtocol> protocol;
    int port = 0;
    std::unique_ptr<web::HttpServer> server;
};

}  // namespace webtest
