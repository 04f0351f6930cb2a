#pragma once
// A serial device opened for reading only, the way a GPS receiver's NMEA
// output is read: never written to, never the process's controlling
// terminal, held exclusively while open.
//
// Only character devices are opened. A path to anything else (a FIFO, a
// regular file, a folder) is refused with ENODEV before a read could hang on
// it; the open itself is non-blocking, so a FIFO without a writer does not
// hang it either. Every terminal gets raw mode with echo off: a terminal's
// default settings would echo the receiver's own sentences back to it. The
// line settings (9600 baud, 8 data bits, no parity, one stop bit) are set only
// when asked, for numbered serial ports; whatever was changed is restored on
// close. A line that refuses these settings stays open and is read as it is;
// modeError() tells the caller.
//
// One thread uses an object at a time.

#include <termios.h>

#include <cstddef>
#include <string>

namespace platform {

class SerialPort {
public:
    enum class ReadResult { kData, kTimeout, kEndOfFile, kError };

    SerialPort() = default;
    ~SerialPort() { close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Closes what is open, then opens `path`. 0 on success, else the system's
    // error number (ENODEV for a path that is no character device).
    int open(const std::string& path, bool setLine9600);
    // Restores the saved terminal settings and closes; nothing when closed.
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // The error number with which the open line refused its settings (raw
    // mode, and the line settings when asked), or 0.
    int modeError() const { return modeError_; }

    // Waits up to `timeoutMs` for data and reads at most `size` bytes into
    // `buffer`. kData sets `count`; kError sets `error` (errno). A terminal
    // whose other side has gone reads as end of file.
    ReadResult read(char* buffer, std::size_t size, int timeoutMs, std::size_t& count, int& error);

private:
    int fd_ = -1;
    bool savedValid_ = false;
    bool exclusive_ = false;
    int modeError_ = 0;
    termios saved_{};
};

}  // namespace platform
