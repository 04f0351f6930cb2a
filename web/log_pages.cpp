#include "web/log_pages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "web/http_server.h"
#include "web/reply_writer.h"
#include "web/routes.h"

namespace Web {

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

// Buffers small pieces so that a long log leaves in large sends.
class Chunked {
public:
    explicit Chunked(const PageSink& sink) : sink_(sink) {}
    ~Chunked() { flush(); }
    std::string& text() { return text_; }
    void maybeFlush() {
        if (text_.size() >= kSendChunk) flush();
    }
    void flush() {
        if (!text_.empty()) sink_(text_);
        text_.clear();
    }

private:
    const PageSink& sink_;
    std::string text_;
};

bool isPlainName(std::string_view name) {
    return name.starts_with(kPrefix) && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

void appendHtmlEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c; break;
        }
    }
}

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
        appendHtmlEscaped(page.text(), name);
        page.text() += "</a><BR/>\n";
        page.maybeFlush();
    }
    page.text() += "<BR/>\nEnd of list.<BR/>";
}

void writeLogFile(const fs::path& folder, std::string_view name, const PageSink& sink) {
    Chunked page(sink);
    page.text() += "Log file <b>";
    appendHtmlEscaped(page.text(), name);
    page.text() += "</b><BR/>\n<BR/><tt>\n";

    const std::optional<fs::path> path = logFilePath(folder, name);
    std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, &std::fclose);
    std::error_code error;
    if (path && fs::is_regular_file(*path, error)) file.reset(std::fopen(path->c_str(), "rb"));
    if (!file) {
        page.text() += "<font color=#FF0000><b>File not found</b></font> - ";
        appendHtmlEscaped(page.text(), folder.string() + "/" + std::string(name));
        page.text() += "<BR/>\n";
        return;
    }

    std::string line;
    line.reserve(kLineLength);
    int shown = 0;
    const auto show = [&] {
        // A NUL ends what is shown of a line.
        const std::string_view text(line.data(), std::min(line.size(), line.find('\0')));
        const LogLineStyle style = styleOfLogLine(text);
        std::string& out = page.text();
        out += "<font color=\"";
        out += style.colour;
        out += "\">";
        if (style.bold) out += "<b>";
        appendHtmlEscaped(out, text);
        if (style.bold) out += "</b>";
        out += "</font><BR/>\n";
        line.clear();
        if (++shown % kLinesPerPause == 0) {
            page.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (int c = std::getc(file.get()); c != EOF; c = std::getc(file.get())) {
        if (c == '\r' || c == '\n') {
            if (!line.empty()) show();
            continue;
        }
        // A full line is shown and this character begins the next one: nothing is lost.
        if (line.size() == kLineLength) show();
        line += static_cast<char>(c);
    }
    page.text() += "<BR/>\nEnd of file.<BR/>";
}

void installLogPages(RouteTable& routes) {
    static constexpr std::string_view kHtml = "text/html; charset=UTF-8";
    routes.setHandler(RouteId::LogList, [](Request& request) {
        request.writer.sendOkHeader(kHtml, CacheForm::NoCache);
        writeLogList(request.server.context().logFolder,
                     [&request](std::string_view piece) { request.writer.sendText(piece); });
    });
    routes.setHandler(RouteId::LogFile, [](Request& request) {
        constexpr std::size_t kRoute = 5;  // "/log/"
        request.writer.sendOkHeader(kHtml, CacheForm::NoCache);
        writeLogFile(request.server.context().logFolder, request.path.substr(kRoute),
                     [&request](std::string_view piece) { request.writer.sendText(piece); });
    });
}

}  // namespace Web
