#pragma once
// The parameter tree: every setting, read-out, display and layout element of
// the decoder, in the order the web interface shows them. The tree is declared
// once, as the table below; the build creates the parameters from it, and the
// walks, the settings file and the web pages read the same table, so nothing
// finds a parameter by counting positions.
//
// Ids are an interface (the web pages, the web protocols and the code address
// parameters by them) and never change. A saved setting stands in the settings
// file under its section and key; the key need not equal its label.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>

#include "params/param_records.h"
#include "params/param_values.h"
#include "params/settings_record.h"

class DisplayHistory;
class GpsStatusStore;
class NetworkInterfaceList;
class PacketHistory;
class ParameterModel;
class QuendrixInstanceConfig;

// Ids the walks and other parts of the program refer to.
namespace tree_ids {
inline constexpr std::int32_t kMain = 10178;
inline constexpr std::int32_t kWebEnabled = 524;
inline constexpr std::int32_t kWebPort = 525;
inline constexpr std::int32_t kWhiteList = 4121;
inline constexpr std::int32_t kFmDevice = 9048;
inline constexpr std::int32_t kMonitorDevice = 6673;
inline constexpr std::int32_t kDecoderEnabled = 4646;
inline constexpr std::int32_t kUdpPort = 4647;
inline constexpr std::int32_t kBackupEnabled = 8097;
inline constexpr std::int32_t kBackupFile = 4649;
inline constexpr std::int32_t kDropMeasureTime = 7967;
inline constexpr std::int32_t kDropOnAbove = 7968;
inline constexpr std::int32_t kDropOffBelow = 7969;
inline constexpr std::int32_t kMeasuredLoss = 13185;
inline constexpr std::int32_t kReceiverPanel = 11159;
inline constexpr std::int32_t kStreamHashKey = 5350;
inline constexpr std::int32_t kNewPassword = 11284;
inline constexpr std::int32_t kPasswordButton = 11285;
inline constexpr std::int32_t kNewHashKey = 11286;
inline constexpr std::int32_t kHashButton = 11287;
inline constexpr std::int32_t kStreamStatus = 11714;
inline constexpr std::int32_t kPlayingNow = 11715;
inline constexpr std::int32_t kMessageList = 11086;
}  // namespace tree_ids

enum class ParamKind : std::uint8_t {
    SubLevel,
    Heading,
    LineBreak,
    Bool,
    Dec,
    Int,
    String,
    Enum,
    Float,
    FloatDb,
    Tilt,
    Wave,
    Mpx,
    Button,
    Receiver,
    MessageList,
};

// The settings-file sections, in tree order.
enum class SettingsSection : std::uint8_t { None, WebInterface, FmOutput, DemodulatedOutput, Decoder };
const char* sectionName(SettingsSection section);

// The type code the finished object of each kind carries.
std::int32_t typeCodeOf(ParamKind kind);

enum class OptionList : std::uint8_t { None, OutputDevices, NetworkInterfaces, Deemphasis, NmeaPorts, TestSignals };

// Values that come from the running decoder rather than from a setting.
enum class LiveValue : std::uint8_t { SoftwareVersion, MeasuredLoss, StreamState, PlayingNow };

// A GPS read-out: the flag (Bool) or text (String) of slot 0 to 4 of the
// model's GPS read-outs, or further text 0 or 1 (slot 5 and 6 here).
struct GpsReadoutRef {
    std::int8_t slot = 0;
};

// Where an entry's initial value comes from; for a setting, also where the
// copy walk puts its value.
using ValueSource =
    std::variant<std::monostate, bool SettingsRecord::*, std::int32_t SettingsRecord::*, float SettingsRecord::*,
                 std::string SettingsRecord::*, bool CommonBase::*, std::int32_t CommonBase::*,
                 std::string CommonBase::*, LiveValue, GpsReadoutRef>;

// What a waveform display is given.
struct WaveSpec {
    std::int8_t history = 1;       // the first or second display history
    std::int32_t master = -1;      // id of the display whose time base it follows
    bool secondHistory = false;
    float timeBase = 0.025f;       // seconds; negative: a window of that many samples
    bool sync = true;
    std::int32_t columnOffset = 0;
};

// A text shown instead of the number beyond a threshold.
struct DisplayThreshold {
    float limit = 0.0f;
    const char* text = nullptr;  // none: no threshold
};

// Work that every walk (and the build) does at an entry.
enum class TreeAction : std::uint8_t {
    None,
    // The multicast interface: after a change of the selection, the chosen
    // adapter's IPv4 address into the settings record.
    ResolveInterface,
    // Second display scale = the value of `actionRef` (the measurement window).
    ScaleByWindow,
    // As ScaleByWindow; the live refresh also keeps this value at most the
    // value of `clampRef` after an edit.
    ScaleByWindowClamped,
    // As ScaleByWindow, then the value from the running decoder.
    LiveLoss,
    // The stream key: a changed key text is handed to the decoder host.
    StreamKeyHandOver,
    // A sound-card choice: the chosen device's name into the settings record
    // (empty for no choice: the default device), so that a device that is not
    // there yet is found by its name once it appears.
    DeviceName,
};

// When the visibility walk enables an entry.
enum class EnableRule : std::uint8_t {
    Unset,          // the walk leaves the entry as built
    Always,
    WhenOn,         // entry `enableRef` is enabled and on
    WhenEnabled,    // entry `enableRef` is enabled (its value does not count)
    Decoder,        // the decoder is on
    DecoderBackup,  // the decoder is on and the backup player is usable
    Drops,          // the short-drop rule is on, with decoder and backup player
    MeasuredLoss,   // the decoder is on and both short-drop thresholds are above 0
    Gps,            // GPS synchronisation is on
    GpsWhenOn,      // GPS is on and entry `enableRef` is on
    GpsWhenOff,     // GPS is on and entry `enableRef` is not on
    GpsOtherInput,  // GPS is on and entry `enableRef` selects the named device (-1)
    ProtectSwitch,  // the decoder is on and a stream key exists
    PasswordTyped,  // a new password waits in the settings record
    HashTyped,      // a new key waits in the settings record
};

// The running values of the visibility walk, each computed right after the
// entry that carries it has its own flag set.
enum class RunningValue : std::uint8_t { None, DecoderOn, BackupOn, DropsOn, GpsOn };

struct TreeEntry {
    std::int32_t id = -1;
    ParamKind kind = ParamKind::Heading;
    // The section record switches to this section before the entry.
    SettingsSection startsSection = SettingsSection::None;
    const char* shortCode = nullptr;
    const char* key = nullptr;
    // Display names, longest first: a label, '|' and a printf-style format.
    std::array<const char*, 3> names{};
    ValueSource value{};
    // Class values: the depth of a group, the switch type of an on/off entry,
    // the longest text of a text entry, the decimals of a decibel entry, the
    // maximum of an integer read-out.
    std::int32_t size = 0;
    // Enumerations and integer read-outs: the divisor of the float form.
    std::int32_t floatScale = 0;
    OptionList options = OptionList::None;
    bool allowCustom = false;
    // Number entries: everything but the value, which comes from `value`.
    FloatSpec range{};
    WaveSpec wave{};
    // Changes after construction.
    bool notSaved = false;
    bool noModes = false;
    bool hidden = false;
    bool secret = false;  // a key or password: withheld from foreign pages
    bool writeOnly = false;  // a typed passphrase or key: withheld from every client
    std::int32_t width = 0;   // 0: as constructed
    std::int32_t height = 0;  // 0: as constructed
    DisplayThreshold lowText{};
    DisplayThreshold highText{};
    float displayScale2 = 0.0f;  // 0: as constructed
    TreeAction action = TreeAction::None;
    std::int32_t actionRef = -1;
    std::int32_t clampRef = -1;
    EnableRule enable = EnableRule::Unset;
    std::int32_t enableRef = -1;
    RunningValue computes = RunningValue::None;
};

// The whole tree, in web-interface order.
std::span<const TreeEntry> parameterTree();
// The entry of `id`, or null (line breaks have no id).
const TreeEntry* treeEntry(std::int32_t id);

// What the tree and the walks reach outside the model. Pointers may be null in
// parts of the program (and tests) that have no running decoder: the read-outs
// then start at 0 and the walks leave them alone.
struct TreeContext {
    SettingsRecord* settings = nullptr;
    CommonBase* web = nullptr;
    NetworkInterfaceList* networks = nullptr;
    const std::atomic<float>* measuredLoss = nullptr;
    PacketHistory* packetHistory = nullptr;
    const GpsStatusStore* gpsStatus = nullptr;
    DisplayHistory* firstHistory = nullptr;
    DisplayHistory* secondHistory = nullptr;
    // The decoder host's hand-over of a changed stream key (it becomes the
    // pending key and the settings are applied again).
    std::function<void(const std::string&)> setStringSetting;

    // Points the live read-outs at the instance's measured loss, packet
    // history and GPS status.
    void attachInstance(QuendrixInstanceConfig& instance);
};

// A walk's position counter, current section record and level marker. Every
// walk starts them afresh; callers may read them afterwards.
struct WalkState {
    std::int32_t position = 0;
    TextRecord section = makeTextRecord("FAKE DUMMY");
    std::int32_t level = -1;
};

// Creates every parameter of the tree in the model, in order, and ends the
// model's build. The model's sound-card and network choices must be built
// before. Needs `context.settings` and `context.web`.
void buildParameterTree(ParameterModel& model, TreeContext& context);
void buildParameterTree(ParameterModel& model, TreeContext& context, WalkState& state);
