#pragma once
// Gives the GPS-synchronised output the UTC second of day. On a thread of its
// own it reads the NMEA sentences a GPS receiver sends over a serial device
// and publishes, through its burst parser, the second of day with a smoothed
// steady-clock time of the burst that carried it.
//
// The device: NMEA port n >= 1 is /dev/ttyS{n-1} (9600 baud, 8N1); port -1 is
// the configured device name, taken as it is. The reader opens nothing else
// and never writes to it. It reopens after end of file, after a read error and
// whenever the configured port or name changes; a device that cannot be
// opened is retried every second, its failure reported once per series.
//
// Threads: the owner's control thread constructs, starts, stops and destroys
// it; the reader thread reads; the sound-card callback thread reads what the
// parser publishes.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/futex_event.h"
#include "platform/serial_port.h"
#include "platform/thread.h"
#include "soundcard/nmea_burst_parser.h"

class QuendrixInstanceConfig;

class GpsNmeaTimeReader {
public:
    static constexpr int kReadTimeoutMs = 250;
    static constexpr int kRetryMs = 1000;
    static constexpr std::size_t kReadBytes = 64;

    // Steady-clock nanoseconds; the system's unless a test injects its own.
    using SteadyClock = std::int64_t (*)();

    explicit GpsNmeaTimeReader(QuendrixInstanceConfig* config, SteadyClock clock = nullptr);
    ~GpsNmeaTimeReader();
    GpsNmeaTimeReader(const GpsNmeaTimeReader&) = delete;
    GpsNmeaTimeReader& operator=(const GpsNmeaTimeReader&) = delete;

    // Resets the timing filter and starts the reader thread at the receive
    // priority; nothing when it runs already.
    void start();
    // Ends the thread (within a read's time-out, or at once while it waits to
    // retry an open), then restores and closes the device. Nothing when not
    // running.
    void stop();
    bool running() const { return running_.load(); }

    // The published second of day (acquire) and the stamps behind it.
    std::uint32_t latestNmeaSecond() const { return parser_.latestSecond(); }
    const NmeaStampHistory& timeStamps() const { return parser_.stamps(); }
    const NmeaBurstParser& parser() const { return parser_; }

    // The device path for an NMEA port number and configured name.
    static std::string devicePath(std::int32_t port, const std::string& name);

private:
    void run();
    void openDevice(std::int32_t& port, std::string& name);
    void closeDevice() { serial_.close(); }
    std::int64_t now() const;

    QuendrixInstanceConfig* const config_;
    const SteadyClock clock_;
    std::atomic<bool> running_{false};
    NmeaBurstParser parser_;
    platform::SerialPort serial_;
    platform::FutexEvent wake_;
    platform::Thread thread_;
};
