#pragma once
// One backup audio file, open through libsndfile over a C stream that the
// program opened itself. Each thread that opens the backup file (the reader,
// the watch thread, a file check) keeps a holder of its own with a loader of
// its own; a holder is used by one thread at a time.
//
// Only regular files are accepted: the path comes from the web interface, and a
// FIFO or device could block an open or a read for ever. The file is opened
// without waiting, and anything else is refused as "Not a regular file".

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "output/sndfile_loader.h"

class BackupSoundFile {
public:
    // systemError of a path that names no regular file.
    static constexpr int kNotRegularFile = -1;

    // What tells one state of a file from another: a file replaced in place
    // (truncated and written again) changes its size or times, one replaced by
    // another under the same name its device or inode.
    struct Stamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modifiedNs = 0;
        std::int64_t changedNs = 0;
        bool operator==(const Stamp&) const = default;
        // The same file (device and inode): what a path names, whatever it holds.
        bool sameFile(const Stamp& other) const { return device == other.device && inode == other.inode; }
        // The same file, as it was written: its size and modification time.
        // The change time moves with metadata alone (permissions, links).
        bool sameWrite(const Stamp& other) const {
            return sameFile(other) && size == other.size && modifiedNs == other.modifiedNs;
        }
    };
    // The stamp of what `path` names now; a path that names nothing has the
    // empty stamp.
    static Stamp pathStamp(const std::string& path);
    // The stamp of the file this holder has open; empty when none is.
    Stamp openStamp() const;
    // A hash of what the open file holds, taken from its first and last
    // 64 KiB and from samples spread between them, read beside the sound
    // file's own reads; 0 when none is open or a read fails. Tells a file
    // whose modification time moved (`touch`) from one written anew.
    std::uint64_t contentHash() const;

    explicit BackupSoundFile(std::string library = LibsndFileLoaderImplementation::kDefaultLibrary);
    explicit BackupSoundFile(std::unique_ptr<LibsndFileLoader> loader);
    ~BackupSoundFile();  // closes without a word
    BackupSoundFile(const BackupSoundFile&) = delete;
    BackupSoundFile& operator=(const BackupSoundFile&) = delete;

    // Closes what is open, then opens `path` and the sound file in it. True when
    // the sound file is open; otherwise errorText() says why. The C stream of a
    // file that libsndfile refused stays open until the next open or close.
    bool open(const std::string& path);
    // False only when libsndfile reported an error on closing.
    bool close();
    bool isOpen() const { return sndfile_ != nullptr; }

    // The reason of the last failure: the system's text for a failed open of the
    // file itself, else "Libsndfile not available" when the library is
    // missing, else libsndfile's own text. Formatted per call.
    std::string errorText() const;

    // Frame position from the first frame; negative on failure.
    sf_count_t seek(sf_count_t frame);
    // Frames read as floats (-1 to 1 for integer encodings); negative on failure.
    sf_count_t readFloat(float* frames, sf_count_t count);

    std::int32_t channels() const { return channels_; }
    std::int32_t samplerate() const { return samplerate_; }
    sf_count_t frames() const { return frames_; }
    LibsndFileLoader& loader() { return *loader_; }

private:
    std::FILE* file_ = nullptr;
    SNDFILE* sndfile_ = nullptr;
    std::unique_ptr<LibsndFileLoader> loader_;
    std::int32_t channels_ = 0;
    std::int32_t samplerate_ = 0;
    sf_count_t frames_ = 0;
    std::int32_t systemError_ = 0;
    SF_VIRTUAL_IO virtualIo_;
};
