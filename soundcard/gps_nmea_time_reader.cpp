#include "soundcard/gps_nmea_time_reader.h"

#include "platform/clock.h"
#include "platform/folders.h"
#include "runtime/instance_config.h"

GpsNmeaTimeReader::GpsNmeaTimeReader(QuendrixInstanceConfig* config, SteadyClock clock)
    : config_(config), clock_(clock), parser_(&config->logger) {}

GpsNmeaTimeReader::~GpsNmeaTimeReader() { stop(); }

std::int64_t GpsNmeaTimeReader::now() const {
    return clock_ != nullptr ? clock_() : static_cast<std::int64_t>(platform::steadyNanoseconds());
}

std::string GpsNmeaTimeReader::devicePath(std::int32_t port, const std::string& name) {
    if (port < 0) return name;
    // Port 0 names no device: its open fails and is reported like any other.
    if (port == 0) return std::string();
    return "/dev/ttyS" + std::to_string(port - 1);
}

void GpsNmeaTimeReader::start() {
    if (running_.load()) return;
    if (thread_.joinable()) (void)thread_.join();
    parser_.resetTiming();
    (void)wake_.waitFor(0);  // a wake left over from the last stop
    running_.exchange(true);
    thread_ = config_->startWorkerThread("NmeaReader", [this] { run(); }, config_->settings.higherPriority);
}

void GpsNmeaTimeReader::stop() {
    if (!running_.exchange(false)) return;
    wake_.set();
    if (const std::error_code error = thread_.join()) {
        config_->logger.log(QuendrixLogger::kWarning, "Failed to join thread: {}", error.message());
    }
    thread_ = platform::Thread();
    closeDevice();
}

void GpsNmeaTimeReader::openDevice(std::int32_t& port, std::string& name) {
    closeDevice();
    parser_.resetTiming();
    bool failureReported = false;
    for (;;) {
        port = config_->settings.nmeaPort.load();
        name = port < 0 ? config_->settings.nmeaDeviceName() : std::string();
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
    config_->logger.log(QuendrixLogger::kInfo, "Successfully opened NMEA device {}", devicePath(port, name));
}

void GpsNmeaTimeReader::run() {
    std::int32_t port = -1;
    std::string name;
    openDevice(port, name);
    if (!running_.load()) return;
    parser_.resetRecogniser();
    char buffer[kReadBytes];
    while (running_.load()) {
        std::size_t count = 0;
        int error = 0;
        const platform::SerialPort::ReadResult result = serial_.read(buffer, sizeof buffer, kReadTimeoutMs, count, error);
        const std::int64_t readTime = now();
        const std::string path = devicePath(port, name);
        switch (result) {
            case platform::SerialPort::ReadResult::kEndOfFile:
                postStatusMessage(config_->statusMessages, kStatusError, "Unexpected EOF for NMEA device {}", path);
                config_->logger.log(QuendrixLogger::kError, "Unexpected EOF for NMEA device {}", path);
                openDevice(port, name);
                break;
            case platform::SerialPort::ReadResult::kError: {
                const std::string text = platform::errorText(error);
                postStatusMessage(config_->statusMessages, kStatusError, "Error reading NMEA device {}: #{} ({})",
                                  path, error, text);
                config_->logger.log(QuendrixLogger::kError, "Error reading NMEA device {}: #{} ({})", path, error,
                                    text);
                openDevice(port, name);
                break;
            }
            case platform::SerialPort::ReadResult::kData:
                parser_.feed(buffer, count, readTime);
                break;
            case platform::SerialPort::ReadResult::kTimeout:
                break;
        }
        if (!running_.load()) break;
        const std::int32_t configuredPort = config_->settings.nmeaPort.load();
        if (configuredPort != port) {
            openDevice(port, name);
        } else if (port < 0 && config_->settings.nmeaDeviceName() != name) {
            openDevice(port, name);
        }
    }
}
