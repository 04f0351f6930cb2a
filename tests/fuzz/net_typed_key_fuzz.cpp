// Random text as a stream key typed in a browser or the settings file: the key
// check, the hexadecimal decoding and its report of a bad key. A text is taken
// exactly when it is 32 hexadecimal digits, and then becomes the pending key
// as typed, which the decryption loads.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/instance_config.h"
#include "net/stream_key.h"
#include "net/stream_protection.h"

namespace {

bool isKeyText(const std::string& text) {
    if (text.size() != 2 * StreamProtector::kKeyBytes) return false;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

struct Harness {
    // Log calls format their lines (which go nowhere), so what they are given is checked too.
    Harness() { config.logger.enable(); }
    QuendrixInstanceConfig config;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    QuendrixInstanceConfig& config = harness->config;
    const std::string text(reinterpret_cast<const char*>(data), size);
    config.settings.setText(RuntimeSettings::kPendingStreamKey, "");
    const bool taken = activateTypedKey(text, &config);
    if (taken != isKeyText(text)) std::abort();
    if (taken) {
        if (config.settings.pendingStreamKey() != text) std::abort();
        StreamProtector protector(&config);
        if (!protector.ready()) std::abort();
    } else if (!config.settings.pendingStreamKey().empty()) {
        std::abort();
    }
    return 0;
}
