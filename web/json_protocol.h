#pragma once
#include <cstdint>

namespace Web {

class UpdateProtocol;
struct Request;

class JsonProtocol {
public:
    explicit JsonProtocol(UpdateProtocol& protocol) : protocol_(protocol) {}
    void serve(Request& request, std::int32_t sessionId);

private:
    UpdateProtocol& protocol_;
};

}  // namespace Web
