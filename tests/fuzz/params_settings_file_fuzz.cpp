// Random bytes as the settings file, read into the whole parameter tree: the
// INI reader (long lines, sections, keys, escapes, line ends) and every saved
// parameter's setter with the file's value. Whatever the file, what the tree
// then saves reads back into a second tree that saves it byte for byte again:
// a value that changes on its way through the file is a fault.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "params/settings_file.h"
#include "params/tree_test_support.h"

namespace {

void writeAll(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Harness {
    Harness() {
        char pattern[] = "/tmp/qx-settings-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
    }
    // The folder goes when the run ends; a crash leaves it for a look.
    ~Harness() {
        for (const char* name : {"/input.ini", "/saved.ini"}) std::remove((folder + name).c_str());
        ::rmdir(folder.c_str());
    }
    std::string folder;
    treetest::TreeFixture loaded;
    treetest::TreeFixture reloaded;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const std::string input = harness.folder + "/input.ini";
    const std::string saved = harness.folder + "/saved.ini";
    writeAll(input, std::string_view(reinterpret_cast<const char*>(data), size));
    if (!loadSettings(*harness.loaded.model, input)) std::abort();
    // What a save writes, without the save's flushes to the disk (a few a
    // second at most), which the settings file tests cover.
    const std::string first = diskText(serialiseSettings(*harness.loaded.model, ParameterModel::kWholeTreeId));
    writeAll(saved, first);
    if (!loadSettings(*harness.reloaded.model, saved)) std::abort();
    if (diskText(serialiseSettings(*harness.reloaded.model, ParameterModel::kWholeTreeId)) != first) std::abort();
    // The trees' logs are read by nobody here.
    harness.loaded.log.sink->clear();
    harness.reloaded.log.sink->clear();
    return 0;
}
