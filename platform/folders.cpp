/*
 * Finds the user's home, the machine data folder and the running executable, and wraps folder
 * creation, listing, deletion and writability checks around POSIX calls. File operations hand back
 * a failed call's errno value, which errorText turns into a message, while a failed path lookup
 * gives an empty string. The functions share no state, and lookups whose result size is unknown
 * retry with a doubled buffer.
 */
#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr std::size_t kMaxErrorTextLength = 255;
}

std::string userProfileFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no size; 16384 bytes is then only a starting point,
    // as ERANGE makes the loop below double it.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return (found != nullptr && found->pw_dir != nullptr) ? std::string(found->pw_dir) : std::string();
}

std::string machineDataFolder() { return "/var/lib"; }

std::string executablePath() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        // readlink neither terminates the text nor reports a cut, so a completely filled buffer
        // may hold a shortened path. With 4096 bytes, a length of 4095 is accepted and 4096 is
        // retried with 8192.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

int existingFolderWriteError(const std::string& folder) {
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) return errno;
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    // Making an entry needs both write and search permission on the folder; access tests them for
    // the real user, not the effective one.
    return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

}  // namespace

int folderWriteError(const std::string& folder, bool madeWhenMissing) {
    const int error = existingFolderWriteError(folder);
    if (error != ENOENT || !madeWhenMissing) return error;
    std::string parent = folder;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const std::size_t separator = parent.rfind('/');
    // A bare "logs" gives ".", "/data" gives "/", and "/srv/app/", its trailing slash already
    // removed, gives "/srv".
    parent = separator == std::string::npos ? "." : (separator == 0 ? "/" : parent.substr(0, separator));
    // Only one level is made: the parent must be there and take it.
    return existingFolderWriteError(parent);
}

int makeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) {
        return 0;
    }
    // Saved at once, because the stat below may overwrite errno. That stat follows links, so a
    // link to a folder counts as an existing folder.
    int error = errno;
    if (error == EEXIST) {
        struct stat status {};
        error = (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) ? 0 : ENOTDIR;
    }
    errno = error;
    return error;
}

int listRegularFiles(const std::string& folder, std::vector<FileEntry>& files) {
    files.clear();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return errno;
    }
    const int dirFd = dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            // Taken before closedir can change it. On an error, the entries gathered so far stay
            // in the list.
            const int error = errno;
            closedir(dir);
            errno = error;
            return error;
        }
        struct stat status {};
        if (fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
            continue;
        }
        files.push_back({entry->d_name, static_cast<std::int64_t>(status.st_size),
                         static_cast<std::int64_t>(status.st_mtim.tv_sec)});
    }
}

int removeFile(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

std::string errorText(int code) {
    char buffer[512];
    // The GNU form: returns the message, which may or may not live in `buffer`.
    std::string text = strerror_r(code, buffer, sizeof buffer);
    if (text.size() > kMaxErrorTextLength) {
        text.resize(kMaxErrorTextLength);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace platform
