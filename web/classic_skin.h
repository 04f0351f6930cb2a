#pragma once
// The skin of the classic settings page: its style block and its widget
// script. Both are written into the page's head; a new skin replaces them.
//
// The geometry that varies lives in ClassicSkin: one settings column (and so
// one widget box) is `columnWidth` pixels wide, a box `boxHeight` high and
// `boxMargin` narrower than its column. The style block sizes every column
// and box from these; the script sizes each box it draws from them too.

#include <cstdint>
#include <string>

namespace web {

struct ClassicSkin {
    // Below 1 (no frame width known, or a frame too narrow): the style block uses this.
    static constexpr std::int32_t kDefaultColumnWidth = 224;

    std::int32_t columnWidth = 0;
    std::int32_t boxHeight = 0;
    std::int32_t boxMargin = 0;

    // The comment banner and the style element (69 rules). Sets a column
    // width below 1 to the default, the box height to 80 and the margin to 2
    // first.
    void writeStyle(std::string& out);

    // The widget generation script, the behaviour script and the includes:
    // jQuery, main.js, korvan.js and "../objects.js?<sessionId>". The two sums
    // are the page's layout sums in column units and pixels.
    void writeScript(std::string& out, std::int32_t widthPercent, std::int32_t widthPixels,
                     std::int32_t sessionId) const;
};

}  // namespace web
