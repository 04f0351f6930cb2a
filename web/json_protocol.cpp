#include "web/json_protocol.h"

#include "web/routes.h"
#include "web/update_protocol.h"

namespace Web {

void JsonProtocol::serve(Request& request, std::int32_t sessionId) {
    (void)protocol_.enter(request, sessionId);
}

}  // namespace Web
