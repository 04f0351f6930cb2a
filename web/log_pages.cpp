#include "web/log_pages.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "web/http_server.h"
#include "web/reply_writer.h"
#include "web/routes.h"
#include "web/text_append.h"

namespace web {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "quendrix";
constexpr std::size_t kLineLength = 256;
constexpr int kLinesPerPause = 32;
constexpr std::size_t kSendChunk = 65536;

void appendPercentEncoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
}

// Buffers small pieces so that a long log leaves in large sends; after the
// sink refused a piece, nothing more is given to it.
class Chunked {
public:
    explicit Chunked(const PageSink& sink) : sink_(sink) {}
    ~Chunked() { flush(); }
    std::string& text() { return text_; }
    bool maybeFlush() { return text_.size() >= kSendChunk ? flush() : open_; }
    bool flush() {
        if (open_ && !text_.empty()) open_ = sink_(text_);
        text_.clear();
        return open_;
    }

private:
    const PageSink& sink_;
    std::string text_;
    bool open_ = true;
};

// "NAME?part=K": the file's name and K; any other name stands as it is.
std::pair<std::string_view, std::optional<std::uint64_t>> splitPart(std::string_view name) {
    static constexpr std::string_view kPartQuery = "?part=";
    const std::size_t at = name.rfind(kPartQuery);
    if (at == std::string_view::npos) return {name, std::nullopt};
    const std::string_view digits = name.substr(at + kPartQuery.size());
    if (digits.empty() || digits.size() > 12) return {name, std::nullopt};
    std::uint64_t part = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return {name, std::nullopt};
        part = part * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return {name.substr(0, at), part};
}

void appendPartLink(std::string& out, std::string_view file, std::optional<std::uint64_t> part) {
    out += "<a href=\"";
    appendPercentEncoded(out, file);
    if (part) {
        out += "?part=";
        out += std::to_string(*part);
    }
    out += "\">";
    out += part ? std::to_string(*part) : std::string("newest");
    out += "</a>";
}

bool isPlainName(std::string_view name) {
    return name.starts_with(kPrefix) && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<fs::path> logFilePath(const fs::path& folder, std::string_view name) {
    if (!isPlainName(name) || folder.empty()) return std::nullopt;
    std::error_code error;
    const fs::path base = fs::canonical(folder, error);
    if (error) return std::nullopt;
    const fs::path file = fs::weakly_canonical(base / fs::path(std::string(name)), error);
    // A link inside the folder that leads out of it is refused too.
    if (error || file.parent_path() != base) return std::nullopt;
    return file;
}

LogLineStyle styleOfLogLine(std::string_view line) {
    const auto at = [&](std::size_t position) { return position < line.size() ? line[position] : '\0'; };
    if (at(0) == '-' && at(1) == '-') return {"#000000", true};
    std::string_view colour;
    switch (at(23)) {
        case 'c': colour = "#FF0000"; break;
        case 'd': colour = "#A0A0A0"; break;
        case 'i': colour = "#009F00"; break;
        case 't': colour = "#808080"; break;
        case 'w': colour = "#DF6F00"; break;
        default: colour = "#0000FF"; break;
    }
    std::string_view level;
    if (at(24) == 'c') {
        level = "#FF0000";
    } else if (at(25) == 'w') {
        level = "#DF6F00";
    } else if (at(27) == 'd') {
        level = "#A0A0A0";
    } else if (at(27) == 't') {
        level = "#808080";
    } else if (at(28) == 'i') {
        level = "#009F00";
    }
    if (level.empty()) return {colour, false};
    return {level, at(24) == '-'};
}

void writeLogList(const fs::path& folder, const PageSink& sink) {
    Chunked page(sink);
    page.text() += "Quendrix log files:<BR/>\n<BR/>\n";
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kindError;
        if (it->is_directory(kindError)) continue;
        std::string name = it->path().filename().string();
        if (name.starts_with(kPrefix)) names.push_back(std::move(name));
    }
    // The names carry the time of opening: in descending byte order the newest comes first.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const std::string& name : names) {
        page.text() += "<a href=\"";
        appendPercentEncoded(page.text(), name);
        page.text() += "\">";
        appendHtmlText(page.text(), name);
        page.text() += "</a><BR/>\n";
        if (!page.maybeFlush()) return;
    }
    page.text() += "<BR/>\nEnd of list.<BR/>";
}

void writeLogFile(const fs::path& folder, std::string_view name, const PageSink& sink) {
    Chunked page(sink);
    page.text() += "Log file <b>";
    appendHtmlText(page.text(), name);
    page.text() += "</b><BR/>\n";

    const auto [fileName, requestedPart] = splitPart(name);
    const std::optional<fs::path> path = logFilePath(folder, fileName);
    std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, &std::fclose);
    std::error_code error;
    if (path && fs::is_regular_file(*path, error)) file.reset(std::fopen(path->c_str(), "rb"));
    if (!file) {
        page.text() += "<BR/><tt>\n<font color=#FF0000><b>File not found</b></font> - ";
        appendHtmlText(page.text(), folder.string() + "/" + std::string(name));
        page.text() += "<BR/>\n";
        return;
    }

    // Which lines: those that begin in [begin, end).
    std::uint64_t size = 0;
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        const long at = std::ftell(file.get());
        size = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
    const std::uint64_t parts = std::max<std::uint64_t>(1, (size + kLogPartBytes - 1) / kLogPartBytes);
    std::uint64_t begin = size > kLogPartBytes ? size - kLogPartBytes : 0;
    std::uint64_t end = UINT64_MAX;
    const bool wholePart = requestedPart && *requestedPart < parts;
    if (wholePart) {
        begin = *requestedPart * kLogPartBytes;
        end = begin + kLogPartBytes;
    }
    if (parts > 1) {
        page.text() += "Parts, newest first: ";
        appendPartLink(page.text(), fileName, std::nullopt);
        for (std::uint64_t part = parts; part-- > 0;) {
            page.text() += ' ';
            appendPartLink(page.text(), fileName, part);
        }
        page.text() += "<BR/>\n";
    }
    page.text() += "<BR/><tt>\n";

    // Begin at a line's start: behind the first line end at or after `begin - 1`.
    bool atLineStart = true;
    std::uint64_t position = begin;
    if (begin > 0) {
        std::fseek(file.get(), static_cast<long>(begin - 1), SEEK_SET);
        const int before = std::getc(file.get());
        atLineStart = before == '\r' || before == '\n';
    } else {
        std::fseek(file.get(), 0, SEEK_SET);
    }

    std::string line;
    line.reserve(kLineLength);
    int shown = 0;
    bool reading = true;
    const auto show = [&] {
        // A NUL ends what is shown of a line.
        const std::string_view text(line.data(), std::min(line.size(), line.find('\0')));
        const LogLineStyle style = styleOfLogLine(text);
        std::string& out = page.text();
        out += "<font color=\"";
        out += style.colour;
        out += "\">";
        if (style.bold) out += "<b>";
        appendHtmlText(out, text);
        if (style.bold) out += "</b>";
        out += "</font><BR/>\n";
        line.clear();
        if (++shown % kLinesPerPause == 0) {
            reading = page.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    bool skipping = !atLineStart;
    for (int c = std::getc(file.get()); c != EOF && reading; c = std::getc(file.get()), ++position) {
        if (c == '\r' || c == '\n') {
            if (!line.empty()) show();
            skipping = false;
            atLineStart = true;
            continue;
        }
        if (skipping) continue;
        if (atLineStart && line.empty() && position >= end) break;
        atLineStart = false;
        // A full line is shown and this character begins the next one: nothing is lost.
        if (line.size() == kLineLength) show();
        line += static_cast<char>(c);
    }
    if (!reading) return;
    if (wholePart && *requestedPart + 1 < parts) {
        page.text() += "<BR/>\nEnd of part ";
        page.text() += std::to_string(*requestedPart);
        page.text() += ".<BR/>";
    } else {
        page.text() += "<BR/>\nEnd of file.<BR/>";
    }
}

namespace {

// Sends a piece of the page; false once the browser is gone or the server stops.
PageSink pageSinkOf(Request& request) {
    return [&request](std::string_view piece) {
        request.writer.sendText(piece);
        return !request.writer.connection().failed() && !request.server.stopping();
    };
}

}  // namespace

void installLogPages(RouteTable& routes) {
    static constexpr std::string_view kHtml = "text/html; charset=UTF-8";
    routes.setHandler(RouteId::LogList, [](Request& request) {
        request.writer.sendOkHeader(kHtml, CacheForm::NoCache);
        writeLogList(request.server.context().logFolder, pageSinkOf(request));
    });
    routes.setHandler(RouteId::LogFile, [](Request& request) {
        constexpr std::size_t kRoute = 5;  // "/log/"
        request.writer.sendOkHeader(kHtml, CacheForm::NoCache);
        writeLogFile(request.server.context().logFolder, request.path.substr(kRoute), pageSinkOf(request));
    });
}

}  // namespace web
