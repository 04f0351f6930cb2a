#include "web/browser_interface.h"

#include "web/http_server.h"
#include "web/log_pages.h"
#include "web/reply_writer.h"
#include "web/routes.h"

namespace web {

static_assert(BrowserInterface::kWorkers == HttpServer::kWorkerCount, "one script writer per worker");

void BrowserInterface::install(RouteTable& routes) {
    // The route runs with the settings lock held, which also keeps the session table to one worker at a time.
    routes.setHandler(RouteId::ObjectsJs, [this](Request& request) {
        const ObjectsScriptSources sources{request.server.context().model, &help_, &sessions_, nullptr,
                                           !request.origin.crossSite, request.origin.mayReadSecrets(),
                                           request.origin.maySetValues()};
        // Every part goes out as it stands, unframed even on a WebSocket.
        scripts_[static_cast<std::size_t>(request.worker)].serve(
            sources, objectsScriptSessionId(request.path),
            [&request](std::string_view piece) { request.writer.sendText(piece); });
    });
    classic_.install(routes);
    installLogPages(routes);
}

}  // namespace web
