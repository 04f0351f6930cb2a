/*
 * Turns a password into a 16-byte key with libsodium's Argon2i and writes it as 32 hexadecimal
 * digits. The same derivation serves two callers: one only hands the text back, the other also
 * shows it to the user and stores it as the pending key text. A typed key skips the derivation and
 * is only checked before it is stored.
 */
#include "net/stream_key.h"

#include <sodium.h>

#include "runtime/instance_config.h"
#include "net/stream_protection.h"

namespace {

enum class Derivation { kDone, kHashFailed, kHexFailed };

// The buffer takes two digits for each of the 16 key bytes plus the terminating zero, hence 33.
// Its content counts only after kDone; after kHashFailed nothing has been written to it.
Derivation derive(std::string_view password, char (&hex)[33]) {
    std::uint8_t key[16];
    if (crypto_pwhash(key, sizeof key, password.data(), password.size(), streamkey::kSalt, streamkey::kOpsLimit,
                      streamkey::kMemLimit, crypto_pwhash_ALG_ARGON2I13) != 0) {
        return Derivation::kHashFailed;
    }
    const bool converted = sodium_bin2hex(hex, sizeof hex, key, sizeof key) != nullptr;
    // Wiped before the result is looked at, so the raw key leaves the stack on both outcomes; a
    // plain memset of a dying buffer could be optimised away.
    sodium_memzero(key, sizeof key);
    return converted ? Derivation::kDone : Derivation::kHexFailed;
}

}  // namespace

namespace streamkey {

bool deriveKeyText(std::string_view password, std::string& keyText) {
    // sodium_init returns 1 when the library is already up, so only a negative value is a failure.
    // Here it goes back to the caller, while installDerivedKey ends the process through
    // ensureSodium.
    if (sodium_init() < 0) return false;
    char hex[33];
    if (derive(password, hex) != Derivation::kDone) return false;
    keyText.assign(hex, 32);
    sodium_memzero(hex, sizeof hex);
    return true;
}

}  // namespace streamkey

namespace {

bool installDerivedKey(std::string_view password, QuendrixInstanceConfig* config, std::string* keyOut) {
    StreamProtector::ensureSodium(config);
    char hex[33];
    switch (derive(password, hex)) {
    case Derivation::kHashFailed:
        postStatusMessage(config->statusMessages, kStatusError, "Failed to derive key from password");
        config->logger.error("Failed to derive key from password");
        return false;
    case Derivation::kHexFailed:
        postStatusMessage(config->statusMessages, kStatusError, "Failed to convert new key to hexadecimal format");
        config->logger.error("Failed to convert new key to hexadecimal format");
        return false;
    case Derivation::kDone:
        break;
    }
    const std::string_view keyText(hex, 32);
    // The operator needs the key for the sender: it goes to the message list,
    // for the pages that may read the key, never into a log line.
    postSecretStatusMessage(config->statusMessages, kStatusNotice, keyText,
                            "New authentication key: {}\nSet this key on your server and all your clients so that "
                            "they can authenticate the stream.",
                            keyText);
    config->settings.setText(RuntimeSettings::kPendingStreamKey, keyText);
    // Read back from here, not from the settings: the packet thread may adopt
    // the pending key at any moment.
    if (keyOut != nullptr) keyOut->assign(keyText);
    // keyText is a view into hex, so the wipe has to follow its last use.
    sodium_memzero(hex, sizeof hex);
    return true;
}

}  // namespace

std::string deriveStreamKey(std::string_view password, QuendrixInstanceConfig* config) {
    std::string key;
    // The result can be ignored: on failure key is not touched, and the empty text tells the
    // caller.
    installDerivedKey(password, config, &key);
    return key;
}

bool activateTypedKey(const std::string& text, QuendrixInstanceConfig* config) {
    // The check comes before the store, so a refused text leaves an earlier pending key in place.
    if (!StreamProtector::isValidKey(text, config)) return false;
    config->settings.setText(RuntimeSettings::kPendingStreamKey, text);
    return true;
}
