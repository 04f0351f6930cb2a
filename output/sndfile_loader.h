#pragma once
// Run-time access to libsndfile. The decoder does not need the library to run:
// it is loaded on first use, its functions are looked up by name, and when it
// or one of the five functions the backup player needs is missing, opening a
// backup file fails with "Libsndfile not available" while everything else
// works. The program includes only the library's header and links nothing of it.
//
// A missing library is looked for again at every use, so one installed while
// the decoder runs is found at the next open; a library that lacks a needed
// function is never asked again by the same loader.
//
// Each backup file holder owns one loader, used by one thread at a time; the
// system counts the loads, so several loaders may hold the library at once.

#include <sndfile.h>

#include <cstdio>
#include <string>

class LibsndFileLoader {
public:
    virtual ~LibsndFileLoader() = default;
    // Each forwarding call loads the library first when no load has succeeded yet.
    virtual SNDFILE* sfOpen(const char* path, int mode, SF_INFO* info) = 0;
    virtual SNDFILE* sfOpenVirtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* userData) = 0;
    virtual int sfClose(SNDFILE* handle) = 0;
    virtual const char* sfStrerror(SNDFILE* handle) = 0;
    virtual sf_count_t sfSeek(SNDFILE* handle, sf_count_t frames, int whence) = 0;
    virtual sf_count_t sfReadfFloat(SNDFILE* handle, float* buffer, sf_count_t frames) = 0;
    // Whether a load succeeded and found every needed function; loads nothing.
    virtual bool isAvailable() const = 0;
};

class LibsndFileLoaderImplementation final : public LibsndFileLoader {
public:
    // The library by its soname; never a path, so nothing is picked up from
    // the working directory.
    static constexpr const char* kDefaultLibrary = "libsndfile.so.1";

    explicit LibsndFileLoaderImplementation(std::string library = kDefaultLibrary);
    ~LibsndFileLoaderImplementation() override;
    LibsndFileLoaderImplementation(const LibsndFileLoaderImplementation&) = delete;
    LibsndFileLoaderImplementation& operator=(const LibsndFileLoaderImplementation&) = delete;

    SNDFILE* sfOpen(const char* path, int mode, SF_INFO* info) override;
    SNDFILE* sfOpenVirtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* userData) override;
    // The four below are meant for a handle that sfOpenVirtual gave; without
    // the library they fail (-1, or a fixed text) instead of calling nowhere.
    int sfClose(SNDFILE* handle) override;
    const char* sfStrerror(SNDFILE* handle) override;
    sf_count_t sfSeek(SNDFILE* handle, sf_count_t frames, int whence) override;
    sf_count_t sfReadfFloat(SNDFILE* handle, float* buffer, sf_count_t frames) override;
    bool isAvailable() const override { return available_; }

    // Times this loader asked the system for the library (diagnostics, tests).
    int loadAttempts() const { return loadAttempts_; }

private:
    void ensureLoaded();

    std::string libraryName_;
    bool available_ = false;
    void* library_ = nullptr;
    int loadAttempts_ = 0;
    decltype(&::sf_open) open_ = nullptr;
    decltype(&::sf_open_virtual) openVirtual_ = nullptr;
    decltype(&::sf_close) close_ = nullptr;
    decltype(&::sf_strerror) strerror_ = nullptr;
    decltype(&::sf_seek) seek_ = nullptr;
    decltype(&::sf_readf_float) readfFloat_ = nullptr;
};

// The virtual-I/O callbacks through which libsndfile reads a C stream that the
// program opened itself; the stream is the user data. Positions, lengths and
// counts are bytes, 64-bit. A null stream gives 0 (vioSeek: -1).
namespace sndfile_vio {
sf_count_t getFileLength(void* userData);
sf_count_t seek(sf_count_t offset, int whence, void* userData);
sf_count_t read(void* buffer, sf_count_t count, void* userData);
sf_count_t write(const void* buffer, sf_count_t count, void* userData);
sf_count_t tell(void* userData);
// The five in libsndfile's table order.
SF_VIRTUAL_IO table();
}  // namespace sndfile_vio
