/*
 * Scans device folders for serial devices and turns list numbers into device paths. A scan reads
 * the entry names, picks the numbered kinds by prefix and digits, sorts each kind numerically and
 * appends the by-id names. A filter then drops the paths that fixed numbers already cover. The
 * process-wide list is built on first use, and a number from 16 up is an index into such a list,
 * so the order decides which device a number means.
 */
#include "platform/serial_devices.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

namespace {

constexpr std::array<std::string_view, 3> kNumberedKinds{"ttyS", "ttyUSB", "ttyACM"};
constexpr std::string_view kById = "serial/by-id";

// The number after `prefix`, or -1 when the rest is not all digits.
long numberAfter(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return -1;
    long number = 0;
    const char* begin = name.data() + prefix.size();
    const char* end = name.data() + name.size();
    const auto [at, error] = std::from_chars(begin, end, number);
    // Parsing must reach the end of the name, so "ttyS4x" gives -1, as does a number too large for
    // long.
    return error == std::errc() && at == end ? number : -1;
}

std::vector<std::string> entryNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return names;
    // Stepping with an error code keeps a failing read from throwing; the names read so far are
    // returned.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::string name = it->path().filename().string();
        // The names go into settings files and pages as they are: printable ASCII only.
        if (std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; })) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace

std::vector<std::string> findSerialDevices(const std::filesystem::path& devFolder) {
    const std::vector<std::string> names = entryNames(devFolder);
    std::vector<std::string> found;
    for (const std::string_view kind : kNumberedKinds) {
        std::vector<std::pair<long, std::string>> numbered;
        for (const std::string& name : names) {
            const long number = numberAfter(name, kind);
            // Digits only after the kind: "ttySAC0" is another kind of device.
            if (number >= 0) numbered.emplace_back(number, name);
        }
        // Pairs compare by number first, so ttyUSB2 comes before ttyUSB10, which a sort by name
        // would reverse.
        std::sort(numbered.begin(), numbered.end());
        // The path starts with /dev whichever folder was scanned.
        for (auto& [number, name] : numbered) found.push_back("/dev/" + name);
    }
    std::vector<std::string> byId = entryNames(devFolder / kById);
    std::sort(byId.begin(), byId.end());
    for (const std::string& name : byId) found.push_back("/dev/" + std::string(kById) + "/" + name);
    return found;
}

std::vector<std::string> unnumberedSerialDevices(std::span<const std::string> found) {
    std::vector<std::string> rest;
    for (const std::string& path : found) {
        const long number = numberAfter(path, "/dev/ttyS");
        // ttyS0 to ttyS14 are skipped here, while ttyS15 has no fixed number and stays.
        if (number >= 0 && number < kNumberedSerialPorts) continue;
        if (rest.size() == kMostFoundSerialDevices) break;
        rest.push_back(path);
    }
    return rest;
}

std::span<const std::string> serialDevicesAtStart() {
    // The static is initialised once even when threads race to the first call, and the const
    // vector keeps the returned span valid.
    static const std::vector<std::string> devices = unnumberedSerialDevices(findSerialDevices("/dev"));
    return devices;
}

std::string serialDeviceOfNumber(std::int32_t number, std::span<const std::string> unnumbered) {
    if (number >= 1 && number <= kNumberedSerialPorts) return "/dev/ttyS" + std::to_string(number - 1);
    // Number 16 maps to index 0. The lower bound is tested first, so the difference is not
    // negative when it is cast to an unsigned size.
    if (number >= kFirstFoundSerialDevice &&
        static_cast<std::size_t>(number - kFirstFoundSerialDevice) < unnumbered.size()) {
        return unnumbered[static_cast<std::size_t>(number - kFirstFoundSerialDevice)];
    }
    return std::string();
}

}  // namespace platform
