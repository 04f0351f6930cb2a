#pragma once
// The log pages: "/log/" lists the log files of the log folder, newest first,
// and "/log/NAME" shows one of them line by line, coloured by level.
//
// A long file is shown in parts of 512 KiB (some 5,000 lines): "/log/NAME"
// shows the newest lines, as many as a part holds, and links to every part,
// newest first; "/log/NAME?part=K" shows part K (the lines that begin in its
// bytes), so the earlier parts stay where they are as the file grows. A file
// of one part reads as it always did.
//
// Only names of one path component that begin with "quendrix" are opened,
// and only when the file lies inside the log folder; any other name gets the
// "File not found" line. File names and log lines are escaped for HTML (a
// logged text from outside must not become markup); link targets are
// percent-encoded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace web {

class RouteTable;

// Receives the page in pieces as it is read (a large log streams); false when
// the page has no reader any more (the send failed, the server stops): the
// writer then stops at once.
using PageSink = std::function<bool(std::string_view)>;

// The bytes of one part of a long log file.
inline constexpr std::uint64_t kLogPartBytes = 512 * 1024;

// The listing's body (the route sends the header).
void writeLogList(const std::filesystem::path& folder, const PageSink& sink);
// The viewer's body for the requested name (as it follows "/log/").
void writeLogFile(const std::filesystem::path& folder, std::string_view name, const PageSink& sink);

// The log folder's file that `name` names, or nothing.
std::optional<std::filesystem::path> logFilePath(const std::filesystem::path& folder, std::string_view name);

// The colour of a log line and whether it is bold.
struct LogLineStyle {
    std::string_view colour;
    bool bold = false;
};
LogLineStyle styleOfLogLine(std::string_view line);

// Answers "/log/" and "/log/NAME" from the folder of the server's context.
void installLogPages(RouteTable& routes);

}  // namespace web
