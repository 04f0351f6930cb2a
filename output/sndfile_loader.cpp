/*
 * Loads libsndfile with dlopen on the first forwarded call and passes calls on through function
 * pointers found by name. Each forwarding method runs ensureLoaded and then tests available_, so a
 * missing library gives a failure result and not a jump through null. The callbacks at the end let
 * the library work on a C stream that is already open: table() goes to sfOpenVirtual, with the
 * stream as its user data.
 */
#include "output/sndfile_loader.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <utility>

namespace {

// F is deduced from the member passed in, whose type comes from the library header's prototype. A
// name the library lacks leaves the target null.
template <typename F>
void lookUp(void* library, const char* name, F& target) {
    target = reinterpret_cast<F>(::dlsym(library, name));
}

constexpr const char* kNotLoaded = "Libsndfile not available";

}  // namespace

LibsndFileLoaderImplementation::LibsndFileLoaderImplementation(std::string library)
    : libraryName_(std::move(library)) {}

LibsndFileLoaderImplementation::~LibsndFileLoaderImplementation() {
    // Handles must be closed before this, because unloading may remove the code they depend on.
    if (library_ != nullptr) ::dlclose(library_);
    library_ = nullptr;
}

void LibsndFileLoaderImplementation::ensureLoaded() {
    // Tests library_ and not available_: a library that loaded but lacks a function stays set and
    // ends the search, while a failed dlopen leaves null and is retried.
    if (library_ != nullptr) return;
    ++loadAttempts_;
    // RTLD_NOW makes unresolved functions fail here and not later in the middle of a call.
    library_ = ::dlopen(libraryName_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        available_ = false;
        return;
    }
    lookUp(library_, "sf_open", open_);
    lookUp(library_, "sf_open_virtual", openVirtual_);
    lookUp(library_, "sf_close", close_);
    lookUp(library_, "sf_strerror", strerror_);
    lookUp(library_, "sf_seek", seek_);
    lookUp(library_, "sf_readf_float", readfFloat_);
    // sf_open is not needed: the player opens its files through its own stream.
    available_ = openVirtual_ != nullptr && close_ != nullptr && strerror_ != nullptr && seek_ != nullptr &&
                 readfFloat_ != nullptr;
}

SNDFILE* LibsndFileLoaderImplementation::sfOpen(const char* path, int mode, SF_INFO* info) {
    ensureLoaded();
    // open_ needs its own test because available_ does not cover it.
    if (!available_ || open_ == nullptr) return nullptr;
    return open_(path, mode, info);
}

SNDFILE* LibsndFileLoaderImplementation::sfOpenVirtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* userData) {
    ensureLoaded();
    if (!available_) return nullptr;
    return openVirtual_(io, mode, info, userData);
}

int LibsndFileLoaderImplementation::sfClose(SNDFILE* handle) {
    ensureLoaded();
    if (!available_) return -1;
    return close_(handle);
}

const char* LibsndFileLoaderImplementation::sfStrerror(SNDFILE* handle) {
    ensureLoaded();
    if (!available_) return kNotLoaded;
    return strerror_(handle);
}

sf_count_t LibsndFileLoaderImplementation::sfSeek(SNDFILE* handle, sf_count_t frames, int whence) {
    ensureLoaded();
    if (!available_) return -1;
    return seek_(handle, frames, whence);
}

sf_count_t LibsndFileLoaderImplementation::sfReadfFloat(SNDFILE* handle, float* buffer, sf_count_t frames) {
    ensureLoaded();
    if (!available_) return -1;
    return readfFloat_(handle, buffer, frames);
}

namespace sndfile_vio {

namespace {
std::FILE* streamOf(void* userData) { return static_cast<std::FILE*>(userData); }
}  // namespace

sf_count_t getFileLength(void* userData) {
    std::FILE* f = streamOf(userData);
    if (f == nullptr) return 0;
    // The position is saved and put back, so asking for the length of a 1,000-byte stream at byte
    // 44 leaves it at byte 44.
    const off_t here = ::ftello(f);
    ::fseeko(f, 0, SEEK_END);
    const off_t length = ::ftello(f);
    ::fseeko(f, here, SEEK_SET);
    return length;
}

sf_count_t seek(sf_count_t offset, int whence, void* userData) {
    std::FILE* f = streamOf(userData);
    if (f == nullptr) return -1;
    if (::fseeko(f, static_cast<off_t>(offset), whence) != 0) return -1;
    // The library expects the new absolute position, not fseeko's zero.
    return ::ftello(f);
}

sf_count_t read(void* buffer, sf_count_t count, void* userData) {
    std::FILE* f = streamOf(userData);
    if (f == nullptr || count <= 0) return 0;
    // An element size of 1 makes the result a byte count, also for a short read at the end.
    return static_cast<sf_count_t>(std::fread(buffer, 1, static_cast<std::size_t>(count), f));
}

sf_count_t write(const void* buffer, sf_count_t count, void* userData) {
    std::FILE* f = streamOf(userData);
    if (f == nullptr || count <= 0) return 0;
    return static_cast<sf_count_t>(std::fwrite(buffer, 1, static_cast<std::size_t>(count), f));
}

sf_count_t tell(void* userData) {
    std::FILE* f = streamOf(userData);
    if (f == nullptr) return 0;
    return ::ftello(f);
}

SF_VIRTUAL_IO table() { return SF_VIRTUAL_IO{getFileLength, seek, read, write, tell}; }

}  // namespace sndfile_vio
