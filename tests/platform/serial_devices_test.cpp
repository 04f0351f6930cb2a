/*
 * Checks device discovery and port numbering against a throwaway folder that stands in for /dev,
 * so results don't depend on the machine's hardware. Each test fills the folder with plain files,
 * scans it, and compares the names found; the first test then feeds that list into the number
 * lookup.
 */
#include "platform/serial_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class SerialDeviceFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place with the name it created.
        char pattern[] = "/tmp/qx-serial-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    void add(const std::string& name) const {
        // Names such as serial/by-id/... need their subfolders before the file can be opened.
        fs::create_directories((root_ / name).parent_path());
        std::ofstream(root_ / name).put('\0');
    }

    fs::path root_;
};

TEST_F(SerialDeviceFolder, FindsTheSerialKindsInOrderByNumberAndNothingElse) {
    // Added out of order on purpose: sorted as text, ttyS10 would come before ttyS2.
    for (const char* name : {"ttyS10", "ttyS2", "ttyS0", "ttyS20", "ttyUSB1", "ttyUSB0", "ttyACM0", "ttySAC0",
                             "ttyS", "tty0", "ttyUSBx", "console", "serial/by-id/usb-GPS_Receiver-if00",
                             "serial/by-id/usb-Another-if00", "serial/by-path/pci-0:1",
                             // Names the settings file and the pages could not carry as they are.
                             "serial/by-id/usb-Odd\nName", "ttyUSB 2"}) {
        add(name);
    }
    const std::vector<std::string> found = platform::findSerialDevices(root_);
    const std::vector<std::string> expected{"/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyS20",
                                            "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0",
                                            "/dev/serial/by-id/usb-Another-if00",
                                            "/dev/serial/by-id/usb-GPS_Receiver-if00"};
    EXPECT_EQ(found, expected);

    // The numbered ports name ttyS0 to ttyS14 already; the rest follow from 16 on.
    const std::vector<std::string> rest = platform::unnumberedSerialDevices(found);
    // Skips ttyS0, ttyS2 and ttyS10, which have fixed numbers; ttyS20 lies beyond ttyS14 and
    // stays.
    ASSERT_EQ(rest, std::vector<std::string>(expected.begin() + 3, expected.end()));
    // Up to 15 the device is ttyS(number - 1), found or not: ttyS14 was never added. From 16 on it
    // is rest[number - 16], so the six entries end at 21 and 22 gives an empty name.
    const struct {
        std::int32_t number;
        const char* device;
    } numbers[] = {{1, "/dev/ttyS0"},    {3, "/dev/ttyS2"},    {15, "/dev/ttyS14"}, {16, "/dev/ttyS20"},
                   {17, "/dev/ttyUSB0"}, {21, "/dev/serial/by-id/usb-GPS_Receiver-if00"},
                   {22, ""},             {0, ""},               {-9999, ""}};
    for (const auto& row : numbers) {
        EXPECT_EQ(platform::serialDeviceOfNumber(row.number, rest), row.device) << row.number;
    }
}

TEST_F(SerialDeviceFolder, AFolderThatCannotBeReadHoldsNoDevices) {
    EXPECT_TRUE(platform::findSerialDevices(root_ / "missing").empty());
    add("ttyUSB0");
    EXPECT_EQ(platform::findSerialDevices(root_), std::vector<std::string>{"/dev/ttyUSB0"});
}

}  // namespace
