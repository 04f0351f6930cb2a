#pragma once
// The help texts of the decoder's parameters, keyed by parameter id. objects.js
// attaches a parameter's help to its widget; nothing else reads the table.
//
// A parameter has a help when its id is below kIdLimit, its slot is published
// and the slot's text is not empty. The table is filled once, by its
// constructor, and read-only afterwards, so any thread may read it unlocked.

#include <array>
#include <cstdint>

namespace web {

class HelpTextTable {
public:
    static constexpr std::int32_t kIdLimit = 12000;

    HelpTextTable();

    // The help of `id`, or null when it has none (every id outside the table
    // included, -1 of the line breaks too).
    const char* helpFor(std::int32_t id) const;

private:
    void set(std::int32_t id, bool published, const char* text);

    std::array<const char*, kIdLimit> texts_;
    std::array<std::uint8_t, kIdLimit> published_;
};

}  // namespace web
