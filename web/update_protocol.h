#pragma once
// The update protocol: how pages and remote controllers read and change
// parameters through "/update<session>/<records>", over HTTP or as WebSocket
// messages.
//
// A request names one record per widget view: "id,view,width,height,forced"
// and, when the user changed the widget, a value part, each record closed by
// '/'. The reply holds one state record of 16-bit words for every named view
// whose parameter changed since that view last asked, or that was forced:
// [type, L, id, view, payload (L - 1 words), 9999]. Session -1 belongs to
// remote controllers: it needs no page and every record is answered in full.
//
// The protocol entry (session, pacing, feedback read-outs, status refresh,
// display anchoring) is shared with the JSON protocol.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "runtime/log_limiter.h"
#include "runtime/packet_history.h"
#include "web/update_words.h"

class DisplayHistory;
class Param;
class PString;
class ParameterModel;
class QuendrixInstanceConfig;

namespace web {

class BrowserSessions;
class DisplayProducers;
class JsonProtocol;
class RouteTable;
struct Request;
struct UpdateCall;
struct WebParamKind;

// What the protocols read beside the parameter model; any may be missing.
struct ProtocolSources {
    // The stream-key buttons act on the instance.
    QuendrixInstanceConfig* instance = nullptr;
    // The stream words of the feedback read-outs; the receiver display reads the instance's own.
    PacketHistory* packets = nullptr;
    // The display histories: the first paces requests and feeds the displays
    // linked to it, the second the others.
    DisplayHistory* firstHistory = nullptr;
    DisplayHistory* secondHistory = nullptr;
};

inline constexpr std::string_view kUpdateHeader =
    "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
// A reply that carries a secret is for our own pages and scripts only: no other site may read it.
inline constexpr std::string_view kUpdateHeaderPrivate =
    "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
inline constexpr std::string_view kSessionErrorText =
    "Session is no longer active. If you are trying to remotely control Korvan Quendrix Decoder, use (fake) "
    "session ID -1, so /update-1/...";

// Widget types of the reply records.
enum WidgetType : std::uint16_t {
    kWidgetWave = 1,
    kWidgetMpx = 2,
    kWidgetSlider = 10,
    kWidgetBoolCheck = 11,
    kWidgetDec = 13,
    kWidgetString = 14,
    kWidgetEnum = 15,
    kWidgetBoolSwitch = 16,
    kWidgetButton = 20,
    kWidgetMessageList = 23,
    kWidgetReceiver = 24,
    kWidgetHeader = 25,
};

inline constexpr std::uint16_t kRecordEnd = 9999;

// One record of a request as a handler sees it.
struct UpdateRecord {
    const std::int32_t* numbers;
    int last;  // index of the record's last number
    Param& param;
    int column;
    bool mustSend;  // forced, or the remote controllers' session
    bool changed;   // the column had a change pending (consumed)

    std::int32_t number(int index) const { return numbers[index]; }
    bool hasValuePart() const { return last >= 5; }
    // Whether the record itself carries number `index` (and not a leftover of an earlier record).
    bool carries(int index) const { return last >= index; }
    bool answers() const { return hasValuePart() || mustSend || changed; }
};

// Signed 32-bit from two 16-bit halves as a client sends them.
std::int32_t twoHalves(std::int32_t low, std::int32_t high);

class UpdateProtocol {
public:
    static constexpr int kWorkers = 10;
    static constexpr int kMaxNumbers = 2048;
    // A long reply leaves in parts: one is sent as soon as the write position passes this many words.
    static constexpr std::size_t kFlushPosition = 131'072;
    static constexpr std::int32_t kRemoteSession = -1;
    static constexpr std::int32_t kRemoteColumnBase = 29;
    static constexpr std::int64_t kPacingMs = 150;

    UpdateProtocol(BrowserSessions& sessions, ProtocolSources sources);
    ~UpdateProtocol();
    UpdateProtocol(const UpdateProtocol&) = delete;
    UpdateProtocol& operator=(const UpdateProtocol&) = delete;

    // Answers "/update..." and "/json..." from now on.
    void install(RouteTable& routes);

    // The protocol entry shared with the JSON protocol: the session's column
    // base, or nothing after the session error was answered.
    std::optional<std::int32_t> enter(Request& request, std::int32_t sessionId);
    // Waits for new display samples of the session's first column (before the
    // settings lock is taken).
    void pace(const Request& request, std::int32_t sessionId);

    // Runs a button's action (the stream-key buttons); a disabled button does nothing.
    void pressButton(Param& button, ParameterModel& model);
    // Marks a value part: the settings changed (autosave) and the walks run after the reply.
    static void markValue(Request& request);
    // Tells the operator in the message list that a typed number was refused:
    // the field's label, the text and the reason with the range.
    void reportRefusal(const Param& param, std::string_view typed, const std::string& reason);
    // The same for a typed text, which the list does not show: it may be
    // secret, and a text refused as no UTF-8 would not read.
    void reportTextRefusal(const Param& param, const std::string& reason);
    // Gives a client's text to the field, or tells the operator why not.
    void takeClientText(PString& field, const char* typed);

    // The limiter of the reports that a client's values cause (used with the settings lock held).
    LogLimiter& reportLimiter() { return reportLimiter_; }

    const ProtocolSources& sources() const { return sources_; }
    BrowserSessions& sessions() { return sessions_; }
    DisplayProducers& producers() { return *producers_; }

    void serveUpdate(Request& request);

    // The buffers of one worker thread's request.
    struct WorkerState {
        std::array<std::int32_t, kMaxNumbers> numbers{};
        std::array<char, kMaxNumbers + 1> text{};
    };

private:
    void handleRecord(Request& request, UpdateWords& words, std::int32_t columnBase, const std::int32_t* numbers,
                      int last, WorkerState& state);
    // A text carried as one number per byte from number `first` to the record's last.
    std::string_view recordText(const UpdateRecord& record, int first, WorkerState& state);

    // The record writers of the parameter classes, which the kind table
    // (web/param_kinds.h) names: each applies the record's value part and
    // writes the state record the view is due.
    friend const WebParamKind& webParamKind(std::int32_t typeCode);
    void writeBool(const UpdateCall& call);
    void writeSlider(const UpdateCall& call);
    void writeDec(const UpdateCall& call);
    void writeEnum(const UpdateCall& call);
    void writeString(const UpdateCall& call);
    void writeButton(const UpdateCall& call);
    void writeHeader(const UpdateCall& call);
    void writeMessageList(const UpdateCall& call);
    void writeWave(const UpdateCall& call);
    void writeMpx(const UpdateCall& call);
    void writeReceiver(const UpdateCall& call);

    BrowserSessions& sessions_;
    ProtocolSources sources_;
    std::unique_ptr<DisplayProducers> producers_;
    std::unique_ptr<PacketHistory::Snapshot> receiverSnapshot_;
    std::unique_ptr<JsonProtocol> json_;
    std::array<WorkerState, kWorkers> workers_;
    LogLimiter reportLimiter_{platform::systemSteadyClock()};
};

// One record under way, as the writer of its parameter's class gets it.
struct UpdateCall {
    Request& request;
    UpdateWords& words;
    const UpdateRecord& record;
    UpdateProtocol::WorkerState& state;
};

// The record grammar: digits build the current number (wrapping, '-' turns
// the whole number negative wherever it stands), ',' starts the next number,
// '/' closes a record, every other character is a bad one and skipped. A last
// record without '/' is dropped. `numbers` (kMaxNumbers entries) is zeroed
// once, so positions a record does not reach keep an earlier record's value.
// Returns false when a bad character was met.
template <typename OnRecord, typename OnBad>
bool parseUpdateRecords(std::string_view text, std::int32_t* numbers, OnRecord&& onRecord, OnBad&& onBad) {
    for (int i = 0; i < UpdateProtocol::kMaxNumbers; ++i) numbers[i] = 0;
    int last = 0;
    bool minus = false;
    bool clean = true;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\0') break;
        if (c >= '0' && c <= '9') {
            const auto current = static_cast<std::uint32_t>(numbers[last]) * 10u;
            const auto digit = static_cast<std::uint32_t>(c - '0');
            numbers[last] = static_cast<std::int32_t>(minus ? current - digit : current + digit);
        } else if (c == '-') {
            minus = true;
        } else if (c == ',' && last + 1 < UpdateProtocol::kMaxNumbers) {
            ++last;
            numbers[last] = 0;
            minus = false;
        } else if (c == '/') {
            onRecord(numbers, last);
            last = 0;
            numbers[0] = 0;
            minus = false;
        } else {
            if (clean) onBad(at, numbers, last);
            clean = false;
        }
    }
    return clean;
}

// The line a request with a bad character prints: the rest of the path from
// that character, value parts of the stream-key texts shown as "...", cut at
// 64 characters.
std::string badCharacterLine(std::string_view rest, std::int32_t currentId, int currentIndex);

}  // namespace web
