#pragma once
// Text buffers into which parameters write the texts they hand out. Each browser
// column has one area of 16,386 bytes: the first 8,193 bytes take label texts,
// the rest the number-only texts of the sliders, so a caller may ask for a
// label and then the number of the same parameter before copying either. A
// text stays valid until the next text of the same kind for the same column;
// the web workers that ask for them hold the request mutex, so one column is
// never written by two threads at once.
//
// Value texts (what the settings file stores) are asked for by the web workers,
// the walks and the settings save, which run on different threads under
// different locks; each thread therefore gets its own value-text area.

#include <cstddef>
#include <memory>

#include "params/param_records.h"

class ClientTextBuffers {
public:
    static constexpr std::size_t kColumnBytes = 16386;
    static constexpr std::size_t kAreaBytes = 8193;
    // Longest text written into an area, without its terminator.
    static constexpr std::size_t kMaxTextLength = 8191;

    ClientTextBuffers();
    ClientTextBuffers(const ClientTextBuffers&) = delete;
    ClientTextBuffers& operator=(const ClientTextBuffers&) = delete;

    // Null for a column outside 0 to 30.
    char* labelArea(int column);
    char* numberArea(int column);

private:
    std::unique_ptr<char[]> storage_;
};

// The calling thread's value-text area (kAreaBytes bytes); valid until the
// thread's next value text.
char* threadValueTextArea();
