#pragma once
// Stream protection: a protected stream carries every datagram encrypted after
// its first byte with AES-128 in ECB mode under a 16-byte stream key, with a
// CRC-8 check byte as the first encrypted byte.
//
// Wire form of a packet P of N bytes (datagram D of n = N + 1 bytes):
//   D[0]                   P[0], in clear (the version byte)
//   D[1 .. 16k]            AES-128-ECB of  crc8(P[1..N-1]) || P[1..]     k = (n - 1) / 16
//   D[1 + 16k .. n - 1]    the last (n - 1) mod 16 bytes of that, in clear
// so a datagram shorter than 17 bytes travels entirely in clear; the decoder
// drops such datagrams, as nothing in them shows the key.
//
// Two keys are held: the active key opens the stream; a newly entered key is
// the pending key, tried only when the active key fails and made active by the
// first datagram it opens, so a sender can switch keys while the stream runs.
// The keys live as texts of 32 hexadecimal digits in the instance's run-time
// settings; the decryptor notices when either text changes and loads it again.
// A new key that opens nothing while the active key goes on opening the stream
// is said within seconds: the saved key is the new one, so the next start
// would drop the stream.
//
// The check byte is only 8 bits and ECB has no chaining: this keeps honest
// senders apart and stray traffic out, it is not authentication.

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <cstddef>
#include <cstdint>
#include <string>

class QuendrixInstanceConfig;

class StreamProtector {
public:
    static constexpr std::size_t kKeyBytes = 16;

    // Starts libsodium (a failure ends the process, see ensureSodium), draws two
    // random keys and loads the configured key texts.
    explicit StreamProtector(QuendrixInstanceConfig* config);
    virtual ~StreamProtector();  // wipes the key bytes
    StreamProtector(const StreamProtector&) = delete;
    StreamProtector& operator=(const StreamProtector&) = delete;

    // Decodes both key texts into the keys; true when at least one decoded.
    bool loadKeys();
    // Decodes `text` into `output`; true only for exactly 32 hexadecimal digits.
    // A failure is reported (status message and critical log line).
    bool decodeKey(std::uint8_t* output, std::size_t expected, const std::string& text);
    virtual void applyKeys() {}

    bool ready() const { return ready_; }

    // CRC-8 with polynomial 0x07, initial value 0, no reflection, no final XOR.
    static std::uint8_t crc8(const std::uint8_t* data, std::size_t length);
    // The 16 bytes of a key text; false unless it is exactly 32 hexadecimal digits.
    static bool parseKeyText(const std::string& text, std::uint8_t (&key)[kKeyBytes]);
    // A key text the user typed: false for an empty text, and for one that does
    // not decode, which is then reported.
    static bool isValidKey(const std::string& text, QuendrixInstanceConfig* config);
    // libsodium must be up before keys are drawn or derived; when it cannot
    // start the process ends (exit code 1) after a critical log line.
    static void ensureSodium(QuendrixInstanceConfig* config);

protected:
    QuendrixInstanceConfig* config_;
    bool ready_ = false;
    std::uint8_t activeKey_[kKeyBytes] = {};
    std::uint8_t pendingKey_[kKeyBytes] = {};
    // Which keys came from their text at the last load: a key still holding its
    // random start bytes is never tried.
    bool activeFromText_ = false;
    bool pendingFromText_ = false;
    // The texts as the last load saw them, and how often the pending one had
    // changed at a load.
    std::string loadedActiveText_;
    std::string loadedPendingText_;
    std::uint64_t pendingTextChanges_ = 0;
};

class StreamDecryptor final : public StreamProtector {
public:
    static constexpr std::size_t kMaxDatagram = 4096;
    // The shortest datagram with an encrypted block: byte 0 and 16 bytes.
    static constexpr std::uint32_t kMinProtectedDatagram = 17;
    // How often, at most, the key texts are compared with the loaded ones.
    static constexpr std::int64_t kKeyCheckIntervalNs = 200'000'000;
    // How long the active key may go on opening the stream after a new key
    // came before that is said, and how often it is said again while it lasts.
    static constexpr std::int64_t kUnusedKeyGraceNs = 3'000'000'000;
    static constexpr std::int64_t kUnusedKeyRepeatNs = 60'000'000'000;

    explicit StreamDecryptor(QuendrixInstanceConfig* config);

    void applyKeys() override;

    // Unwraps a datagram in place and returns its new length: the length as it
    // is when protection is off, the packet's length when the check byte
    // matches, and 0 when the datagram cannot be opened, which includes every
    // datagram shorter than kMinProtectedDatagram and every datagram while no
    // key is usable. `nowNs` is a steady clock reading that paces the look for
    // changed key texts.
    std::uint32_t decrypt(std::uint8_t* data, std::uint32_t length, std::int64_t nowNs);

    // Makes the pending key text the active one and loads the keys again.
    void adoptPendingKey();

    // With deferred adoption, a datagram that only the pending key opens does
    // not adopt it: about one stray datagram in 256 passes a check byte, and
    // a stray one must not retire the key the stream still uses. The caller
    // adopts once the packet has passed its own checks.
    void setAdoptionDeferred(bool deferred) { adoptionDeferred_ = deferred; }
    // True when the last datagram opened only with the pending key (deferred).
    bool openedWithPendingKey() const { return openedWithPending_; }
    // True when the last datagram was refused because no key is usable (said
    // once on its own), not because the keys failed to open it.
    bool lackedKey() const { return noKeyReported_; }

private:
    // Loads the keys again when either text differs from the loaded one.
    void followKeyTexts(std::int64_t nowNs);
    // The active key opened a datagram at `nowNs`: times a new key beside it
    // and says when it has opened nothing for kUnusedKeyGraceNs.
    void watchNewKey(std::int64_t nowNs);
    // The watch ends (the new key was adopted, or is the active one): a
    // warning given is answered with `notice`.
    void endNewKeyWatch(const char* notice);
    bool open(CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption& decryptor, std::uint8_t* data, std::uint32_t length);

    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption activeDecryptor_;
    CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption pendingDecryptor_;
    std::uint8_t scratch_[kMaxDatagram] = {};
    bool keyTextsChecked_ = false;
    std::int64_t lastKeyCheckNs_ = 0;
    bool noKeyReported_ = false;
    bool adoptionDeferred_ = false;
    bool openedWithPending_ = false;
    // The new key's watch: which pending text it times, since when the active
    // key has opened datagrams beside it, and when the warning went out last.
    bool pendingIsActive_ = false;  // the pending key's bytes are the active key's
    bool newKeyTimed_ = false;
    std::uint64_t timedPendingChange_ = 0;
    std::int64_t newKeyTimedSinceNs_ = 0;
    bool newKeyReported_ = false;
    std::int64_t newKeyReportedAtNs_ = 0;
};
