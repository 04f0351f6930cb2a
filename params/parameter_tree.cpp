/*
 * Declares the parameters as one constant table and turns it into live objects. For each row,
 * buildParameterTree makes a header, create picks the class and reads the start value from the
 * settings record, the web settings, a running part or a GPS read-out, and the model takes
 * ownership. Presentation flags and the row's action follow before the next row is touched, so a
 * row can rely on the ones above it. Table order is therefore both the display order and the build
 * order. The choice lists and the context's pointers must be in place before the build starts.
 */
#include "params/parameter_tree.h"

#include <memory>
#include <stdexcept>

#include "runtime/instance_config.h"
#include "build_info.h"
#include "params/message_list.h"
#include "params/param_display.h"
#include "params/param_enum.h"
#include "params/parameter_model.h"
#include "params/walks.h"
#include "runtime/gps_status.h"
#include "runtime/packet_history.h"

namespace {

using R = SettingsRecord;
using S = SettingsSection;
using K = ParamKind;
using E = EnableRule;

// The depth travels in the size field, which create passes to PSubLevel. Rows are not nested
// inside a group: a row belongs to the headers before it, and a group reaches up to the next
// header of the same or a smaller depth. Moving a row past a group line thus moves it to another
// group.
constexpr TreeEntry group(std::int32_t id, std::int32_t depth, const char* name1, const char* name2 = nullptr,
                          EnableRule enable = EnableRule::Unset) {
    return TreeEntry{.id = id, .kind = K::SubLevel, .names = {name1, name2}, .size = depth, .enable = enable};
}

// The rule and the id it refers to are only stored in the row; neither create nor
// applyPresentation reads them. The id stays -1 for rules used without a reference, such as
// Always.
constexpr TreeEntry heading(std::int32_t id, const char* title, EnableRule enable, std::int32_t enableRef = -1) {
    return TreeEntry{.id = id, .kind = K::Heading, .names = {title}, .size = 1, .enable = enable, .enableRef = enableRef};
}

// Line breaks share the id -1, which the model does not index and treeEntry refuses, so any number
// of them can stand in the table without clashing.
constexpr TreeEntry lineBreak() { return TreeEntry{.id = -1, .kind = K::LineBreak, .size = 1}; }

// A hidden GPS lock lamp or text of the status block; none is ever saved.
constexpr TreeEntry gpsReadout(std::int32_t id, ParamKind kind, const char* name, std::int8_t slot, EnableRule enable,
                               std::int32_t enableRef = -1, std::int32_t width = 50) {
    // A lamp and its text share a slot number: 13024 and 13025 both use slot 1, one reading the
    // flag and the other the text. Slots 5 and 6 have text only. The length 64 equals
    // ParameterModel::kGpsTextLength, so the two have to change together. A width of 0, as for
    // 13032 and 13033, leaves the widget's own width in place.
    return TreeEntry{.id = id,
                     .kind = kind,
                     .names = {name},
                     .value = GpsReadoutRef{slot},
                     .size = kind == K::String ? 64 : 0,
                     .notSaved = true,
                     .hidden = true,
                     .width = width,
                     .enable = enable,
                     .enableRef = enableRef};
}

// The first three arguments are all floats, so a swapped pair still compiles. For the delay,
// floatRange(0.022f, 9.0f, 100.0f, 3) means minimum 0.022, maximum 9, floatScale 100, three
// decimals and the default curve of 1.
constexpr FloatSpec floatRange(float minimum, float maximum, float floatScale, std::int32_t decimals,
                               float curve = 1.0f) {
    // The value stays 0 here because a table constant cannot know the setting; create copies the
    // spec and fills the value in.
    return FloatSpec{.minimum = minimum,
                     .maximum = maximum,
                     .floatScale = floatScale,
                     .value = 0.0f,
                     .decimals = decimals,
                     .curve = curve,
                     .displayScale = 1.0f};
}

// Shared by 7968 and 7969 so that both thresholds use the same text at the same limit, close to
// the bottom of their 0 to 0.5 range.
constexpr DisplayThreshold kOffBelow{0.0005f, "off"};

// clang-format off
const TreeEntry kTree[] = {
    // ---- Before the groups; section "Web interface" from here.
    {.id = 13232, .kind = K::Heading, .startsSection = S::WebInterface, .names = {"Output"}, .size = 1,
     .enable = E::Always},
    heading(10264, "Output signal", E::Always),
    {.id = 11078, .kind = K::String, .shortCode = "SWVER", .key = "Software version", .names = {"Software version|%s"},
     .value = LiveValue::SoftwareVersion, .size = 16, .notSaved = true, .hidden = true, .enable = E::Always},
    group(10178, 0, "Main"),

    // ---- Web interface.
    group(10184, 1, "Web interface"),
    heading(10051, "Web", E::Always),
    {.id = 524, .kind = K::Bool, .shortCode = "WebEnab", .key = "Enable web interface",
     .names = {"Enable web interface|%s"}, .value = &CommonBase::webEnabled, .size = PBool::kSwitch,
     .enable = E::Always},
    {.id = 525, .kind = K::Dec, .shortCode = "WebPort", .key = "Port", .names = {"Port|%d"},
     .value = &CommonBase::webPort, .size = 5, .noModes = true, .enable = E::WhenOn, .enableRef = 524},
    {.id = 4121, .kind = K::String, .shortCode = "WebWhite", .key = "Whitelist", .names = {"Whitelist|%s"},
     .value = &CommonBase::webWhiteList, .size = 1024, .noModes = true, .enable = E::WhenOn, .enableRef = 524},

    // ---- FM output; section "FM output sound card".
    {.id = 10191, .kind = K::SubLevel, .startsSection = S::FmOutput, .names = {"FM Output", "FM Out"}, .size = 1},
    heading(11799, "FM Output", E::Always),
    heading(12124, "Unusual FM settings", E::Always),
    heading(11798, "FM Output", E::Always),
    {.id = 9048, .kind = K::Enum, .shortCode = "ScFmDevi", .key = "Device ID", .names = {"Device ID|%s"},
     .value = &R::fmDevice, .floatScale = 64, .options = OptionList::OutputDevices, .allowCustom = true,
     .action = TreeAction::DeviceName, .enable = E::Always},
    {.id = 153, .kind = K::FloatDb, .shortCode = "ScFmVol", .key = "Volume",
     .names = {"Volume (MPX level)|%+.2f dB (%.1f%%)", "Volume|%+.2f dB (%.1f%%)"}, .value = &R::fmVolume, .size = 3,
     .enable = E::Always},
    lineBreak(),
    heading(10171, "Test signals", E::Always),
    {.id = 10174, .kind = K::Bool, .names = {"Generate test tone|%s", "Test tone|%s", "Test tn|%s"},
     .value = &R::testToneEnabled, .size = PBool::kSwitch, .notSaved = true, .width = 50, .enable = E::Always},
    {.id = 10175, .kind = K::Enum, .names = {"|%s"}, .value = &R::testSignal, .floatScale = 64,
     .options = OptionList::TestSignals, .notSaved = true, .width = 50, .enable = E::WhenOn, .enableRef = 10174},
    {.id = 10176, .kind = K::Float, .names = {"Frequency|%6.1f Hz", "Freq|%6.1f Hz"}, .value = &R::testFrequency,
     .range = floatRange(0.0f, 80000.0f, 100000.0f, 1, 4.0f), .notSaved = true, .enable = E::WhenOn,
     .enableRef = 10174},
    heading(10167, "FM Tilt correction", E::Always),
    {.id = 461, .kind = K::Bool, .shortCode = "ScFmTiEn", .key = "Tilt correction - Enabled",
     .names = {"Correction enabled|%s"}, .value = &R::tiltEnabled, .size = PBool::kCheckBox, .enable = E::Always},
    {.id = 462, .kind = K::Tilt, .shortCode = "ScFmRc", .key = "Tilt correction - RC", .names = {"RC|%s"},
     .value = &R::tiltRc, .noModes = true, .width = 100, .enable = E::WhenOn, .enableRef = 461},
    {.id = 5256, .kind = K::Bool, .shortCode = "ScFmTiHE", .key = "High tilt correction - Enabled",
     .names = {"High frequency dropoff|%s"}, .value = &R::highTiltEnabled, .size = PBool::kCheckBox, .width = 50,
     .enable = E::Always},
    {.id = 5257, .kind = K::Float, .shortCode = "ScFmTiHT", .key = "High tilt correction - RC", .names = {"RC|%.3f"},
     .value = &R::highTiltRc, .range = floatRange(0.0f, 5.0f, 50.0f, 6, 3.0f), .noModes = true, .width = 50,
     .enable = E::WhenOn, .enableRef = 5256},
    {.id = 10252, .kind = K::Wave, .wave = {.history = 1, .timeBase = 0.025f}, .enable = E::Always},
    {.id = 10251, .kind = K::Mpx, .wave = {.history = 1, .secondHistory = true, .timeBase = -8192.0f}, .height = 100,
     .enable = E::Always},
    {.id = 10172, .kind = K::Wave, .wave = {.history = 1, .timeBase = 0.025f, .columnOffset = 1},
     .enable = E::Always},
    {.id = 10173, .kind = K::Wave, .wave = {.history = 2, .master = 10172, .timeBase = 0.025f}, .enable = E::Always},

    // ---- Demodulated output; section "Demodulated output sound card".
    {.id = 11495, .kind = K::SubLevel, .startsSection = S::DemodulatedOutput,
     .names = {"Demodulated Output", "Demodulated Output"}, .size = 1},
    heading(11497, "Demodulated output", E::Always),
    {.id = 6671, .kind = K::Bool, .shortCode = "ScDmOn", .key = "Demodulate output", .names = {"Demodulate output|%s"},
     .value = &R::monitorEnabled, .size = PBool::kCheckBox, .enable = E::Always},
    {.id = 6672, .kind = K::Enum, .shortCode = "FmDmSec", .key = "De-emphasis time", .names = {"De-emphasis time|%s"},
     .value = &R::deemphasis, .floatScale = 1, .options = OptionList::Deemphasis, .enable = E::WhenOn,
     .enableRef = 6671},
    {.id = 6673, .kind = K::Enum, .shortCode = "ScDmDevi", .key = "Device ID", .names = {"Device ID|%s"},
     .value = &R::monitorDevice, .floatScale = 64, .options = OptionList::OutputDevices, .allowCustom = true,
     .action = TreeAction::DeviceName, .enable = E::WhenOn, .enableRef = 6671},
    {.id = 6674, .kind = K::FloatDb, .shortCode = "ScDmVol", .key = "Volume", .names = {"Volume|%+.2f dB (%.1f%%)"},
     .value = &R::monitorVolume, .size = 2, .enable = E::WhenOn, .enableRef = 6671},
    lineBreak(),

    // ---- The decoder; section "Korvan Quendrix Decoder" to the end.
    {.id = 11030, .kind = K::SubLevel, .startsSection = S::Decoder, .names = {"Qdrx"}, .size = 1},
    heading(11160, "Qdrx", E::WhenEnabled, 4646),
    {.id = 4646, .kind = K::Bool, .shortCode = "QDRXOn", .key = "Korvan Quendrix Enabled", .names = {"Qdrx Enabled|%s"},
     .value = &R::decoderEnabled, .size = PBool::kSwitch, .enable = E::Always, .computes = RunningValue::DecoderOn},
    {.id = 4647, .kind = K::Dec, .shortCode = "QDRXPort", .key = "Korvan Quendrix Port", .names = {"Port|%d"},
     .value = &R::udpPort, .size = 5, .noModes = true, .enable = E::Decoder},
    {.id = 5889, .kind = K::String, .shortCode = "QDRXMIP", .key = "Subscribe to multicast IP",
     .names = {"Subscribe to multicast IP|%s"}, .value = &R::multicastGroup, .size = 64, .enable = E::Decoder},
    {.id = 7395, .kind = K::Enum, .shortCode = "QDRXMNIC", .key = "Subscribe to multicast NIC",
     .names = {"Multicast NIC|%s"}, .value = &R::multicastInterface, .floatScale = 256,
     .options = OptionList::NetworkInterfaces, .allowCustom = true, .action = TreeAction::ResolveInterface,
     .enable = E::Decoder},
    {.id = 4648, .kind = K::Float, .shortCode = "FmBuff", .key = "Delay", .names = {"Delay|%.3f sec"},
     .value = &R::delaySeconds, .range = floatRange(0.022f, 9.0f, 100.0f, 3), .enable = E::Decoder},
    heading(11797, "Stream", E::Decoder),
    heading(11801, "Stream", E::Decoder),
    heading(11802, "Backup Player", E::Decoder),
    {.id = 8097, .kind = K::Bool, .shortCode = "BaOn", .key = "Backup file player enabled",
     .names = {"Backup file player|%s"}, .value = &R::backupEnabled, .size = PBool::kCheckBox, .enable = E::Decoder},
    {.id = 4649, .kind = K::String, .shortCode = "BaF", .key = "Backup file", .names = {"Backup file|%s"},
     .value = &R::backupFile, .size = 260, .enable = E::WhenOn, .enableRef = 8097,
     .computes = RunningValue::BackupOn},
    {.id = 4650, .kind = K::Float, .shortCode = "BaTm", .key = "Backup timeout", .names = {"Backup timeout|%.0f sec"},
     .value = &R::backupTimeout, .range = floatRange(0.0f, 120.0f, 3600.0f, 0), .enable = E::DecoderBackup},
    {.id = 6675, .kind = K::Float, .shortCode = "BaRestTm", .key = "Backup reset",
     .names = {"Backup rewind to start after|%.2f hours"}, .value = &R::backupRewindHours,
     .range = floatRange(0.0f, 24.0f, 1000.0f, 2), .lowText = {1e-17f, "always"}, .highText = {23.9999f, "never"},
     .enable = E::DecoderBackup},
    {.id = 7966, .kind = K::Bool, .shortCode = "BaForce", .key = "Backup play file now",
     .names = {"Play backup file now|%s"}, .value = &R::backupForce, .size = PBool::kCheckBox,
     .enable = E::DecoderBackup},
    heading(13262, "Short drops detection settings", E::DecoderBackup),
    {.id = 8098, .kind = K::Bool, .shortCode = "BaSilOn", .key = "Backup short drops behavior on",
     .names = {"Also go to backup player after many short drops|%s"}, .value = &R::shortDropsEnabled,
     .size = PBool::kCheckBox, .enable = E::DecoderBackup, .computes = RunningValue::DropsOn},
    {.id = 7967, .kind = K::Float, .shortCode = "BaSilMT", .key = "Backup dropout measurement time",
     .names = {"Measure dropouts over|%.0f seconds"}, .value = &R::dropMeasureTime,
     .range = floatRange(60.0f, 1200.0f, 3600.0f, 0), .enable = E::Drops},
    {.id = 7970, .kind = K::Float, .shortCode = "BaSilMA", .key = "Backup dropout measurement add dropout seconds",
     .names = {"Act as if each dropout lasts at least|%.0f seconds"}, .value = &R::dropMinSeconds,
     .range = floatRange(0.0f, 60.0f, 3600.0f, 0), .enable = E::Drops},
    {.id = 7968, .kind = K::Float, .shortCode = "BaSilOnA", .key = "Backup turn on for dropout measurement above",
     .names = {"Force backup player on above|%.1f seconds silence"}, .value = &R::dropOnAbove,
     .range = floatRange(0.0f, 0.5f, 1.0f, 4), .lowText = kOffBelow, .action = TreeAction::ScaleByWindow,
     .actionRef = 7967, .enable = E::Drops},
    {.id = 7969, .kind = K::Float, .shortCode = "BaSilOfB", .key = "Backup turn off for dropout measurement below",
     .names = {"Allow turning backup player off below|%.1f seconds silence"}, .value = &R::dropOffBelow,
     .range = floatRange(0.0f, 0.5f, 1.0f, 4), .lowText = kOffBelow, .action = TreeAction::ScaleByWindowClamped,
     .actionRef = 7967, .clampRef = 7968, .enable = E::Drops},
    {.id = 8099, .kind = K::Float, .shortCode = "BaSilMDr", .key = "Backup do not turn on if fewer dropouts",
     .names = {"Minimum number of dropouts to enable backup|%.1f"}, .value = &R::dropMinCount,
     .range = floatRange(0.0f, 10.0f, 100.0f, 1), .enable = E::Drops},
    {.id = 13185, .kind = K::Float, .names = {"Measured loss|%.1f seconds silence"}, .value = LiveValue::MeasuredLoss,
     .range = floatRange(0.0f, 0.5f, 1.0f, 4), .notSaved = true, .noModes = true, .hidden = true,
     .action = TreeAction::LiveLoss, .actionRef = 7967, .enable = E::MeasuredLoss},
    {.id = 11159, .kind = K::Receiver, .notSaved = true, .height = 400, .enable = E::Decoder},
    lineBreak(),

    // ---- GPS.
    group(11796, 2, "GPS"),
    heading(11795, "GPS SFN", E::Decoder),
    heading(11498, "SFN synchronization", E::Decoder),
    {.id = 6679, .kind = K::Bool, .shortCode = "QDRXGPEn", .key = "Enable GPS synchronization",
     .names = {"Enable GPS synchronization|%s"}, .value = &R::gpsEnabled, .size = PBool::kCheckBox,
     .enable = E::Decoder, .computes = RunningValue::GpsOn},
    heading(11794, "NMEA", E::Decoder),
    {.id = 6759, .kind = K::Enum, .shortCode = "QDRGPSSe", .key = "Korvan Quendrix GPS NMEA device",
     .names = {"GPS NMEA device|%s", "NMEA device|%s"}, .value = &R::nmeaPort, .floatScale = 256,
     .options = OptionList::NmeaPorts, .noModes = true, .enable = E::Gps},
    {.id = 6760, .kind = K::String, .shortCode = "QDRGPSDe", .key = "Korvan Quendrix GPS NMEA device name",
     .names = {"Name|%s"}, .value = &R::nmeaDeviceName, .size = 256, .noModes = true, .enable = E::GpsOtherInput,
     .enableRef = 6759},
    heading(11793, "Delay", E::Gps),
    {.id = 6885, .kind = K::Float, .shortCode = "GpsDelay", .key = "GPS precise delay",
     .names = {"GPS precise delay|%.1f \xC2\xB5s", "GPS|+%.1f \xC2\xB5s"}, .value = &R::gpsDelay,
     .range = floatRange(-0.001f, 0.001f, 1.0f, 7), .displayScale2 = 1000000.0f, .enable = E::Gps},
    {.id = 7731, .kind = K::Bool, .shortCode = "GpsRefDl", .key = "Measure I/O reference delay",
     .names = {"Measure I/O loopback delay|%s"}, .value = &R::measureLoopback, .size = PBool::kCheckBox,
     .enable = E::Gps},
    heading(13023, "Status", E::Gps),
    gpsReadout(11771, K::Bool, "GPS lock|%s", 0, E::Gps),
    gpsReadout(13034, K::String, "|%s", 0, E::GpsWhenOff, 11771),
    gpsReadout(13030, K::Bool, "Stream time|%s", 4, E::Gps),
    gpsReadout(13031, K::String, "Stream GPS data|%s", 4, E::GpsWhenOn, 13030),
    gpsReadout(13024, K::Bool, "GPS NMEA lock|%s", 1, E::Gps),
    gpsReadout(13025, K::String, "GPS NMEA data|%s", 1, E::GpsWhenOn, 13024),
    gpsReadout(13026, K::Bool, "GPS pulse lock|%s", 2, E::Gps),
    gpsReadout(13027, K::String, "GPS 1 PPS pulses|%s", 2, E::GpsWhenOn, 13026),
    gpsReadout(13028, K::Bool, "I/O loopback delay lock|%s", 3, E::GpsWhenOn, 7731),
    gpsReadout(13029, K::String, "I/O loopback delay|%s", 3, E::GpsWhenOn, 13028),
    gpsReadout(13032, K::String, "Resample factor|%s", 5, E::Gps, -1, 0),
    gpsReadout(13033, K::String, "Current buffer filling|%s", 6, E::Gps, -1, 0),

    // ---- Security.
    group(11792, 2, "Security"),
    heading(11791, "Password Protected Stream", E::WhenEnabled, 5349),
    heading(11283, "Password protect stream", E::WhenEnabled, 5349),
    {.id = 5349, .kind = K::Bool, .shortCode = "QDRXPWP", .key = "Password protect stream",
     .names = {"Password protect stream|%s", "Protect stream|%s"}, .value = &R::streamProtected,
     .size = PBool::kCheckBox, .enable = E::ProtectSwitch},
    {.id = 5350, .kind = K::String, .shortCode = "QDRXPWKe", .key = "Stream hash key", .names = {"Active hash|%s", "Active|%s"},
     .value = &R::streamHashKey, .size = 32, .noModes = true, .hidden = true, .secret = true, .action = TreeAction::StreamKeyHandOver,
     .enable = E::WhenOn, .enableRef = 5349},
    {.id = 11284, .kind = K::String, .shortCode = "QDRXPW", .key = "Password (unsaved)",
     .names = {"New password|%s", "Password|%s", "Pwd|%s"}, .value = &R::newPassword, .size = 128, .notSaved = true,
     .noModes = true, .secret = true, .writeOnly = true, .enable = E::Always},
    {.id = 11285, .kind = K::Button, .names = {"Password to hash|"}, .enable = E::PasswordTyped},
    {.id = 11286, .kind = K::String, .shortCode = "QDRXKE", .key = "Hash key (unsaved)", .names = {"New hash|%s", "Hash|%s"},
     .value = &R::newHashKey, .size = 32, .notSaved = true, .noModes = true, .secret = true, .writeOnly = true,
     .enable = E::Always},
    {.id = 11287, .kind = K::Button, .names = {"Activate hash|"}, .enable = E::HashTyped},
    heading(11496, "Signal checks", E::Decoder),
    {.id = 6676, .kind = K::Bool, .shortCode = "QDRXSCNS", .key = "Write file on stream drop",
     .names = {"Create file on stream drop|%s"}, .value = &R::fileOnStreamDrop, .size = PBool::kCheckBox,
     .enable = E::Decoder},
    {.id = 6677, .kind = K::Bool, .shortCode = "QDRXSCSO", .key = "Write file on stream ok",
     .names = {"Create file on stream ok|%s"}, .value = &R::fileOnStreamOk, .size = PBool::kCheckBox,
     .enable = E::Decoder},
    {.id = 11714, .kind = K::Int, .names = {"Feedback: Stream status|%d"}, .value = LiveValue::StreamState, .size = 2,
     .floatScale = 16, .notSaved = true, .noModes = true, .hidden = true, .enable = E::Decoder},
    {.id = 11715, .kind = K::Int, .names = {"Feedback: Playing now|%d"}, .value = LiveValue::PlayingNow, .size = 2,
     .floatScale = 16, .notSaved = true, .noModes = true, .hidden = true, .enable = E::Decoder},
    {.id = 11086, .kind = K::MessageList},
};
// clang-format on

std::span<const EnumOption> optionsFor(const ParameterModel& model, OptionList list) {
    // The first two lists are views into vectors of the model, so they must be filled before the
    // tree is built; the model refuses to rebuild them once it holds a parameter. An entry without
    // a list gets an empty span. With no default label, a compiler can warn when a new OptionList
    // value has no case here.
    switch (list) {
        case OptionList::OutputDevices: return model.outputDeviceChoices();
        case OptionList::NetworkInterfaces: return model.networkChoices();
        case OptionList::Deemphasis: return deemphasisOptions();
        case OptionList::NmeaPorts: return nmeaPortOptions();
        case OptionList::TestSignals: return testSignalOptions();
        case OptionList::None: break;
    }
    return {};
}

// The initial value of an entry, of the type its class takes.
template <typename T>
T initialValue(const TreeEntry& entry, const TreeContext& context, T fallback) {
    // The type of the stored member pointer selects the source, and T has to match the member's
    // type exactly. Asking for std::int32_t finds a std::int32_t field, while a field of any other
    // type, a live value or a GPS reference compiles just as well and yields the fallback. When
    // adding a field of a new type, check that the helper for its kind asks for that type.
    return std::visit(
        [&](const auto& source) -> T {
            using Source = std::decay_t<decltype(source)>;
            // The branch has to be chosen at compile time: the lambda is instantiated for every
            // alternative of the variant, and applying one record's member pointer to the other
            // record would not compile.
            if constexpr (std::is_same_v<Source, T SettingsRecord::*>) {
                return context.settings != nullptr ? context.settings->*source : fallback;
            } else if constexpr (std::is_same_v<Source, T CommonBase::*>) {
                return context.web != nullptr ? context.web->*source : fallback;
            } else {
                return fallback;
            }
        },
        entry.value);
}

// Tries the special sources first and leaves the record fields to initialValue. Any live value
// other than the software version also ends there and becomes an empty text.
std::string textValue(const TreeEntry& entry, const TreeContext& context, ParameterModel& model) {
    if (const auto* live = std::get_if<LiveValue>(&entry.value); live != nullptr && *live == LiveValue::SoftwareVersion) {
        return build_info::kVersion;
    }
    if (const auto* readout = std::get_if<GpsReadoutRef>(&entry.value)) {
        const ParameterModel::GpsReadouts& gps = model.gpsReadouts();
        // Slots 0 to 4 hold a text beside their lamp flag. The bounds are tested before the cast,
        // since a negative slot would turn into a huge index.
        if (readout->slot >= 0 && readout->slot < 5) return gps.slots[static_cast<std::size_t>(readout->slot)].text;
        // The two texts without a lamp follow on in the numbering, so slot 5 is texts[0] and slot
        // 6 is texts[1].
        if (readout->slot == 5 || readout->slot == 6) return gps.texts[static_cast<std::size_t>(readout->slot - 5)].data();
        return {};
    }
    return initialValue<std::string>(entry, context, std::string());
}

// For a GPS lamp the flag comes from the same slot that textValue reads its text from. Slots 5 and
// 6 have no flag and give false, as does anything that is not a bool field of either record.
bool boolValue(const TreeEntry& entry, const TreeContext& context, ParameterModel& model) {
    if (const auto* readout = std::get_if<GpsReadoutRef>(&entry.value)) {
        if (readout->slot >= 0 && readout->slot < 5) return model.gpsReadouts().slots[static_cast<std::size_t>(readout->slot)].flag;
        return false;
    }
    return initialValue<bool>(entry, context, false);
}

// Live numbers come from the packet history and are 0 as long as no instance is attached. Fields
// of the records are read as 32-bit numbers and widened for PInt. The Dec and Enum rows of the
// table all read such fields, so narrowing the result again in create loses nothing.
std::int64_t intValue(const TreeEntry& entry, const TreeContext& context) {
    if (const auto* live = std::get_if<LiveValue>(&entry.value)) {
        if (context.packetHistory == nullptr) return 0;
        if (*live == LiveValue::StreamState) return context.packetHistory->streamState();
        if (*live == LiveValue::PlayingNow) return context.packetHistory->playingNow();
        return 0;
    }
    return initialValue<std::int32_t>(entry, context, 0);
}

// The measured loss is read once, as the start value for the new parameter. Without an attached
// instance, or for another live value, the result is 0.
float floatValue(const TreeEntry& entry, const TreeContext& context) {
    if (const auto* live = std::get_if<LiveValue>(&entry.value)) {
        if (*live == LiveValue::MeasuredLoss && context.measuredLoss != nullptr) return context.measuredLoss->load();
        return 0.0f;
    }
    return initialValue<float>(entry, context, 0.0f);
}

// Makes the object for one row and leaves ownership with the caller, which passes it straight to
// the model. Only the class and its constructor arguments are settled here; saving, visibility and
// widget sizes follow in applyPresentation. The meaning of entry.size depends on the kind: it is
// the depth of a group, for example, but the switch or check box style of a bool.
std::unique_ptr<Param> create(const TreeEntry& entry, const ParamHeader& header, ParameterModel& model,
                              TreeContext& context) {
    switch (entry.kind) {
        case K::SubLevel: return std::make_unique<PSubLevel>(header, entry.size);
        case K::Heading: return std::make_unique<PHr>(header, entry.size);
        case K::LineBreak: return std::make_unique<PBr>(header, entry.size);
        case K::Bool: return std::make_unique<PBool>(header, boolValue(entry, context, model), entry.size);
        case K::Dec: return std::make_unique<PDec>(header, static_cast<std::int32_t>(intValue(entry, context)));
        case K::Int: return std::make_unique<PInt>(header, entry.size, entry.floatScale, intValue(entry, context));
        case K::String: {
            const std::string text = textValue(entry, context, model);
            return std::make_unique<PString>(header, entry.size, text.c_str());
        }
        case K::Enum:
            return std::make_unique<PEnum>(header, optionsFor(model, entry.options), entry.allowCustom, entry.floatScale,
                                           static_cast<std::int32_t>(intValue(entry, context)));
        case K::Float: {
            // Works on a copy because the table is constant. Limits, scale, decimals and curve
            // come from the row, and only the value is replaced.
            FloatSpec shape = entry.range;
            shape.value = floatValue(entry, context);
            return std::make_unique<PFloat>(header, shape);
        }
        case K::FloatDb: return std::make_unique<PFloatDb>(header, floatValue(entry, context), entry.size);
        case K::Tilt: return std::make_unique<PTilt>(header, floatValue(entry, context));
        case K::Wave: {
            // History 2 selects the second history and every other number the first. Of the
            // displays in the table, 10173 asks for the second one.
            DisplayHistory* history = entry.wave.history == 2 ? context.secondHistory : context.firstHistory;
            // A negative master means the display stands alone. Otherwise the lookup goes to the
            // fixed id 10172, since that is the only display others can follow.
            PWave* master = entry.wave.master >= 0 ? model.findMainWave() : nullptr;
            // Fails when the master has not been added yet or when the row names another id than
            // 10172. Moving 10173 above 10172 in the table would therefore stop the build with
            // this exception.
            if (entry.wave.master >= 0 && (master == nullptr || master->id() != entry.wave.master)) {
                throw std::logic_error("a display's master must be built before it");
            }
            auto wave = std::make_unique<PWave>(header, history, master, entry.wave.secondHistory, entry.wave.timeBase,
                                                entry.wave.sync);
            // An offset of 0 leaves the display's own default untouched; in the table only 10172
            // sets one, with the value 1.
            if (entry.wave.columnOffset != 0) wave->setColumnOffset(entry.wave.columnOffset);
            return wave;
        }
        case K::Mpx: return std::make_unique<PMpx>(header, entry.wave.history == 2 ? context.secondHistory : context.firstHistory);
        // The empty function means that create gives the two buttons, 11285 and 11287, no press
        // behaviour of its own.
        case K::Button: return std::make_unique<PButton>(header, std::function<void()>());
        // Hands over the pointer as it stands, so it is null when no instance was attached to the
        // context before the build.
        case K::Receiver: return std::make_unique<PQdrxReceiver>(header, context.packetHistory);
        case K::MessageList: return std::make_unique<PKorvanKoekError>(header);
    }
    // A new ParamKind without a case above ends here and stops the build, instead of putting a
    // missing parameter into the model.
    throw std::logic_error("unknown parameter kind");
}

// Acts only on what a row sets. A flag left false, or a width or height of 0, keeps whatever the
// class chose in its constructor, so a row cannot use these fields to switch a default back.
void applyPresentation(const TreeEntry& entry, Param& param) {
    if (entry.notSaved) param.setSaved(false);
    if (entry.noModes) param.setTakesModes(false);
    if (entry.hidden) param.hide();
    if (entry.secret) param.markSecret();
    if (entry.writeOnly) param.markWriteOnly();
    if (entry.width != 0) param.setWidgetWidth(entry.width);
    if (entry.height != 0) param.setWidgetHeight(entry.height);
    // The test also guards the cast below, which is unchecked. Only rows whose class derives from
    // PFloat may set these three fields; on a text or a bool row the cast would be undefined
    // behaviour. In the table they appear on 6675, 7968, 7969 and 6885, all of kind Float.
    if (entry.lowText.text != nullptr || entry.highText.text != nullptr || entry.displayScale2 != 0.0f) {
        auto& number = static_cast<PFloat&>(param);
        // A null text marks an unused threshold, so the limit alone has no effect. The row 6675
        // uses both ends: "always" with the limit 1e-17 and "never" with 23.9999, in a range of 0
        // to 24 hours.
        if (entry.lowText.text != nullptr) number.setLowText(entry.lowText.limit, entry.lowText.text);
        if (entry.highText.text != nullptr) number.setHighText(entry.highText.limit, entry.highText.text);
        if (entry.displayScale2 != 0.0f) number.setDisplayScale2(entry.displayScale2);
    }
}

}  // namespace

// The text goes into the header of every parameter from the row that starts the section up to the
// next such row, so changing a literal here changes the section of all of them. None gives an
// empty text, which the build never asks for because it skips rows without a new section.
const char* sectionName(SettingsSection section) {
    switch (section) {
        case S::WebInterface: return "Web interface";
        case S::FmOutput: return "FM output sound card";
        case S::DemodulatedOutput: return "Demodulated output sound card";
        case S::Decoder: return "Korvan Quendrix Decoder";
        case S::None: break;
    }
    return "";
}

// Gives the type code for a table row without needing a built parameter. No case yields kTypeLink,
// because the table has no kind for links. A value outside the enumeration gives -1. A new kind
// needs a case here as well as one in create.
std::int32_t typeCodeOf(ParamKind kind) {
    switch (kind) {
        case K::SubLevel: return kTypeSubLevel;
        case K::Heading: return kTypeHeading;
        case K::LineBreak: return kTypeLineBreak;
        case K::Bool: return kTypeBool;
        case K::Dec: return kTypeDec;
        case K::Int: return kTypeInt;
        case K::String: return kTypeString;
        case K::Enum: return kTypeEnum;
        case K::Float: return kTypeFloat;
        case K::FloatDb: return kTypeFloatDb;
        case K::Tilt: return kTypeTilt;
        case K::Wave: return kTypeWave;
        case K::Mpx: return kTypeMpx;
        case K::Button: return kTypeButton;
        case K::Receiver: return kTypeReceiver;
        case K::MessageList: return kTypeMessageList;
    }
    return -1;
}

// The view refers to a constant array that lives as long as the program, so entries and pointers
// to them can be kept. Its order is the order of the positions in the built model.
std::span<const TreeEntry> parameterTree() { return kTree; }

// Searches the constant table from the top, so it works before any model exists and costs time in
// proportion to the table's length. The first match wins here, whereas the model's index keeps the
// last parameter added, so ids have to stay unique for both to mean the same row.
const TreeEntry* treeEntry(std::int32_t id) {
    // Line breaks carry -1; without this test a search for -1 would return the first of them.
    if (id < 0) return nullptr;
    for (const TreeEntry& entry : kTree) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

// Stores addresses inside the instance and copies nothing, so the instance must outlive every use
// of the context and of the receiver parameter, which is given the packet history. It has to be
// called before the build; otherwise the live values start at 0 and the receiver gets a null
// history.
void TreeContext::attachInstance(QuendrixInstanceConfig& instance) {
    measuredLoss = &instance.backupDropoutShare;
    packetHistory = &instance.packetHistory;
    gpsStatus = &instance.gpsStatus;
}

// For callers that have no use for the final position and section; the state is dropped on return.
void buildParameterTree(ParameterModel& model, TreeContext& context) {
    WalkState state;
    buildParameterTree(model, context, state);
}

// Runs the table once from top to bottom. Each pass creates a parameter, adds it, applies its
// presentation and then its action. An exception on the way leaves the parameters added so far in
// the model, and the model is then not attached to its owner.
void buildParameterTree(ParameterModel& model, TreeContext& context, WalkState& state) {
    // Checked before the model is touched, so a refused call leaves it unchanged.
    if (context.settings == nullptr || context.web == nullptr) {
        throw std::logic_error("the tree is built from a settings record and the web settings");
    }
    // Tests the size rather than built(), so a model left half filled by a failed build is refused
    // as well; a new attempt needs a new model.
    if (model.size() != 0) throw std::logic_error("the tree is built once, into an empty model");
    // Every read-out starts off and empty.
    model.gpsReadouts() = ParameterModel::GpsReadouts{};
    DeclarationActions actions(model, context);
    state.position = 0;
    // The walk starts at level -1, one above the shallowest group of the table, which has depth 0.
    state.level = model.walkStartLevel();
    for (const TreeEntry& entry : kTree) {
        // The section sticks until another row starts one: 13232 opens "Web interface", and it
        // holds up to 4121, after which 10191 opens the FM output. The first row opens a section,
        // so whatever the caller left in the state reaches no header.
        if (entry.startsSection != S::None) state.section = makeTextRecord(sectionName(entry.startsSection));
        const ParamHeader header = model.header(entry.id, makeNameList(entry.names[0], entry.names[1], entry.names[2]),
                                                makeShortCode(entry.shortCode), state.section, makeTextRecord(entry.key));
        // The key-text step: a stream key the build itself changed would be handed on.
        std::string keyBefore;
        // Remembers the key before the parameter is created, to tell afterwards whether the
        // creation changed it. A key shorter than 32 characters is taken whole, and an empty one
        // gives an empty text.
        if (entry.action == TreeAction::StreamKeyHandOver) keyBefore = context.settings->streamHashKey.substr(0, 32);
        // Adding each parameter before the next is created is what lets a display find its master.
        // The reference stays valid while the model's list grows, because the list moves only the
        // owning pointers and not the objects.
        Param& param = model.add(create(entry, header, model, context));
        // Counted up after the add, so the position equals model.size() at the end of every pass.
        ++state.position;
        applyPresentation(entry, param);
        // The stream key row is dealt with here in full and never reaches actions.perform; all
        // other rows do, including those without an action.
        if (entry.action == TreeAction::StreamKeyHandOver) {
            std::string& key = context.settings->streamHashKey;
            // Compares the first 32 characters only, so a difference further back is not handed
            // on. The callback is optional and is tested before the call.
            if (key.substr(0, 32) != keyBefore && context.setStringSetting) context.setStringSetting(key);
            // Shortened after the hand-over, so the callback still receives the text at its full
            // length. A key within the limit is left as it is; resize would otherwise pad it with
            // null characters.
            if (key.size() > SettingsRecord::kKeyTextLength) key.resize(SettingsRecord::kKeyTextLength);
        } else {
            actions.perform(entry, param);
        }
    }
    // Comes last because it fixes the parameter count and attaches the model. Up to here
    // parameterCount() is 0, no further parameter can be added afterwards, and the owner gets to
    // see only a complete tree.
    model.finishBuild();
}
