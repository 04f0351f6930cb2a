#include "params/app_paths.h"

#include <cstdio>

#include "platform/folders.h"

namespace {

// The program name an executable gives: its file name without the extension.
// A file name without an extension (every ordinary executable here) or whose
// only dot starts it, and a name on the known list, give the default name.
// Only the file name is looked at, so a dot in a folder name never cuts the path.
bool programNameOf(std::string_view path, std::span<const std::string_view> knownNames, std::string& name,
                        std::string& folder) {
    const std::size_t separator = path.rfind('/');
    const std::string_view fileName = separator == std::string_view::npos ? path : path.substr(separator + 1);
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    if (separator != std::string_view::npos && separator > 0) folder = std::string(path.substr(0, separator));
    for (std::string_view known : knownNames) {
        if (known == fileName) return false;
    }
    name = std::string(fileName.substr(0, dot));
    return true;
}

// The first line of the redirect file, without trailing control characters;
// empty when the file cannot be read.
std::string redirectText(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    char buffer[AppPaths::kRedirectBytes];
    const std::size_t length = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    std::string text(buffer, length);
    // A path ends at the end of its line; what follows is no part of it.
    const std::size_t lineEnd = text.find_first_of("\r\n");
    if (lineEnd != std::string::npos) text.resize(lineEnd);
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x20) text.pop_back();
    return text;
}

}  // namespace

AppPaths::Environment AppPaths::systemEnvironment() {
    Environment environment;
    environment.profileFolder = platform::userProfileFolder();
    environment.commonFolder = platform::machineDataFolder();
    environment.executablePath = platform::executablePath();
    return environment;
}

void AppPaths::init(const Environment& environment) {
    *this = AppPaths{};
    // Without a profile folder every path stays relative to the working folder.
    if (!environment.profileFolder.empty()) {
        settingsPath = environment.profileFolder + "/";
        logFolder = environment.profileFolder;
        userFolder = environment.profileFolder;
        commonSettingsPath = environment.commonFolder + "/";
        commonFolder = environment.commonFolder;
    }

    exePath = environment.executablePath;
    std::string name;
    if (!exePath.empty() && programNameOf(exePath, environment.knownNames, name, exeFolder) && !name.empty()) {
        programName = name;
        nameFromExecutable = true;
    } else {
        programName = kDefaultProgramName;
    }
    settingsPath += programName;
    commonSettingsPath += programName;
    instancePath(settingsPath);
    instancePath(commonSettingsPath);

    const std::string redirect = redirectText(commonSettingsPath);
    if (redirect.size() > kRedirectKey.size() + 1 && redirect.compare(0, kRedirectKey.size(), kRedirectKey) == 0) {
        const std::string target = redirect.substr(kRedirectKey.size());
        if (target != settingsPath) {
            settingsPath = target;
            const std::size_t separator = target.rfind('/');
            userFolder = separator == std::string::npos ? target : target.substr(0, separator);
        }
    }

    logFolder = settingsPath;
    if (logFolder.size() >= 3) logFolder.replace(logFolder.size() - 3, 3, "log");
}
