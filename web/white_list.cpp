/*
 * Turns the setting's text into address/prefix pairs in one pass over its characters, then checks
 * addresses against them one by one. Parsing puts the loopback entry in slot 0 and collects
 * octets, stars and a prefix until a separator or the end of the text closes the entry. The checks
 * read just the first `count_` slots, so what a longer earlier list left behind them has no
 * effect.
 */
#include "web/white_list.h"

#include <fmt/format.h>

namespace web {

namespace {

bool matches(const WhiteListEntry& entry, std::uint32_t address) {
    if (entry.prefix == 32) return address == entry.address;
    // A prefix of 0 must not reach the shift, since shifting a 32-bit value by 32 is undefined; it
    // falls through and admits any address.
    if (entry.prefix >= 1 && entry.prefix <= 31) {
        const int shift = 32 - entry.prefix;
        return (address >> shift) == (entry.address >> shift);
    }
    return true;
}

}  // namespace

void WhiteList::parse(std::string_view text) {
    text_.assign(text.substr(0, kTextLength));
    // A NUL ends the text, as it ends the setting's C string.
    if (const auto nul = text_.find('\0'); nul != std::string::npos) text_.resize(nul);

    entries_[0] = {kLoopback, 32};
    count_ = 1;

    // Numbers wrap like the 32-bit fields of the notation's first parser did:
    // "10.0.0.300" carries into the third octet, an overlong prefix wraps.
    int position = -1;  // -1: no entry begun; 0..3: octet; 4: prefix
    std::array<std::uint32_t, 5> numbers{};
    std::array<bool, 5> wildcard{};
    bool invalid = false;
    bool content = false;
    const auto begin = [&] {
        numbers = {};
        wildcard = {};
        position = 0;
    };
    const auto end = [&] {
        if (position >= 0 || content) {
            std::uint32_t prefix = numbers[4];
            if (position < 4) {
                prefix = 32;
                if (position == 3) {
                    // Each trailing star on a zero octet takes 8 bits off: "10.0.*.*" gives 32 - 8
                    // - 8 = 16, stopping at the second octet, which has no star.
                    for (int octet = 3; octet >= 0 && numbers[octet] == 0 && wildcard[octet]; --octet) prefix -= 8;
                }
            }
            if (content && !invalid && count_ < kMaxEntries) {
                const std::uint32_t address = (numbers[0] << 24) + (numbers[1] << 16) + (numbers[2] << 8) + numbers[3];
                entries_[count_++] = {address, static_cast<std::int32_t>(prefix)};
            }
        }
        position = -1;
        invalid = false;
        content = false;
    };

    for (const char c : text_) {
        if (c >= '0' && c <= '9') {
            if (invalid) continue;
            if (position < 0) begin();
            numbers[position] = numbers[position] * 10u + static_cast<std::uint32_t>(c - '0');
            content = true;
        } else if (c == '/') {
            if (!content) {
                if (position < 0) begin();
                content = true;
            }
            position = 4;
        } else if (c == '*') {
            if (position < 0) begin();
            wildcard[position] = true;
            content = true;
        } else if (c == '.') {
            if (position < 0) {
                begin();
            } else if (position < 4) {
                ++position;
                if (position >= 4) invalid = true;
            } else {
                invalid = true;
            }
        } else if (c == ' ' || c == ',' || c == ';') {
            end();
        }
        // Anything else, tabs and line breaks included, is ignored and ends nothing.
    }
    end();
}

bool WhiteList::admits(std::uint32_t address) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (matches(entries_[i], address)) return true;
    }
    return false;
}

bool WhiteList::admitsEveryone() const {
    for (std::size_t i = 0; i < count_; ++i) {
        // Must stay in step with the prefixes that `matches` compares.
        if (entries_[i].prefix < 1 || entries_[i].prefix > 32) return true;
    }
    return false;
}

std::string dottedAddress(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

}  // namespace web
