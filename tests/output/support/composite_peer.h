#pragma once
// The numpy composite source and level meter (composite_peer.py) as the
// monitoring tests use them: a composite with its true pilot phase per
// sample, and the levels of given tones in a decoded left and right.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace peer {

template <typename T>
std::vector<T> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<T> data(bytes / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
    return data;
}

inline void writeFile(const std::filesystem::path& path, const std::vector<float>& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(float)));
}

inline std::string run(const std::string& arguments) {
    const std::string command = std::string(QX_PYTHON) + " " + QX_TESTS_DIR + "/output/composite_peer.py " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + text);
    return text;
}

// A folder of its own for one test's files, removed with it.
class Folder {
public:
    explicit Folder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / ("qx-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path_);
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Composite {
    std::vector<float> samples;
    std::vector<double> phase;  // cycles in [0, 1)
    std::vector<float> rds;     // the modulated RDS baseband
};

// `options` as composite_peer.py's generate takes them.
inline Composite generate(const Folder& folder, const std::string& options) {
    run("generate " + folder.path().string() + " " + options);
    return Composite{readFile<float>(folder.path() / "composite.f32"), readFile<double>(folder.path() / "phase.f64"),
                     readFile<float>(folder.path() / "rds.f32")};
}

struct Levels {
    double left;
    double right;
};

// Amplitude of each tone (Hz) in left and right, samples `skip` on; with a
// segment length, the median over segments of that length.
inline std::map<double, Levels> measure(const Folder& folder, const std::vector<float>& left,
                                        const std::vector<float>& right, std::size_t skip,
                                        const std::vector<double>& tones, std::size_t segment = 0) {
    const auto l = folder.path() / "left.f32";
    const auto r = folder.path() / "right.f32";
    writeFile(l, left);
    writeFile(r, right);
    std::string list;
    for (const double f : tones) {
        if (!list.empty()) list += ',';
        list += std::to_string(f);
    }
    std::istringstream out(run("measure " + l.string() + " " + r.string() + " " + std::to_string(skip) + " " + list + " " +
                                std::to_string(segment)));
    std::map<double, Levels> levels;
    std::string word;
    double f = 0.0;
    Levels level{};
    while (out >> word >> f >> level.left >> level.right) levels[f] = level;
    return levels;
}

}  // namespace peer
