#include "runtime/file_log_sink.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "platform/folders.h"

namespace QuendrixLogger {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kBytesPerMiB = 1'048'576;

// 03:00 local time of the current day, or of the next day once that has passed.
// On a daylight-saving day the second case lands 86,400 s after 03:00 of the
// day before, that is at 04:00 or 02:00; the rotation after it is at 03:00 again.
std::int64_t nextRotationAfter(std::int64_t now) {
    std::tm local = platform::localTime(now / platform::kTicksPerSecond);
    local.tm_hour = 3;
    local.tm_min = 0;
    local.tm_sec = 0;
    const std::int64_t threeOClock = platform::fromLocalTime(local) * platform::kTicksPerSecond;
    return now < threeOClock ? threeOClock : threeOClock + kSecondsPerDay * platform::kTicksPerSecond;
}

// The file name part of a path.
std::string baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

FileLogSink::FileLogSink(std::string folder, std::string prefix, std::int32_t folderLimitMiB,
                         const platform::Clock& clock, std::int64_t fileLimitBytes)
    : clock_(&clock),
      folderLimitBytes_(static_cast<std::int64_t>(folderLimitMiB) * kBytesPerMiB),
      fileLimitBytes_(fileLimitBytes),
      folder_(std::move(folder)),
      pathPrefix_(folder_ + "/" + prefix) {}

FileLogSink::~FileLogSink() {
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void FileLogSink::write(const char* text, std::size_t length) {
    const std::int64_t now = clock_->wallTicks();
    if (now > nextRotation_) {
        rotate(now);
        nextRotation_ = nextRotationAfter(now);
    } else if (file_ != nullptr && fileBytes_ >= fileLimitBytes_) {
        rotate(now);  // the next rotation by time stays where it was
    }
    if (file_ == nullptr) return;
    std::fwrite(text, 1, length, file_);  // write errors are not reported
    fileBytes_ += static_cast<std::int64_t>(length);
}

void FileLogSink::flush() {
    if (file_ != nullptr) std::fflush(file_);
}

std::string FileLogSink::currentFileName() const {
    std::lock_guard<std::mutex> lock(fileMutex_);
    return fileName_;
}

void FileLogSink::rotate(std::int64_t now) {
    createFolder();
    pruneFolder(now / platform::kTicksPerSecond);
    openNextFile(now);
}

void FileLogSink::createFolder() {
    if (platform::makeDirectory(folder_) == 0) return;
    std::fprintf(stderr, "Failed to create folder for log files: %s\n", folder_.c_str());
}

void FileLogSink::writeToOpenFile(const char* text) {
    if (file_ == nullptr) return;
    std::fputs(text, file_);
    std::fflush(file_);
}

// Deletes the oldest files while the folder is over its limit. Every regular
// file counts and may go (the folder belongs to the decoder alone), except the
// file still being written.
void FileLogSink::pruneFolder(std::int64_t nowSeconds) {
    const std::string openName = file_ != nullptr ? baseName(fileName_) : std::string();
    std::vector<platform::FileEntry> files;
    for (int pass = 0; pass < kMaxPrunePasses; ++pass) {
        if (platform::listRegularFiles(folder_, files) != 0) {
            writeToOpenFile("ERROR: Failed to remove old log files");
            return;
        }
        std::int64_t total = 0;
        const platform::FileEntry* oldest = nullptr;
        for (const platform::FileEntry& entry : files) {
            total += entry.size;
            if (entry.name == openName) continue;
            if (entry.modifiedSeconds < (oldest != nullptr ? oldest->modifiedSeconds : nowSeconds)) oldest = &entry;
        }
        if (total <= folderLimitBytes_) return;
        // Over the limit with nothing old enough to delete: leave the folder alone.
        if (oldest == nullptr) return;
        if (const int error = platform::removeFile(folder_ + "/" + oldest->name)) {
            const std::string message = "ERROR: Failed to remove old log file: " + platform::errorText(error);
            writeToOpenFile(message.c_str());
            return;
        }
        if (total - oldest->size < folderLimitBytes_) return;
    }
}

void FileLogSink::openNextFile(std::int64_t now) {
    std::lock_guard<std::mutex> lock(fileMutex_);
    if (file_ != nullptr) {
        std::fputs("Rotating log...\n", file_);
        std::fflush(file_);
        std::fclose(file_);
        file_ = nullptr;
    }

    const std::tm local = platform::localTime(now / platform::kTicksPerSecond);
    const std::string stem = fmt::format("{}_{:d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}", pathPrefix_,
                                         local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec);
    // A name taken by a file that is full already (this second's file was
    // closed for its size), or held by another writer (a second copy of the
    // program started in the same second), goes on with a number; a file with
    // room is appended to, as after a restart within the same second. The
    // exclusive advisory lock keeps a second writer out while readers (the web
    // interface's log view) may still read. Appending, closed on exec.
    std::string name;
    std::FILE* file = nullptr;
    int error = 0;
    for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
        name = suffix == 0 ? stem + ".log" : fmt::format("{}_{}.log", stem, suffix);
        if (name.size() > kMaxPathLength) name.resize(kMaxPathLength);
        struct stat status {};
        const bool full = ::stat(name.c_str(), &status) == 0 && status.st_size >= fileLimitBytes_;
        if (full && suffix < kMaxNameSuffix) continue;
        file = std::fopen(name.c_str(), "abe");
        error = file == nullptr ? errno : 0;
        if (file == nullptr) break;
        if (::flock(::fileno(file), LOCK_EX | LOCK_NB) == 0) break;
        error = errno;
        std::fclose(file);
        file = nullptr;
        if (error != EWOULDBLOCK) break;
    }
    std::memcpy(fileName_, name.c_str(), name.size() + 1);
    if (file == nullptr) {
        std::fprintf(stderr, "Failed to open file %s: %d / %s\n", fileName_, error, platform::errorText(error).c_str());
        return;
    }
    file_ = file;
    struct stat status {};
    fileBytes_ = ::fstat(::fileno(file), &status) == 0 ? static_cast<std::int64_t>(status.st_size) : 0;
}

}  // namespace QuendrixLogger
