/*
 * Scans a table for an exact name and returns a pointer into it.
 */
#include "web/embedded_files.h"

namespace web {

const EmbeddedFile* findFile(std::span<const EmbeddedFile> table, std::string_view name) {
    for (const EmbeddedFile& file : table) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

}  // namespace web
