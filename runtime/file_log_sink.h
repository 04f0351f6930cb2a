#pragma once
// Log lines in dated files of the log folder. The first line opens a file, and
// the first line after each 03:00 local time closes it and opens the next one;
// so does the first line after the open file has grown past its size limit, so
// that one day's file cannot fill the disk. Before each new file the folder is
// pruned, oldest file first, while it holds more than the folder's size limit.
// Runs on the logger's consumer thread only.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "runtime/logger.h"

namespace QuendrixLogger {

class FileLogSink final : public LogSink {
public:
    static constexpr std::int32_t kDefaultFolderLimitMiB = 4096;
    static constexpr std::int64_t kDefaultFileLimitBytes = std::int64_t{64} * 1'048'576;
    // Suffixes tried after a name that is taken by a full file (see openNextFile).
    static constexpr int kMaxNameSuffix = 999;
    static constexpr std::size_t kMaxPathLength = 254;
    static constexpr int kMaxPrunePasses = 100;

    // Files are named <folder>/<prefix>_YYYY-MM-DD_HH-MM-SS.log after the local
    // time of opening; when a full file holds that name already (more than one
    // new file in a second), <prefix>_YYYY-MM-DD_HH-MM-SS_N.log with the first
    // free N from 1. Nothing is touched on disk before the first line.
    FileLogSink(std::string folder, std::string prefix, std::int32_t folderLimitMiB = kDefaultFolderLimitMiB,
                const platform::Clock& clock = platform::systemClock(),
                std::int64_t fileLimitBytes = kDefaultFileLimitBytes);
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    void write(const char* text, std::size_t length) override;
    void write(const LogRecord&) override {}
    bool wantsText() const override { return true; }
    void flush() override;

    // Path of the file last opened (empty before the first line).
    std::string currentFileName() const;
    // When the next line rotates, in 100-ns ticks since 1970; 0 before the first line.
    std::int64_t nextRotation() const { return nextRotation_; }

private:
    void rotate(std::int64_t now);
    void createFolder();
    void pruneFolder(std::int64_t nowSeconds);
    void openNextFile(std::int64_t now);
    void writeToOpenFile(const char* text);

    const platform::Clock* clock_;
    std::int64_t folderLimitBytes_;
    std::int64_t fileLimitBytes_;
    // Bytes in the open file, those it held when opened included.
    std::int64_t fileBytes_ = 0;
    std::int64_t nextRotation_ = 0;
    std::string folder_;
    std::string pathPrefix_;
    char fileName_[kMaxPathLength + 2] = {};
    mutable std::mutex fileMutex_;
    std::FILE* file_ = nullptr;
};

}  // namespace QuendrixLogger
