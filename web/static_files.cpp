/*
 * Answers paths with files from three sources: the embedded client, the embedded classic files and
 * a folder on disk. The static route turns the path into a name, finds a content type by its
 * ending, and only then looks on disk or among the embedded files. A disk name has to pass
 * resolveInsideFolder first, since sendDiskFile opens whatever path it is given. Classic files
 * follow a separate rule based on the last letter.
 */
#include "web/static_files.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "web/embedded_files.h"
#include "web/reply_writer.h"

namespace web {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kContentTypes{{
    {".html", "text/html; charset=UTF-8"},
    {".js", "application/javascript; charset=UTF-8"},
    {".less", "text/css; charset=UTF-8"},
    {".css", "text/css"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".json", "application/json"},
    {".woff", "application/font-woff"},
    {".ttf", "application/octet-stream"},
    {".eot", "application/vnd.ms-fontobject"},
    {".map", "application/x-navimap"},
    {".woff2", "application/font-woff2"},
}};

constexpr std::string_view kIndexName = "index.html";
constexpr std::string_view kHtmlPrefix = "/html/";
constexpr std::string_view kModernPrefix = "/modern/";

// The classic files' header goes by the last letter alone; the icon, which the
// letter table leaves without any header, gets its own type.
std::optional<std::string_view> classicContentType(std::string_view name) {
    if (name.ends_with(".ico")) return "image/x-icon";
    // back() needs a name of at least one character; serveClassicFile ensures that by its length
    // test.
    switch (name.back()) {
        case 'g': return "image/png";
        case 'f': return "image/gif";
        case 's': return "application/javascript; charset=UTF-8";
        case 'l': return "text/html; charset=UTF-8";
        default: return std::nullopt;
    }
}

void sendDiskFile(ReplyWriter& writer, const std::filesystem::path& file, std::string_view contentType) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> handle(std::fopen(file.c_str(), "rb"), std::fclose);
    std::error_code error;
    // Opening a directory for reading can succeed on Linux, so the file kind is tested as well.
    // Both tests come before the header, because the 404 answer carries its own status line.
    if (!handle || !std::filesystem::is_regular_file(file, error)) {
        writer.sendText(kMissingDiskFileAnswer);
        return;
    }
    writer.sendOkHeader(contentType, CacheForm::Static);
    char block[1024];
    for (;;) {
        const std::size_t n = std::fread(block, 1, sizeof block, handle.get());
        // A read error ends the body just as the end of the file does; the header is already out
        // by then.
        if (n == 0) break;
        writer.sendBytes(block, n);
    }
}

}  // namespace

std::optional<std::string_view> contentTypeOf(std::string_view name) {
    for (const auto& [ending, type] : kContentTypes) {
        // The whole ending with its dot must match, so the order of the table does not matter:
        // "a.json" does not end in ".js". A bare ".html" has nothing before the dot and gets no
        // type.
        if (name.size() > ending.size() && name.ends_with(ending)) return type;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> resolveInsideFolder(const std::filesystem::path& folder, std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Compares whole components: "a/../b" is refused at its second one, while "a..b" passes.
    // Without a further slash, find gives npos and min turns it into the end of the name.
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    std::error_code error;
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, error);
    if (error) return std::nullopt;
    // Follows links in the part that exists and tolerates a missing rest, so an absent file still
    // yields a path here and gets its 404 when it is opened.
    const std::filesystem::path file = std::filesystem::weakly_canonical(base / std::string(name), error);
    if (error) return std::nullopt;
    // Below the base after links are followed: the base's components are a prefix of the file's.
    auto b = base.begin();
    auto f = file.begin();
    // Comparing components rather than characters keeps "/srv/html2/x" from passing as below
    // "/srv/html".
    for (; b != base.end(); ++b, ++f) {
        if (f == file.end() || *b != *f) return std::nullopt;
    }
    return file;
}

void serveStatic(ReplyWriter& writer, std::string_view path, const std::filesystem::path& htmlFolder,
                 bool canAppendIndex) {
    const bool disk = path.starts_with(kHtmlPrefix);
    // "/html/a.css", "/modern/a.css" and "/a.css" all become "a.css"; only the first is looked up
    // on disk. The last case needs a path of at least one character, which the route's test for
    // "/" ensures.
    std::string name(disk                             ? path.substr(kHtmlPrefix.size())
                     : path.starts_with(kModernPrefix) ? path.substr(kModernPrefix.size())
                                                       : path.substr(1));
    if ((name.empty() || name.back() == '/') && canAppendIndex) name += kIndexName;

    std::optional<std::string_view> type = contentTypeOf(name);
    if (!type) {
        // A dot anywhere in the name counts, so "/v1.2/stream" is refused, while "/stream" goes on
        // to the index page.
        if (disk || name.find('.') != std::string::npos) {
            writer.sendText(kRefusedFileAnswer);
            return;
        }
        // The client's own page addresses ("/stream", "/modern/gps") load the client.
        name = kIndexName;
        type = contentTypeOf(name);
    }

    if (disk) {
        const auto file = resolveInsideFolder(htmlFolder, name);
        if (!file) {
            writer.sendText(kRefusedFileAnswer);
            return;
        }
        sendDiskFile(writer, *file, *type);
        return;
    }

    const EmbeddedFile* file = findFile(appFiles(), name);
    if (file == nullptr) {
        writer.sendText(kMissingAppFileAnswer);
        return;
    }
    writer.sendOkHeader(*type, CacheForm::Static);
    writer.sendBytes(file->bytes.data(), file->bytes.size());
}

void serveClassicFile(ReplyWriter& writer, std::string_view path) {
    static constexpr std::size_t kPrefixLength = 7;  // "/image/" or "/files/"
    // Leaves at least one character for the name behind the prefix.
    if (path.size() <= kPrefixLength) {
        writer.sendErrorPage(404, "NOT FOUND", "Page not found");
        return;
    }
    const std::string_view name = path.substr(kPrefixLength);
    // Header and bytes are decided apart: an unknown name ending in "g" gets a header and no body,
    // and a known name with an unlisted last letter gets its bytes without a header.
    if (const auto type = classicContentType(name)) writer.sendOkHeader(*type, CacheForm::Static);
    if (const EmbeddedFile* file = findFile(classicFiles(), name)) writer.sendBytes(file->bytes.data(), file->bytes.size());
}

}  // namespace web
