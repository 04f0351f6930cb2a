/*
 * Keeps the text areas of all columns in one zero-filled block and finds them by offset: column 2
 * has its labels at byte 32,772 and its numbers at 40,965.
 */
#include "params/client_text_buffers.h"

ClientTextBuffers::ClientTextBuffers()
    : storage_(new char[kColumnBytes * static_cast<std::size_t>(kClientColumns)]()) {}

char* ClientTextBuffers::labelArea(int column) {
    if (column < 0 || column >= kClientColumns) return nullptr;
    return storage_.get() + static_cast<std::size_t>(column) * kColumnBytes;
}

char* ClientTextBuffers::numberArea(int column) {
    char* area = labelArea(column);
    return area == nullptr ? nullptr : area + kAreaBytes;
}

char* threadValueTextArea() {
    thread_local char area[ClientTextBuffers::kAreaBytes];
    return area;
}
