#pragma once
// The words of an update reply: 16-bit little-endian, written straight into
// the worker's reply buffer behind the frame reserve. A 32-bit number takes
// two words, low half first; a text takes one word per two bytes, the earlier
// byte in the high half, both unsigned, and a zero low half after an odd last
// byte.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace web {

class UpdateWords {
public:
    // Word index of the first reply word: the 36 bytes in front hold a frame header.
    static constexpr std::size_t kFirstWord = 18;

    explicit UpdateWords(std::uint8_t* buffer, std::size_t capacityWords)
        : buffer_(buffer), capacity_(capacityWords) {}

    void reset() { position_ = kFirstWord; }
    std::size_t position() const { return position_; }
    // Words written since the last reset.
    std::size_t count() const { return position_ - kFirstWord; }
    std::uint8_t* data() { return buffer_ + 2 * kFirstWord; }
    std::size_t room() const { return capacity_ - position_; }

    // The low 16 bits of `value`.
    void word(std::int64_t value) {
        if (position_ >= capacity_) return;
        const auto bits = static_cast<std::uint16_t>(value);
        buffer_[2 * position_] = static_cast<std::uint8_t>(bits);
        buffer_[2 * position_ + 1] = static_cast<std::uint8_t>(bits >> 8);
        ++position_;
    }
    void number32(std::int32_t value) {
        const auto bits = static_cast<std::uint32_t>(value);
        word(bits & 0xFFFF);
        word(bits >> 16);
    }
    void text(std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            const auto high = static_cast<std::uint8_t>(bytes[i]);
            const auto low = i + 1 < bytes.size() ? static_cast<std::uint8_t>(bytes[i + 1]) : std::uint8_t{0};
            word(static_cast<std::int64_t>(high) << 8 | low);
        }
    }

    static constexpr std::size_t textWords(std::size_t bytes) { return (bytes + 1) / 2; }

private:
    std::uint8_t* buffer_;
    std::size_t capacity_;
    std::size_t position_ = kFirstWord;
};

}  // namespace web
