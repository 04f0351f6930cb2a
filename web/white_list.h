#pragma once
// The IPv4 white list of the web interface: the `WebWhite` setting's text, one
// line of entries separated by spaces, commas or semicolons, parsed into at
// most 256 address/prefix pairs. 127.0.0.1 is always the first entry, so the
// local machine is never locked out. The notation is forgiving by design
// (the "Access denied" page explains it): "172.22.16.0/24", "172.22.16/24" and
// "172.22.16.*" say the same; an entry the parser cannot use is skipped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace web {

struct WhiteListEntry {
    std::uint32_t address = 0;  // host order: the first dotted octet is the top byte
    std::int32_t prefix = 32;   // 1..32 compare that many top bits; any other value admits everyone

    bool operator==(const WhiteListEntry&) const = default;
};

class WhiteList {
public:
    static constexpr std::size_t kMaxEntries = 256;
    static constexpr std::size_t kTextLength = 1024;  // characters of the setting that are read
    static constexpr std::uint32_t kLoopback = 0x7F000001u;

    WhiteList() { parse({}); }
    explicit WhiteList(std::string_view text) { parse(text); }

    // Rebuilds the table from the first 1,024 characters of `text`.
    void parse(std::string_view text);
    // The text the table was built from (cut as parsed).
    const std::string& text() const { return text_; }

    bool admits(std::uint32_t address) const;
    // Some entry admits every address ("/0", "*.*.*.*", a prefix above 32 ...).
    bool admitsEveryone() const;

    std::span<const WhiteListEntry> entries() const { return {entries_.data(), count_}; }

private:
    std::string text_;
    std::array<WhiteListEntry, kMaxEntries> entries_{};
    std::size_t count_ = 0;
};

// The dotted-decimal text of an address in host order.
std::string dottedAddress(std::uint32_t address);

}  // namespace web
