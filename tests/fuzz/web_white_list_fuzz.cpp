// Random text as the web interface's white list, as the setting or a browser
// gives it: the forgiving notation's parser and the address match. Whatever
// the text, the local machine stays admitted, the table keeps its bounds, and
// the text the table keeps gives the same table again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/white_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const web::WhiteList list(text);
    if (list.entries().empty() || list.entries().size() > web::WhiteList::kMaxEntries ||
        list.text().size() > web::WhiteList::kTextLength || !list.admits(web::WhiteList::kLoopback)) {
        std::abort();
    }
    const web::WhiteList again(list.text());
    if (again.text() != list.text() || again.entries().size() != list.entries().size()) std::abort();
    for (std::size_t i = 0; i < list.entries().size(); ++i) {
        const web::WhiteListEntry& entry = list.entries()[i];
        if (!(again.entries()[i] == entry) || !list.admits(entry.address)) std::abort();
        // Each entry written out as an address and its prefix reads back as itself.
        const std::string single = web::dottedAddress(entry.address) + "/" + std::to_string(entry.prefix);
        if (entry.prefix >= 1 && entry.prefix <= 32 && !web::WhiteList(single).admits(entry.address)) std::abort();
    }
    (void)list.admitsEveryone();
    return 0;
}
