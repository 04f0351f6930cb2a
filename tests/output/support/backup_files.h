#pragma once
// Backup-file fixtures for the output tests: WAV files written at test time by
// a standard-library Python script, in a temporary folder, and the frame
// values that script puts into them.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/support/log_test_support.h"

namespace outtest {

class BackupFiles {
public:
    // Writes `kind` (see backup_wav.py) with `frames` frames as `name`; returns its path.
    std::string make(const std::string& name, const std::string& kind, int frames = 4096) {
        const std::string path = folder_ / name;
        const std::string command = std::string(QX_PYTHON) + " " + QX_TESTS_DIR + "/output/backup_wav.py '" + path +
                                    "' " + kind + " " + std::to_string(frames);
        if (std::system(command.c_str()) != 0) std::abort();
        return path;
    }
    std::string fifo(const std::string& name) {
        const std::string path = folder_ / name;
        if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
        return path;
    }
    std::string path(const std::string& name) const { return folder_ / name; }
    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    logtest::TempFolder folder_;
};

// Frame i of a "ramp" file, as libsndfile reads PCM16: n / 32768.
inline float rampFrame(std::int64_t i) { return static_cast<float>((i % 65536) - 32768) / 32768.0f; }

}  // namespace outtest
