#pragma once
// The serial devices a GPS receiver may be on, and the numbers the NMEA
// device list gives them. Numbers 1 to 15 open /dev/ttyS0 to /dev/ttyS14:
// settings files store these numbers (as COM1 to COM15), so they name the same
// devices on every machine whether present or not. From 16 on, the numbers go
// to the other devices found under /dev at the first look, in the order found;
// that list is kept for the life of the process, so a number names one device
// for as long as the program runs. Settings files store those by path.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::int32_t kNumberedSerialPorts = 15;
inline constexpr std::int32_t kFirstFoundSerialDevice = kNumberedSerialPorts + 1;
// More would only lengthen a list nobody reads to the end.
inline constexpr std::size_t kMostFoundSerialDevices = 64;

// The serial devices below `devFolder`, named as under /dev: the ttyS ports
// that exist, every ttyUSB and ttyACM device, and every entry of
// serial/by-id. Ordered by kind (in that order), then by number, by-id entries
// by name. Names with anything but printable ASCII are left out. Nothing (and
// no error) for a folder that cannot be read.
std::vector<std::string> findSerialDevices(const std::filesystem::path& devFolder);

// The found devices that the numbered ports do not already name.
std::vector<std::string> unnumberedSerialDevices(std::span<const std::string> found);

// unnumberedSerialDevices of /dev, looked up once.
std::span<const std::string> serialDevicesAtStart();

// The device a number of the list opens: "" for one that names none.
std::string serialDeviceOfNumber(std::int32_t number, std::span<const std::string> unnumbered);

}  // namespace platform
