#pragma once
// SettingsRecord: the current value of every decoder setting in plain fields,
// between the parameter tree and the running parts. The copy walk fills it from
// the parameters; the settings applier compares it with the copy it applied
// last and writes what changed into the run-time settings. Its defaults are the
// parameters' initial values: the tree is built from a fresh record.
//
// CommonBase holds the web interface's own three settings, which the web server
// starts with; the copy walk writes them there rather than into the record.
//
// Units are those of the feeding parameter; selection fields hold the value of
// the selected option (not its position). Text fields hold at most the length
// given beside them; the copy walk never writes a longer text.

#include "runtime/runtime_settings.h"
#include <cstddef>
#include <cstdint>
#include <string>

struct CommonBase {

    bool webEnabled = true;
    std::int32_t webPort = 8080;
    std::string webWhiteList = "/0";

    bool operator==(const CommonBase&) const = default;
};

struct SettingsRecord {
    static constexpr std::size_t kKeyTextLength = 32;
    static constexpr std::size_t kBackupFileLength = 260;
    static constexpr std::size_t kMulticastTextLength = 64;
    static constexpr std::size_t kNmeaDeviceNameLength = 256;

    bool decoderEnabled = true;
    bool streamProtected = false;
    std::string newPassword;    // typed in the web interface; never saved
    std::string newHashKey;     // typed in the web interface; never saved
    std::string streamHashKey;  // 32 hexadecimal digits; a change becomes the pending stream key
    std::int32_t udpPort = 8854;  // the parameter allows up to 99,999; only up to 65,535 is applied
    std::int32_t fmDevice = 0;
    std::string fmDeviceName;  // the chosen card's name as listed; empty: the default device
    float fmVolume = 1.0f;      // linear gain
    float delaySeconds = 1.0f;
    float gpsDelay = 0.0f;      // seconds
    bool tiltEnabled = false;
    float tiltRc = 5.0f;
    bool highTiltEnabled = false;
    float highTiltRc = 0.0f;
    bool backupEnabled = false;
    std::string backupFile;
    float backupTimeout = 60.0f;  // seconds
    bool backupForce = false;
    bool shortDropsEnabled = false;
    float dropMeasureTime = 180.0f;  // seconds
    // Lost time as a share of the measurement window, 0 to 0.5.
    float dropOnAbove = RuntimeSettings::kDefaultDropOnAbove;
    float dropOffBelow = RuntimeSettings::kDefaultDropOffBelow;
    float dropMinSeconds = 5.0f;
    float dropMinCount = 2.5f;
    bool testToneEnabled = false;
    std::int32_t testSignal = 0;
    float testFrequency = 400.0f;  // Hz
    // Written by the settings applier only: an active or pending stream key exists.
    bool streamKeyPresent = false;
    std::string multicastGroup;             // empty: unicast
    std::string multicastInterfaceAddress;  // IPv4 address of the chosen adapter; empty: the system's choice
    std::int32_t multicastInterface = -1;   // -1: "Automatic"
    bool monitorEnabled = false;
    std::int32_t deemphasis = 1;  // 0 none, 1 = 50 us, 2 = 75 us
    std::int32_t monitorDevice = 0;
    std::string monitorDeviceName;  // as fmDeviceName
    float monitorVolume = 1.0f;
    float backupRewindHours = 0.0f;
    bool fileOnStreamDrop = false;
    bool fileOnStreamOk = false;
    bool gpsEnabled = false;
    std::int32_t nmeaPort = -1;  // -1: the named device; 1 to 15: COM1 to COM15
    std::string nmeaDeviceName;
    bool measureLoopback = false;

    bool operator==(const SettingsRecord&) const = default;
};
