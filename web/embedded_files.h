#pragma once
// The web files built into the program: the modern browser client (served
// under "/" and "/modern/") and the classic interface's pictures, scripts and
// pages (served under "/image/" and "/files/"). The build embeds every file
// below web/files/app and web/files/classic as read-only data; a file added
// there is served by its path below that folder, with no list to edit.

#include <cstdint>
#include <span>
#include <string_view>

namespace web {

struct EmbeddedFile {
    std::string_view name;  // path below its folder, "/"-separated, e.g. "css/styles.css"
    std::span<const std::uint8_t> bytes;
};

// Sorted by name; constant, so any thread reads them at any time.
std::span<const EmbeddedFile> appFiles();
std::span<const EmbeddedFile> classicFiles();

// The file of exactly that name (case-sensitive, whole name), or null.
const EmbeddedFile* findFile(std::span<const EmbeddedFile> table, std::string_view name);

}  // namespace web
