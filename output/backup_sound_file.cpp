/*
 * Opens a regular file as a descriptor, wraps it in a C stream and hands that stream to libsndfile
 * through the virtual I/O table, so type check, stamp and hash concern the very file being
 * decoded. open must succeed before seek and readFloat do anything but return -1; close releases
 * both layers and zeroes the format fields. The system error kept by open decides whether
 * errorText speaks for the system or for libsndfile.
 */
#include "output/backup_sound_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

BackupSoundFile::BackupSoundFile(std::string library)
    : BackupSoundFile(std::make_unique<LibsndFileLoaderImplementation>(std::move(library))) {}

BackupSoundFile::BackupSoundFile(std::unique_ptr<LibsndFileLoader> loader)
    : loader_(std::move(loader)), virtualIo_(sndfile_vio::table()) {}

BackupSoundFile::~BackupSoundFile() { close(); }

bool BackupSoundFile::open(const std::string& path) {
    // Both are tested because a file that libsndfile refused leaves the stream open with no sound
    // handle.
    if (file_ != nullptr || sndfile_ != nullptr) close();

    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        systemError_ = errno;
        return false;
    }
    struct stat info {};
    // Checked on the descriptor, not the path, so a rename after the open cannot swap in another
    // kind of file.
    if (::fstat(fd, &info) != 0) {
        systemError_ = errno;
        ::close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        systemError_ = kNotRegularFile;
        ::close(fd);
        return false;
    }
    // Reads of a regular file never wait anyway; clear the flag all the same.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose releases it; on failure the descriptor
    // must still be closed here.
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
        systemError_ = errno;
        ::close(fd);
        return false;
    }
    systemError_ = 0;

    SF_INFO sfInfo{};
    sfInfo.format = 0;
    sndfile_ = loader_->sfOpenVirtual(&virtualIo_, SFM_READ, &sfInfo, file_);
    channels_ = sfInfo.channels;
    samplerate_ = sfInfo.samplerate;
    frames_ = sfInfo.frames;
    return sndfile_ != nullptr;
}

namespace {

BackupSoundFile::Stamp stampOf(const struct stat& info) {
    BackupSoundFile::Stamp stamp;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
    return stamp;
}

}  // namespace

BackupSoundFile::Stamp BackupSoundFile::pathStamp(const std::string& path) {
    struct stat info {};
    // The empty stamp has size -1, so it equals no existing file's stamp, yet two failed lookups
    // compare equal.
    if (::stat(path.c_str(), &info) != 0) return {};
    return stampOf(info);
}

BackupSoundFile::Stamp BackupSoundFile::openStamp() const {
    struct stat info {};
    if (file_ == nullptr || ::fstat(::fileno(file_), &info) != 0) return {};
    return stampOf(info);
}

std::uint64_t BackupSoundFile::contentHash() const {
    if (file_ == nullptr) return 0;
    const int fd = ::fileno(file_);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return 0;
    const std::int64_t size = static_cast<std::int64_t>(info.st_size);
    constexpr std::int64_t kEnd = 64 * 1024;
    constexpr std::int64_t kSample = 4 * 1024;
    constexpr int kSamples = 14;
    std::uint64_t hash = 14'695'981'039'346'656'037ull;  // FNV-1a
    const auto take = [&](std::int64_t at, std::int64_t length) {
        unsigned char chunk[4096];
        while (length > 0) {
            // pread leaves the descriptor's offset alone, so hashing between decoder reads does
            // not move the stream's position.
            const ssize_t n = ::pread(fd, chunk, static_cast<std::size_t>(std::min<std::int64_t>(length, sizeof chunk)),
                                      static_cast<off_t>(at));
            if (n <= 0) return n == 0;
            for (ssize_t i = 0; i < n; ++i) hash = (hash ^ chunk[i]) * 1'099'511'628'211ull;
            at += n;
            length -= n;
        }
        return true;
    };
    bool read = take(0, std::min(size, kEnd));
    if (size > 2 * kEnd) {
        const std::int64_t between = size - 2 * kEnd;
        for (int k = 0; read && k < kSamples; ++k) {
            // For 1,000,000 bytes, between is 868,928 and sample k = 1 starts at 65,536 + 62,066 =
            // 127,602.
            read = take(kEnd + between * k / kSamples, std::min(kSample, between));
        }
    }
    // At 100 KiB this takes the 36 KiB from offset 64 KiB, so no byte is hashed twice; from 128
    // KiB up it is the last 64 KiB.
    if (read && size > kEnd) read = take(std::max(kEnd, size - kEnd), std::min(kEnd, size - kEnd));
    hash = (hash ^ static_cast<std::uint64_t>(size)) * 1'099'511'628'211ull;
    // Setting the lowest bit keeps a good hash from being 0, the value that means failure.
    return read ? hash | 1 : 0;
}

bool BackupSoundFile::close() {
    int result = 0;
    if (sndfile_ != nullptr) {
        // The sound handle goes first, since libsndfile may still use the stream while closing.
        result = loader_->sfClose(sndfile_);
        sndfile_ = nullptr;
    }
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // The system error is left as it was, so errorText can still explain a failed open after a
    // close.
    channels_ = 0;
    samplerate_ = 0;
    frames_ = 0;
    return result == 0;
}

std::string BackupSoundFile::errorText() const {
    if (systemError_ == kNotRegularFile) return "Not a regular file";
    if (systemError_ != 0) {
        char buffer[256];
        // The GNU form: the text may or may not land in the buffer.
        const char* text = ::strerror_r(systemError_, buffer, sizeof buffer);
        std::string out(text != nullptr ? text : "");
        if (out.size() > 255) out.resize(255);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    if (!loader_->isAvailable()) return "Libsndfile not available";
    const char* text = loader_->sfStrerror(sndfile_);
    return text != nullptr ? text : "";
}

sf_count_t BackupSoundFile::seek(sf_count_t frame) {
    if (sndfile_ == nullptr) return -1;
    return loader_->sfSeek(sndfile_, frame, SEEK_SET);
}

sf_count_t BackupSoundFile::readFloat(float* frames, sf_count_t count) {
    if (sndfile_ == nullptr) return -1;
    return loader_->sfReadfFloat(sndfile_, frames, count);
}
