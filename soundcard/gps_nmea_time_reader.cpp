/*
 * Runs a worker thread that reads a serial NMEA device and feeds the bytes to the parser with the
 * time the read returned. The loop in run opens the device, reads with a time-out, then looks for
 * silence and for a changed port or name. Ends of file and read errors go through
 * reopenAfterFault, which waits longer as faults follow one another. The loop and its waits check
 * running_, and wake_ cuts a wait short; stop uses both and joins the thread before it closes the
 * device.
 */
#include "soundcard/gps_nmea_time_reader.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/serial_devices.h"
#include "runtime/instance_config.h"
#include "runtime/saturating.h"

GpsNmeaTimeReader::GpsNmeaTimeReader(QuendrixInstanceConfig* config, const platform::SteadyClock& clock)
    : config_(config), clock_(clock), parser_(&config->logger) {}

// A failed join is logged through the config, so the config must outlive the reader.
GpsNmeaTimeReader::~GpsNmeaTimeReader() { stop(); }

std::int64_t GpsNmeaTimeReader::now() const { return clock_.nanoseconds(); }

std::string GpsNmeaTimeReader::devicePath(std::int32_t port, const std::string& name) {
    if (port == -1) return name;
    // Any other number outside the list (0, a device stored by a path that is
    // gone) names no device: its open fails and is reported like any other.
    return platform::serialDeviceOfNumber(port, platform::serialDevicesAtStart());
}

// Doubles kRetryMs once for each earlier fault: 0 gives kRetryMs itself, 3 gives eight times that,
// unless the cap is lower. The loop ends once the cap is reached, so a very large count cannot
// overflow the wait.
int GpsNmeaTimeReader::reopenWaitMs(std::int32_t repeats) {
    int wait = kRetryMs;
    for (std::int32_t i = 0; i < repeats && wait < kLongestReopenWaitMs; ++i) wait *= 2;
    return std::min(wait, kLongestReopenWaitMs);
}

// The name counts only while the port is -1, so editing it under a numbered port reopens nothing.
bool GpsNmeaTimeReader::configurationChanged(std::int32_t port, const std::string& name) const {
    const std::int32_t configuredPort = config_->settings.nmeaPort.load();
    if (configuredPort != port) return true;
    return port == -1 && config_->settings.nmeaDeviceName() != name;
}

void GpsNmeaTimeReader::start() {
    if (running_.load()) return;
    if (thread_.joinable()) (void)thread_.join();
    parser_.resetTiming();
    (void)wake_.waitFor(0);  // a wake left over from the last stop
    // Set before the thread starts, since run and openDevice give up when they find it false.
    running_.exchange(true);
    thread_ = config_->startWorkerThread("NmeaReader", [this] { run(); }, config_->settings.higherPriority);
}

void GpsNmeaTimeReader::stop() {
    if (!running_.exchange(false)) return;
    // Comes after the flag is cleared, so a wait ended by it finds running_ false and does not
    // retry.
    wake_.set();
    if (const std::error_code error = thread_.join()) {
        config_->logger.log(QuendrixLogger::kWarning, "Failed to join thread: {}", error.message());
    }
    thread_ = platform::Thread();
    closeDevice();
}

// Tries until a device opens or a stop comes. After a stop the device may be closed, so callers
// check running_ before they read. On return, port and name hold the settings of the last attempt.
void GpsNmeaTimeReader::openDevice(std::int32_t& port, std::string& name, bool announce) {
    closeDevice();
    parser_.resetTiming();
    bool failureReported = false;
    for (;;) {
        // Read anew on each attempt, so a setting corrected while the open keeps failing is used
        // on the next try.
        port = config_->settings.nmeaPort.load();
        name = port == -1 ? config_->settings.nmeaDeviceName() : std::string();
        const std::string path = devicePath(port, name);
        const int error = serial_.open(path, port > 0);
        if (error == 0) break;
        if (!running_.load()) return;
        if (!failureReported) {
            const std::string text = platform::errorText(error);
            postStatusMessage(config_->statusMessages, kStatusError, "Failed to open NMEA device {}: error #{} ({})",
                              path, error, text);
            config_->logger.log(QuendrixLogger::kError, "Failed to open NMEA device {}: error #{} ({})", path, error,
                                text);
            failureReported = true;
        }
        // A stop ends the wait at once.
        (void)wake_.waitFor(kRetryMs);
        if (!running_.load()) return;
    }
    opens_.fetch_add(1, std::memory_order_relaxed);
    // A device just opened has had no time to send.
    silence_.sinceNs = now();
    // Without raw mode the line is read as it is (its time-outs and line settings as they were).
    if (serial_.modeError() != 0) config_->logger.log(QuendrixLogger::kError, "Failed to set comm timeouts");
    // A reopen in a series of faults passes quietly, unless it had to wait for the device.
    if (announce || failureReported) {
        config_->logger.log(QuendrixLogger::kInfo, "Successfully opened NMEA device {}", devicePath(port, name));
    }
}

// Silence is judged by the parser's published count, so bytes that do not raise it still count as
// silence. A start at 2,000,000,000 ns and a read at 5,500,000,000 ns give 3.5 s, which a warning
// would cut to 3.
void GpsNmeaTimeReader::watchSilence(const std::string& path, std::int64_t nowNs) {
    const std::uint64_t published = parser_.publishedCount();
    const double silent = static_cast<double>(nowNs - silence_.sinceNs) / 1e9;
    if (published != silence_.published) {
        if (silence_.reported) {
            postStatusMessage(config_->statusMessages, kStatusNotice, "NMEA sentences from {} again after {:.0f} s",
                              path, silent);
            config_->logger.log(QuendrixLogger::kInfo, "NMEA sentences from {} again after {:.0f} s", path, silent);
        }
        silence_ = Silence{published, nowNs, false};
    } else if (!silence_.reported && silent > kSilenceSeconds) {
        const auto seconds = static_cast<long long>(silent);
        postStatusMessage(config_->statusMessages, kStatusWarning, "No NMEA sentences from {} for {} s", path,
                          seconds);
        config_->logger.log(QuendrixLogger::kWarning, "No NMEA sentences from {} for {} s", path, seconds);
        silence_.reported = true;
    }
}

// The device is closed during the wait. A stop ends the wait at once, and a
// changed port or name within a read's time-out: that device starts a new series.
void GpsNmeaTimeReader::reopenAfterFault(std::int32_t& faults, std::int32_t& port, std::string& name) {
    closeDevice();
    const int wait = reopenWaitMs(faults);
    bool changed = false;
    // Waiting in slices of kReadTimeoutMs lets a changed setting be noticed early; the last slice
    // is only the time left.
    for (int waited = 0; waited < wait && running_.load(); waited += kReadTimeoutMs) {
        changed = configurationChanged(port, name);
        if (changed) break;
        (void)wake_.waitFor(std::min(kReadTimeoutMs, wait - waited));
    }
    if (!running_.load()) return;
    if (changed) faults = 0;
    const bool announce = faults == 0;
    saturatingIncrement(faults);
    openDevice(port, name, announce);
}

void GpsNmeaTimeReader::run() {
    std::int32_t port = -1;
    std::string name;
    openDevice(port, name);
    if (!running_.load()) return;
    parser_.resetRecogniser();
    char buffer[kReadBytes];
    // Ends of file and read errors since data last came.
    std::int32_t faults = 0;
    // Starts from the present count, so what was published before this start does not pass for new
    // data.
    silence_ = Silence{parser_.publishedCount(), now(), false};
    while (running_.load()) {
        std::size_t count = 0;
        int error = 0;
        const platform::SerialPort::ReadResult result = serial_.read(buffer, sizeof buffer, kReadTimeoutMs, count, error);
        const std::int64_t readTime = now();
        // Built before a reopen can change port and name, so the messages below name the device
        // that was read.
        const std::string path = devicePath(port, name);
        switch (result) {
            case platform::SerialPort::ReadResult::kEndOfFile:
                if (faults == 0) {
                    postStatusMessage(config_->statusMessages, kStatusError, "Unexpected EOF for NMEA device {}",
                                      path);
                    config_->logger.log(QuendrixLogger::kError, "Unexpected EOF for NMEA device {}", path);
                }
                reopenAfterFault(faults, port, name);
                break;
            case platform::SerialPort::ReadResult::kError:
                if (faults == 0) {
                    const std::string text = platform::errorText(error);
                    postStatusMessage(config_->statusMessages, kStatusError,
                                      "Error reading NMEA device {}: #{} ({})", path, error, text);
                    config_->logger.log(QuendrixLogger::kError, "Error reading NMEA device {}: #{} ({})", path,
                                        error, text);
                }
                reopenAfterFault(faults, port, name);
                break;
            case platform::SerialPort::ReadResult::kData:
                // Data ends the series: the next fault is reported again and waits the shortest
                // time.
                faults = 0;
                parser_.feed(buffer, count, readTime);
                break;
            // Not a fault: the checks below still run, which is how a quiet device is noticed.
            case platform::SerialPort::ReadResult::kTimeout:
                break;
        }
        if (!running_.load()) break;
        // After a reopen readTime is older than the new start of silence, which gives a negative
        // duration, not a false warning.
        watchSilence(path, readTime);
        if (configurationChanged(port, name)) {
            faults = 0;
            openDevice(port, name);
        }
    }
}
