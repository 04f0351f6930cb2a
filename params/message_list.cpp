#include "params/message_list.h"

#include <algorithm>
#include <cstring>

namespace {

ParamHeader listHeader(const ParamHeader& header) {
    ParamHeader fixed;
    fixed.owner = header.owner;
    fixed.texts = header.texts;
    fixed.id = PKorvanKoekError::kId;
    fixed.names = makeNameList("");
    fixed.section = makeTextRecord("");
    fixed.key = makeTextRecord("");
    return fixed;
}

std::uint8_t* putBigEndian16(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    out[1] = static_cast<std::uint8_t>(value & 0xFF);
    return out + 2;
}

}  // namespace

PKorvanKoekError::PKorvanKoekError(const ParamHeader& header)
    : Param(listHeader(header), kTypeMessageList),
      replies_(new std::uint8_t[kReplyBytes * static_cast<std::size_t>(kClientColumns)]()) {}

std::string_view PKorvanKoekError::clip(std::string_view text) {
    const std::size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    return text.substr(0, std::min(text.size(), kTextBytes));
}

bool PKorvanKoekError::sameText(int slot, std::string_view text) const {
    const auto& stored = texts_[static_cast<std::size_t>(slot)];
    const std::size_t length = ::strnlen(stored.data(), kTextBytes);
    return length == text.size() && std::memcmp(stored.data(), text.data(), length) == 0;
}

void PKorvanKoekError::storeText(int slot, std::string_view text) {
    auto& stored = texts_[static_cast<std::size_t>(slot)];
    stored.fill('\0');
    std::memcpy(stored.data(), text.data(), text.size());
}

void PKorvanKoekError::addLocked(std::string_view text, std::int32_t key) {
    text = clip(text);
    if (text.empty()) return;
    for (int i = 0; i < kSlots; ++i) {
        if (!sameText(i, text)) continue;
        ++counts_[static_cast<std::size_t>(i)];
        markChanged();
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        if (counts_[static_cast<std::size_t>(i)] != 0) continue;
        counts_[static_cast<std::size_t>(i)] = 1;
        storeText(i, text);
        keys_[static_cast<std::size_t>(i)] = key;
        markChanged();
        return;
    }
    // Every slot in use: the message is dropped until the user clears some.
}

void PKorvanKoekError::addMessage(const char* text, std::int32_t key) {
    if (text == nullptr) return;
    std::lock_guard lock(mutex_);
    addLocked(std::string_view(text, ::strnlen(text, kTextBytes)), key);
}

void PKorvanKoekError::addMessage(std::int32_t, std::int32_t key, std::string_view text) {
    std::lock_guard lock(mutex_);
    addLocked(text, key);
}

bool PKorvanKoekError::replaceKeyedMessage(std::int32_t lookForKey, std::int32_t key, std::string_view text) {
    text = clip(text);
    std::lock_guard lock(mutex_);
    if (text.empty()) return true;  // an empty text replaces nothing and adds nothing
    for (int i = 0; i < kSlots; ++i) {
        if (keys_[static_cast<std::size_t>(i)] != lookForKey) continue;
        counts_[static_cast<std::size_t>(i)] = 1;
        storeText(i, text);
        keys_[static_cast<std::size_t>(i)] = key;
        markChanged();
        return true;
    }
    return false;
}

void PKorvanKoekError::clearMessages(std::int32_t index) {
    std::lock_guard lock(mutex_);
    if (index == -1) {
        bool any = false;
        for (auto& count : counts_) {
            any = any || count != 0;
            count = 0;
        }
        if (any) markChanged();
        return;
    }
    if (index < 0 || index >= kSlots || counts_[static_cast<std::size_t>(index)] == 0) return;
    counts_[static_cast<std::size_t>(index)] = 0;
    markChanged();
}

const std::uint8_t* PKorvanKoekError::serialise(int column, std::int32_t& length) {
    length = 0;
    if (column < 0 || column >= kClientColumns) return nullptr;
    std::uint8_t* const reply = replies_.get() + static_cast<std::size_t>(column) * kReplyBytes;
    std::uint8_t* out = reply;
    std::lock_guard lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        const std::int32_t count = counts_[static_cast<std::size_t>(i)];
        out = putBigEndian16(out, static_cast<std::uint32_t>(i));
        out = putBigEndian16(out, static_cast<std::uint32_t>(count));
        if (count <= 0) continue;
        const auto& text = texts_[static_cast<std::size_t>(i)];
        const std::size_t even = (::strnlen(text.data(), kTextBytes) + 1) & ~static_cast<std::size_t>(1);
        out = putBigEndian16(out, static_cast<std::uint32_t>(even));
        // An odd length carries the text's terminating zero as its last byte.
        std::memcpy(out, text.data(), even);
        out += even;
    }
    length = static_cast<std::int32_t>(out - reply);
    return reply;
}

void PKorvanKoekError::copyMessages(std::array<Message, kSlots>& out) const {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
        Message& message = out[static_cast<std::size_t>(i)];
        message.key = keys_[static_cast<std::size_t>(i)];
        message.count = counts_[static_cast<std::size_t>(i)];
        std::memcpy(message.text, texts_[static_cast<std::size_t>(i)].data(), kTextBytes);
        message.text[kTextBytes] = '\0';
    }
}
