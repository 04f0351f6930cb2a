#pragma once
// Folders of the user and of the machine, the program's own path, and the few
// file operations of the log files and the settings file. Operations that can
// fail return 0 or the system's error number (errno), which `errorText` turns
// into the system's message.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The user's profile folder: $HOME, or the home folder of the user's account
// entry when HOME is unset or empty; empty when neither is known.
std::string userProfileFolder();

// The machine-wide folder under which programs keep their data ("/var/lib").
std::string machineDataFolder();

// Full path of the running executable; empty when it cannot be read.
std::string executablePath();

// Creates one folder level. An existing folder counts as success; an existing
// entry that is not a folder gives ENOTDIR.
int makeDirectory(const std::string& path);

// Whether files can be made in `folder`: 0, or the error number (ENOTDIR for
// an entry that is no folder). A missing folder that its user makes when
// missing (`madeWhenMissing`) counts as writable when its parent can be
// written, else the parent's error is given.
int folderWriteError(const std::string& folder, bool madeWhenMissing);

struct FileEntry {
    std::string name;               // name within the folder
    std::int64_t size = 0;          // bytes
    std::int64_t modifiedSeconds = 0;  // modification time, seconds since 1970
};

// The regular files of `folder` in listing order; subfolders, links and other
// entries are left out, and so is a file whose status cannot be read.
// Returns 0, or the error number when the folder cannot be listed.
int listRegularFiles(const std::string& folder, std::vector<FileEntry>& files);

// Deletes a file. Returns 0 or the error number.
int removeFile(const std::string& path);

// The system's message for an error number: at most 255 characters, no trailing
// line break.
std::string errorText(int code);

}  // namespace platform
