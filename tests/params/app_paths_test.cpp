/*
 * Checks how AppPaths derives the program name, the settings file and the log and common folders
 * from a home folder, a common folder, the executable's path and a list of known executable names.
 * The table tests hand these four to init and compare the resulting fields. One of them also puts
 * a small file into a temporary common folder, which init reads to move the settings elsewhere.
 * The last test calls init without arguments, so the values come from the environment and the
 * running process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "params/app_paths.h"

namespace {

namespace fs = std::filesystem;

// A real, unique folder on disk that lives as long as the object.
class CommonFolder {
public:
    CommonFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, which
        // then holds the final name.
        std::string pattern = (fs::temp_directory_path() / "qx-common-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~CommonFolder() {
        std::error_code ignored;
        // The overload with an error code does not throw on a failed removal, which matters inside
        // a destructor.
        fs::remove_all(path, ignored);
    }
    // Replaces any earlier content, so one folder serves a whole table of cases. Binary mode keeps
    // a carriage return in the text as it is.
    void redirect(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
    }
    fs::path path;
};

TEST(AppPaths, NamesFollowTheExecutableAndTheProfileFolder) {
    CommonFolder common;
    const std::string_view known[] = {"quendrix_host.bin"};
    const std::string c = common.path.string();
    // The program takes its name from the executable only if the file name has an extension, does
    // not start with its only dot and is not on the known list. A known name still sets exeFolder,
    // but the default program name applies.
    const struct {
        const char* exe;
        const char* program;
        bool fromExe;
        const char* exeFolder;
    } cases[] = {
        {"/usr/bin/quendrix", "Quendrix_Decoder", false, ""},
        {"/opt/q/Decoder2.exe", "Decoder2", true, "/opt/q"},
        {"/opt/q.d/bin/quendrix", "Quendrix_Decoder", false, ""},  // a dot in a folder is no extension
        {"/home/u/.local/bin/Decoder3.bin", "Decoder3", true, "/home/u/.local/bin"},
        {"/opt/q/quendrix_host.bin", "Quendrix_Decoder", false, "/opt/q"},  // on the known list
        {"/opt/q/.hidden", "Quendrix_Decoder", false, ""},
        {"", "Quendrix_Decoder", false, ""},
    };
    for (const auto& k : cases) {
        AppPaths paths;
        paths.init({"/home/u", c, k.exe, known});
        SCOPED_TRACE(k.exe);
        EXPECT_EQ(paths.programName, k.program);
        EXPECT_EQ(paths.nameFromExecutable, k.fromExe);
        EXPECT_EQ(paths.exeFolder, k.exeFolder);
        EXPECT_EQ(paths.exePath, k.exe);
        EXPECT_EQ(paths.settingsPath, std::string("/home/u/") + k.program + ".ini");
        EXPECT_EQ(paths.logFolder, std::string("/home/u/") + k.program + ".log");
        EXPECT_EQ(paths.commonSettingsPath, c + "/" + k.program + ".ini");
        EXPECT_EQ(paths.userFolder, "/home/u");
        EXPECT_EQ(paths.commonFolder, c);
    }
}

TEST(AppPaths, ARedirectFileNamesAnotherSettingsFile) {
    CommonFolder common;
    const std::string c = common.path.string();
    // The first UserPath line wins, its key is case-sensitive and its value ends at the line
    // break. The log name swaps the last four characters, so decoder.ini gives decoder.log, while
    // "ab" is too short for that and stays. A single character is too short to count as a path, so
    // the defaults remain.
    const struct {
        const char* text;
        const char* settings;
        const char* user;
        const char* log;
    } cases[] = {
        {"UserPath=/srv/q/decoder.ini\r\n", "/srv/q/decoder.ini", "/srv/q", "/srv/q/decoder.log"},
        {"UserPath=/srv/q/decoder.ini\nUserPath=/elsewhere.ini\n", "/srv/q/decoder.ini", "/srv/q", "/srv/q/decoder.log"},
        {"UserPath=decoder.ini", "decoder.ini", "decoder.ini", "decoder.log"},
        {"UserPath=ab", "ab", "ab", "ab"},
        {"UserPath=x\n", "/home/u/Quendrix_Decoder.ini", "/home/u", "/home/u/Quendrix_Decoder.log"},
        {"userpath=/srv/q/decoder.ini", "/home/u/Quendrix_Decoder.ini", "/home/u", "/home/u/Quendrix_Decoder.log"},
        {"UserPath=/home/u/Quendrix_Decoder.ini", "/home/u/Quendrix_Decoder.ini", "/home/u",
         "/home/u/Quendrix_Decoder.log"},
    };
    for (const auto& k : cases) {
        // The file carries the default program name, because the executable passed below has no
        // extension.
        common.redirect("Quendrix_Decoder.ini", k.text);
        AppPaths paths;
        paths.init({"/home/u", c, "/usr/bin/quendrix", {}});
        SCOPED_TRACE(k.text);
        EXPECT_EQ(paths.settingsPath, k.settings);
        EXPECT_EQ(paths.userFolder, k.user);
        EXPECT_EQ(paths.logFolder, k.log);
    }
}

TEST(AppPaths, WithoutAProfileFolderPathsAreRelative) {
    AppPaths paths;
    paths.init({"", "/nonexistent-common", "/usr/bin/quendrix", {}});
    EXPECT_EQ(paths.settingsPath, "Quendrix_Decoder.ini");
    EXPECT_EQ(paths.logFolder, "Quendrix_Decoder.log");
    EXPECT_EQ(paths.userFolder, "");
    EXPECT_EQ(paths.commonFolder, "");
}

TEST(AppPaths, TheSystemGivesTheHomeFolderAndThisProgram) {
    const char* saved = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string savedHome = saved != nullptr ? saved : "";
    setenv("HOME", "/tmp/qx-home-for-paths", 1);
    AppPaths paths;
    paths.init();
    // Restored before the checks, and an unset HOME is unset again instead of being left empty.
    if (saved != nullptr) {
        setenv("HOME", savedHome.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    // The test program's file name has no extension, so the default name applies.
    EXPECT_EQ(paths.settingsPath, "/tmp/qx-home-for-paths/Quendrix_Decoder.ini");
    EXPECT_EQ(paths.logFolder, "/tmp/qx-home-for-paths/Quendrix_Decoder.log");
    EXPECT_EQ(paths.commonSettingsPath, "/var/lib/Quendrix_Decoder.ini");
    EXPECT_EQ(paths.exePath, fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
