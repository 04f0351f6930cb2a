#pragma once
// AppPaths: where the decoder keeps its files. The settings file and the log
// folder sit in the user's profile folder and are named after the program
// ("Quendrix_Decoder.ini" and the folder "Quendrix_Decoder.log" by default); a
// machine-wide redirect file may name another settings file. Filled once at
// start-up and read-only afterwards, so any thread may read it.

#include <span>
#include <string>
#include <string_view>

struct AppPaths {
    static constexpr const char* kDefaultProgramName = "Quendrix_Decoder";
    static constexpr std::string_view kRedirectKey = "UserPath=";
    // How much of the redirect file is read.
    static constexpr std::size_t kRedirectBytes = 520;

    // What init asks of the system; tests supply their own.
    struct Environment {
        std::string profileFolder;   // the user's folder; empty when unknown
        std::string commonFolder;    // the machine-wide data folder; empty when unknown
        std::string executablePath;  // empty when unknown
        // Executable file names (with extension) that take the default program
        // name instead of their own.
        std::span<const std::string_view> knownNames;
    };

    // $HOME (or the account's home folder), the machine-wide data folder and
    // the running executable.
    static Environment systemEnvironment();

    std::string settingsPath;        // the settings file
    std::string commonSettingsPath;  // the machine-wide file that may redirect the settings file
    std::string logFolder;
    std::string exeFolder;
    std::string userFolder;          // the profile folder, or the folder of a redirected settings file
    std::string commonFolder;
    std::string exePath;
    std::string programName;
    bool nameFromExecutable = false;

    void init() { init(systemEnvironment()); }
    void init(const Environment& environment);

    // Completes a path that ends in the program name into a settings file name.
    static void instancePath(std::string& path) { path += ".ini"; }
};
