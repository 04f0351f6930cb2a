#pragma once
// objects.js: the script from which both browser clients build their widget
// catalogue. It is written afresh for every request: the reply head, the two
// variables WEBSOCKETS_SUPPORTED and GUI_INDEX (the page's session), the fixed
// prologue, and then one block per parameter of the model in web-interface
// order: the constructor call of its widget kind with the labels, values and
// flags as the session's client column sees them, the further lines of the
// display kinds, and the parameter's help line.
//
// The script goes out in pieces of a little over 32 KiB, each ending between
// two parameters. The buffer grows when one parameter's lines are longer than
// that, so no parameter is ever cut short into broken script.
//
// Texts placed inside script strings are escaped (both quotes, backslash,
// line feed and carriage return); other bytes pass unchanged, under the reply's
// UTF-8 charset. A text cut at its limit ends between two characters.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class Param;
class ParameterModel;
class ParamSlider;
class PString;

namespace web {

class BrowserSessions;
class HelpTextTable;
struct WebParamKind;

// One parameter's constructor call under way, as the writer of its class
// gets it (the kind table, web/param_kinds.h, names the writer).
struct ObjectsCall {
    Param& param;
    int column;
    std::string& out;
    // "id,enabled,editable" as every constructor call begins.
    std::string_view head;
    // The constructors' editable flag, which carries whether the element is shown.
    const char* editable;
};

// Where a reply goes: the connection in the server, a string in tests. Send
// failures are the connection's business; the script is written to the end.
using ReplySend = std::function<void(std::string_view)>;

// Escapes `text` for a script string onto `out`, adding at most `limit`
// characters; an escape pair is written whole or not at all, and nothing after
// a pair that did not fit.
void appendScriptEscaped(std::string& out, std::string_view text, std::size_t limit);

// The answer to objects.js for a session that no slot holds (128 bytes).
extern const std::string_view kStaleSessionReply;

struct ObjectsScriptSources {
    ParameterModel* model = nullptr;
    const HelpTextTable* help = nullptr;
    BrowserSessions* sessions = nullptr;
    // The server's stop flag; none: never stopping.
    const std::atomic<bool>* stop = nullptr;
    // A foreign page's request: it gets no new session and reads no secret.
    bool mayOpenSession = true;
    bool mayReadSecrets = true;
    // False: the page is told that changes are refused under its name.
    bool maySetValues = true;
};

// One per worker thread: its buffers keep their room from request to request.
class ObjectsScript {
public:
    static constexpr std::size_t kSendThreshold = 32768;
    static constexpr std::size_t kPartLength = 100;      // label or value text of one display name
    static constexpr std::size_t kEscapedPartLength = 200;
    static constexpr std::size_t kListLength = 802;      // the four quoted texts of one list
    static constexpr std::size_t kStringTextLength = 1024;

    ObjectsScript();

    // Answers one request for objects.js. `requestedId`: 0 for a new session,
    // -1 for the remote controllers' columns, else a session to look up.
    // Nothing is sent without a model or once the server stops.
    void serve(const ObjectsScriptSources& sources, std::int32_t requestedId, const ReplySend& send);

    // Appends the lines of one parameter as client column `column` sees them
    // (call, display lines, help line); nothing for a negative id or a kind
    // without a widget.
    void appendParameter(Param& param, int column, const HelpTextTable& help, std::string& out);

private:
    void buildLists(Param& param, int column);
    const char* shownText(const PString& text) const;
    bool appendCall(Param& param, int column, std::string& out);

    friend const WebParamKind& webParamKind(std::int32_t typeCode);
    // The writers of the classes; false when the parameter is not of the class it claims.
    bool addBool(const ObjectsCall& call);
    bool addFloatSlider(const ObjectsCall& call);
    // The typed numbers a slider's value field takes, for the page to refuse the others as the server does.
    void appendNumberRange(std::string& out, std::int32_t id, const ParamSlider& slider);
    bool addIntSlider(const ObjectsCall& call);
    bool addDec(const ObjectsCall& call);
    bool addEnum(const ObjectsCall& call);
    bool addHeader(const ObjectsCall& call);
    bool addString(const ObjectsCall& call);
    bool addWave(const ObjectsCall& call);
    // The composite's spectrum and the receiver's picture.
    bool addSpectrum(const ObjectsCall& call);
    bool addButton(const ObjectsCall& call);
    bool addMessageList(const ObjectsCall& call);

    std::string script_;
    std::string labels_;
    std::string values_;
    bool mayReadSecrets_ = true;
};

}  // namespace web
