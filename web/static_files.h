#pragma once
// The routes that answer with files: the embedded browser client ("/",
// "/modern/"), the classic interface's embedded files ("/image/", "/files/")
// and the "/html/" folder on disk beside the program. A file's content type
// comes from its name's ending.

#include <filesystem>
#include <optional>
#include <string_view>

namespace web {

class ReplyWriter;

inline constexpr std::string_view kRefusedFileAnswer =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!";
inline constexpr std::string_view kMissingDiskFileAnswer =
    "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Requested file not found inside Korvan Quendrix Decoder subdirectory!";
inline constexpr std::string_view kMissingAppFileAnswer =
    "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Requested file not found inside Korvan Quendrix Decoder binary!";

// The content type of a name by its lower-case ending (at least one character
// before the dot); nothing when no ending fits.
std::optional<std::string_view> contentTypeOf(std::string_view name);

// "/html/...", "/modern/..." and every other path that begins with "/".
// `canAppendIndex` tells whether "index.html" may be appended to a name that
// ends in "/" (a path that ends far into the request buffer keeps its name).
void serveStatic(ReplyWriter& writer, std::string_view path, const std::filesystem::path& htmlFolder,
                 bool canAppendIndex = true);

// "/image/..." and "/files/...": the header by the name's last letter, then
// the file's bytes (none for an unknown name).
void serveClassicFile(ReplyWriter& writer, std::string_view path);

// The file below `folder` that `name` names, or nothing when the name could
// reach outside it ("..", an absolute name, a backslash, a NUL, or a link
// that leads elsewhere).
std::optional<std::filesystem::path> resolveInsideFolder(const std::filesystem::path& folder, std::string_view name);

}  // namespace web
