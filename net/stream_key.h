#pragma once
// Setting the stream key: from a password, or typed as 32 hexadecimal digits.
// Either way the new key becomes the pending key of the running decoder, so
// that it follows the sender when the sender switches over, and the caller
// stores it as the saved stream key setting.
//
// A password gives the same key on every machine: Argon2i with a salt built
// into the program, so that sender and decoders agree without exchanging more
// than the password. A random typed key is the stronger choice.

#include <cstdint>
#include <string>
#include <string_view>

class QuendrixInstanceConfig;

namespace streamkey {

inline constexpr std::uint8_t kSalt[16] = {0x5c, 0x19, 0xa0, 0xe4, 0x7b, 0x3d, 0x88, 0x62,
                                           0xf1, 0xc0, 0x5a, 0x9e, 0x3b, 0x6d, 0x27, 0x04};
inline constexpr unsigned long long kOpsLimit = 4;
inline constexpr std::size_t kMemLimit = 33'554'432;

// The key text (32 lower-case hexadecimal digits) a password gives; false
// when libsodium refuses the derivation (out of memory).
bool deriveKeyText(std::string_view password, std::string& keyText);

}  // namespace streamkey

// Derives a key from the password, tells the user its text (so it can be set
// on the sender), and installs it as the pending key; returns the key text, or
// empty text, with a status message and a log line, when no key could be made.
std::string deriveStreamKey(std::string_view password, QuendrixInstanceConfig* config);

// Installs a typed key text as the pending key when it is exactly 32
// hexadecimal digits (either case; stored as typed). An empty text is refused
// quietly, any other bad text with the key-decoding report.
bool activateTypedKey(const std::string& text, QuendrixInstanceConfig* config);
