/*
 * Opens protected datagrams under two keys and moves the stream from the old key to the new one.
 * StreamProtector turns the key texts of the settings into bytes, and applyKeys passes them to the
 * two AES objects of StreamDecryptor. With protection on, decrypt first looks for changed texts,
 * then tries the active key in place and the pending key on a copy. A success with the pending key
 * leads to its adoption, at once or by the caller; a success with the active key feeds the watch
 * that warns about an unused new key.
 */
#include "net/stream_protection.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "runtime/instance_config.h"

namespace {

// Entry i is the CRC of the single byte i, built from eight shifts that XOR in 0x07 whenever a set
// bit falls out. For i = 1, seven shifts give 0x80 and the eighth gives 0x07.
constexpr std::array<std::uint8_t, 256> makeCrcTable() {
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        std::uint8_t c = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
        table[i] = c;
    }
    return table;
}
constexpr std::array<std::uint8_t, 256> kCrcTable = makeCrcTable();

void reportUndecodableKey(QuendrixInstanceConfig* config) {
    postStatusMessage(config->statusMessages, kStatusFault, "Failed to decode stream protection key, incorrect length");
    config->logger.critical("Failed to decode stream protection key, incorrect length");
}

}  // namespace

// ---------------------------------------------------------------------------
// StreamProtector

StreamProtector::StreamProtector(QuendrixInstanceConfig* config) : config_(config) {
    ensureSodium(config);
    randombytes_buf(activeKey_, kKeyBytes);
    randombytes_buf(pendingKey_, kKeyBytes);
    loadKeys();
}

StreamProtector::~StreamProtector() {
    sodium_memzero(activeKey_, kKeyBytes);
    sodium_memzero(pendingKey_, kKeyBytes);
}

void StreamProtector::ensureSodium(QuendrixInstanceConfig* config) {
    if (sodium_init() >= 0) return;
    config->logger.critical("Failed to initialize sodium - cannot proceed!");
    config->logger.shutdown();  // lets the line reach the sinks before the process goes
    std::exit(1);
}

std::uint8_t StreamProtector::crc8(const std::uint8_t* data, std::size_t length) {
    std::uint8_t crc = 0x00;
    for (std::size_t i = 0; i < length; ++i) crc = kCrcTable[crc ^ data[i]];
    return crc;
}

bool StreamProtector::parseKeyText(const std::string& text, std::uint8_t (&key)[kKeyBytes]) {
    if (text.size() != 2 * kKeyBytes) return false;
    std::size_t decoded = 0;
    // With no characters to ignore, a separator such as a colon stops the parse early, so the
    // decoded count is checked as well as the result.
    const int result = sodium_hex2bin(key, kKeyBytes, text.data(), text.size(), nullptr, &decoded, nullptr);
    return result == 0 && decoded == kKeyBytes;
}

// Decodes into a local buffer first, because the parse may write some bytes before it meets a bad
// digit; output changes only when the whole text is good.
bool StreamProtector::decodeKey(std::uint8_t* output, std::size_t expected, const std::string& text) {
    std::uint8_t key[kKeyBytes];
    const bool good = expected == kKeyBytes && parseKeyText(text, key);
    if (good) std::memcpy(output, key, kKeyBytes);
    sodium_memzero(key, sizeof key);
    if (!good) reportUndecodableKey(config_);
    return good;
}

bool StreamProtector::isValidKey(const std::string& text, QuendrixInstanceConfig* config) {
    if (text.empty()) return false;
    std::uint8_t key[kKeyBytes];
    const bool good = parseKeyText(text, key);
    sodium_memzero(key, sizeof key);
    if (!good) reportUndecodableKey(config);
    return good;
}

bool StreamProtector::loadKeys() {
    ready_ = false;
    pendingFromText_ = false;
    std::string active = config_->settings.activeStreamKey();
    std::string pending = config_->settings.pendingStreamKey();
    if (!active.empty() && decodeKey(activeKey_, kKeyBytes, active)) {
        activeFromText_ = true;
        ready_ = true;
    }
    if (!pending.empty() && decodeKey(pendingKey_, kKeyBytes, pending)) {
        pendingFromText_ = true;
        ready_ = true;
    }
    // Counts changes of the pending text, not loads, so a reload caused by the active text alone
    // does not restart the grace time in watchNewKey. The comparison has to come before the swap
    // below replaces the old text.
    if (pending != loadedPendingText_) ++pendingTextChanges_;
    loadedActiveText_.swap(active);
    loadedPendingText_.swap(pending);
    applyKeys();
    return ready_;
}

// ---------------------------------------------------------------------------
// StreamDecryptor

StreamDecryptor::StreamDecryptor(QuendrixInstanceConfig* config) : StreamProtector(config) {
    // During the base constructor the virtual call in loadKeys reached the empty base version, so
    // the keys are handed to the ciphers here.
    applyKeys();
}

void StreamDecryptor::applyKeys() {
    activeDecryptor_.SetKey(activeKey_, kKeyBytes);
    pendingDecryptor_.SetKey(pendingKey_, kKeyBytes);
    // Compares bytes, not texts, since the same key may be typed in upper or lower case.
    pendingIsActive_ = activeFromText_ && pendingFromText_ && sodium_memcmp(activeKey_, pendingKey_, kKeyBytes) == 0;
}

void StreamDecryptor::followKeyTexts(std::int64_t nowNs) {
    // After a check at 1.0 s, a call at 1.1 s returns here and one at 1.2 s checks again. A
    // reading earlier than the last check also checks, so a clock that steps back cannot stall the
    // look.
    if (keyTextsChecked_ && nowNs - lastKeyCheckNs_ < kKeyCheckIntervalNs && nowNs >= lastKeyCheckNs_) return;
    keyTextsChecked_ = true;
    lastKeyCheckNs_ = nowNs;
    // Copies of the texts are cheap at this pace, and comparing them is the only
    // way to see a change made on the web or main thread.
    if (config_->settings.activeStreamKey() != loadedActiveText_ ||
        config_->settings.pendingStreamKey() != loadedPendingText_) {
        loadKeys();
    }
}

// Needs a length of at least 2, which decrypt ensures with its minimum of 17. For 40 bytes, 39 /
// 16 * 16 = 32 bytes are decrypted from data[1], the last 7 stay as received, and the check byte
// covers the 38 bytes from data[2]. The buffer is altered even when the check fails.
bool StreamDecryptor::open(CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption& decryptor, std::uint8_t* data,
                           std::uint32_t length) {
    const std::size_t cipherBytes = (length - 1) / 16 * 16;
    if (cipherBytes > 0) decryptor.ProcessData(data + 1, data + 1, cipherBytes);
    return data[1] == crc8(data + 2, length - 2);
}

std::uint32_t StreamDecryptor::decrypt(std::uint8_t* data, std::uint32_t length, std::int64_t nowNs) {
    // Cleared before any early return, so the flag speaks of this datagram only.
    openedWithPending_ = false;
    if (!config_->settings.streamProtected.load()) return length;
    followKeyTexts(nowNs);

    // A key still holding its random start bytes is never tried: by chance one
    // datagram in 256 would pass its check byte.
    const bool tryActive = activeFromText_;
    const bool tryPending = pendingFromText_ && !loadedPendingText_.empty();
    if (!tryActive && !tryPending) {
        // A protected stream never falls back to plain packets: without a key
        // every datagram is dropped, and the user hears of it once.
        if (!noKeyReported_) {
            noKeyReported_ = true;
            postStatusMessage(config_->statusMessages, kStatusFault,
                              "Stream protection is on but no usable stream key is set - packets are dropped");
            config_->logger.error("Stream protection is on but no usable stream key is set - packets are dropped");
        }
        return 0;
    }
    // A usable key rearms the report, so losing all keys later is said again.
    noKeyReported_ = false;

    // scratch_ holds kMaxDatagram bytes, so the length is capped before the copy into it.
    length = std::min<std::uint32_t>(length, kMaxDatagram);
    // Below one whole block nothing is encrypted, so nothing proves the key:
    // no genuine packet is that short, and anyone could send one.
    if (length < kMinProtectedDatagram) return 0;
    // Copied before the active key is tried, because that try decrypts data in place and would
    // leave nothing for the pending key.
    if (tryPending) std::memcpy(scratch_, data, length);

    if (tryActive && open(activeDecryptor_, data, length)) {
        // Closes the gap left by the check byte while byte 0 stays: of 40 bytes, 38 move down by
        // one and 39 are returned. The ranges overlap, hence memmove.
        std::memmove(data + 1, data + 2, length - 2);
        watchNewKey(nowNs);
        return length - 1;
    }
    if (!tryPending || !open(pendingDecryptor_, scratch_, length)) return 0;

    std::memmove(scratch_ + 1, scratch_ + 2, length - 2);
    // When deferred, the keys stay as they are, and later datagrams take this same path until the
    // caller runs adoptPendingKey.
    if (adoptionDeferred_) {
        openedWithPending_ = true;
    } else {
        adoptPendingKey();
    }
    std::memcpy(data, scratch_, length - 1);
    return length - 1;
}

void StreamDecryptor::adoptPendingKey() {
    if (config_->settings.pendingStreamKey().empty()) return;
    config_->settings.moveText(RuntimeSettings::kPendingStreamKey, RuntimeSettings::kActiveStreamKey);
    // Reloads at once, not at the next paced check, so the next datagram already finds the new key
    // as the active one.
    loadKeys();
    endNewKeyWatch("Key change: the new stream key opens the stream now");
}

// The new key is saved as the stream key, so a start loads it alone: while
// the previous key still opens every packet, the operator has to hear that
// the encoder was not given the new one (or the wrong key was typed).
void StreamDecryptor::watchNewKey(std::int64_t nowNs) {
    if (loadedPendingText_.empty() || !pendingFromText_) {
        newKeyTimed_ = false;
        return;
    }
    if (pendingIsActive_) {
        endNewKeyWatch("Key change: the stream key is the one the stream plays under again");
        return;
    }
    if (!newKeyTimed_ || timedPendingChange_ != pendingTextChanges_) {
        // A key changed again has its own grace.
        newKeyTimed_ = true;
        timedPendingChange_ = pendingTextChanges_;
        newKeyTimedSinceNs_ = nowNs;
        newKeyReported_ = false;
        return;
    }
    // Runs only when the active key opens a datagram, so a silent stream brings no warning. A new
    // key first timed at 10 s is warned about from 13 s on, and again from 73 s if the first
    // warning went out at 13 s.
    if (nowNs - newKeyTimedSinceNs_ < kUnusedKeyGraceNs) return;
    if (newKeyReported_ && nowNs - newKeyReportedAtNs_ < kUnusedKeyRepeatNs && nowNs >= newKeyReportedAtNs_) return;
    newKeyReported_ = true;
    newKeyReportedAtNs_ = nowNs;
    postKeyedStatusMessage(config_->statusMessages, kStatusWarning, kKeyStreamKeyChange, kKeyStreamKeyChange,
                           "Key change: the new stream key has opened no packet yet; the stream plays under the "
                           "previous one, and a restart would drop it - give the encoder the new key, or activate "
                           "the previous one again under Security");
    config_->logger.warning(
        "Key change: the new stream key has opened no packet yet; the stream plays under the previous one, and a "
        "restart would drop it - give the encoder the new key, or activate the previous one again under Security");
}

void StreamDecryptor::endNewKeyWatch(const char* notice) {
    // Remembered before the reset below, since the notice goes out only to answer a warning; a key
    // change within the grace time ends without a message from here.
    const bool reported = newKeyReported_;
    newKeyTimed_ = false;
    newKeyReported_ = false;
    if (!reported) return;
    postKeyedStatusMessage(config_->statusMessages, kStatusNotice, kKeyStreamKeyChange, kKeyStreamKeyChange, "{}",
                           notice);
    config_->logger.log(QuendrixLogger::kInfo, "{}", notice);
}
