#pragma once
// PKorvanKoekError: the message list of the web interface, 64 lines of status
// messages, each with the key of the message that filled it and a repeat count.
// A message that arrives again with a text that differs only in its numbers
// (its time, a byte count, a level) counts up and shows its newest text, so a
// repeating fault fills one line; a keyed message rewrites its line in place.
// When every line is in use, the one filed longest ago gives way to a new
// message, so a new fault always shows. Readers get the lines newest first.
// A line that carries a secret (a new stream key) shows it only to readers
// allowed to see secrets; the others read a hint in its place.
//
// Status messages arrive from every thread (through the status-message ring,
// which calls in under its own lock) while the web workers read and clear the
// list, so every operation holds the list's own lock; none blocks for long.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "params/param.h"
#include "runtime/status_messages.h"

class PKorvanKoekError : public Param, public StatusMessageList {
public:
    static constexpr std::int32_t kId = 11086;
    static constexpr int kSlots = 64;
    static constexpr std::size_t kTextBytes = 256;
    static constexpr std::size_t kReplyBytes = 18432;

    struct Message {
        int slot = 0;
        std::int32_t key = 0;
        std::int32_t count = 0;  // 0: a free slot
        char text[kTextBytes + 1] = {};
    };

    // The id is always 11086, whatever the header says.
    explicit PKorvanKoekError(const ParamHeader& header);

    // Files a message: a text equal to a slot's apart from its numbers (first
    // 256 bytes, free slots included) counts that slot up and replaces its
    // text, else the first free slot takes it, else the slot filed longest ago.
    void addMessage(const char* text, std::int32_t key);
    // The status-message ring's side; the type is not kept.
    void addMessage(std::int32_t type, std::int32_t key, std::string_view text) override;
    void addMessageWithSecret(std::int32_t type, std::int32_t key, std::string_view text, SecretSpan secret) override;
    bool replaceKeyedMessage(std::int32_t lookForKey, std::int32_t key, std::string_view text) override;

    // Frees slot `index`, or every slot for -1; other indexes do nothing.
    void clearMessages(std::int32_t index);

    // Writes the list into the column's reply buffer: per slot its index and
    // count as 16-bit big-endian numbers and, for a slot in use, the text length
    // rounded up to even and that many text bytes; the slots in use newest
    // first, then the free ones. Valid until the column's next call; null for a
    // column outside 0 to 30. A reader not allowed to see secrets reads every
    // secret replaced by kWithheldSecret.
    const std::uint8_t* serialise(int column, std::int32_t& length, bool mayReadSecrets = true);

    // A consistent copy of all 64 slots in the order serialise writes them (for the JSON protocol).
    void copyMessages(std::array<Message, kSlots>& out, bool mayReadSecrets = true) const;

    // What a reader not allowed to see secrets reads in a secret's place.
    static constexpr std::string_view kWithheldSecret =
        "(hidden here: open the page by IP address or host name to see it)";

private:
    // The effective text: up to the first zero, at most 256 bytes.
    static std::string_view clip(std::string_view text);
    std::string_view storedText(int slot) const;
    void storeText(int slot, std::string_view text);
    // The slot's text as the reader may read it, zero-padded to 256 bytes and
    // zero-terminated.
    void readText(int slot, bool mayReadSecrets, char (&out)[kTextBytes + 1]) const;
    // Fills a slot with a message and makes it the newest.
    void file(int slot, std::int32_t count, std::string_view text, std::int32_t key, SecretSpan secret);
    void addLocked(std::string_view text, std::int32_t key, SecretSpan secret);
    // The slots in use, newest first, then the free ones in slot order.
    std::array<int, kSlots> readingOrder() const;

    mutable std::mutex mutex_;
    std::array<std::int32_t, kSlots> keys_{};
    std::array<std::array<char, kTextBytes>, kSlots> texts_{};
    std::array<std::int32_t, kSlots> counts_{};
    std::array<SecretSpan, kSlots> secrets_{};  // within the stored text
    std::array<std::uint64_t, kSlots> filed_{};  // when each slot last took a message
    std::uint64_t lastFiled_ = 0;
    std::unique_ptr<std::uint8_t[]> replies_;
};
