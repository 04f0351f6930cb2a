#pragma once
// The log pages: "/log/" lists the log files of the log folder, newest first,
// and "/log/NAME" shows one of them line by line, coloured by level.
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

namespace Web {

class RouteTable;

// Receives the page in pieces as it is read (a large log streams).
using PageSink = std::function<void(std::string_view)>;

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

void appendHtmlEscaped(std::string& out, std::string_view text);

// Answers "/log/" and "/log/NAME" from the folder of the server's context.
void installLogPages(RouteTable& routes);

}  // namespace Web
