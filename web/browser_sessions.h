#pragma once
// The browser sessions of the web interface and the client columns they own.
//
// Every parameter keeps its changed-since-last-asked state, and every display
// history its read position, once per client column (0 to 30), so that each
// browser view receives exactly what it has not seen. A page obtains a session
// when it loads objects.js or the classic frameset; the session owns two
// columns, 2 x slot + 3 and the one after it. Thirteen slots exist; when all
// are taken the least recently used one goes to the next page, and the page
// that held it gets "session no longer active" on its next request. Session id
// -1 needs no slot: it is the remote controllers' fixed session with columns 29
// and 30.
//
// Session ids are small numbers (15 bits) that only tell pages apart; they
// guard nothing, since session -1 reaches everything anyway.
//
// No lock of its own: the request handlers call every operation with the
// settings lock held, the one lock of the routes that touch sessions.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

class ParameterModel;
class PInt;

namespace web {

class BrowserSessions {
public:
    static constexpr int kSlots = 13;
    static constexpr int kColumns = 31;
    static constexpr std::int32_t kRemoteSessionId = -1;
    static constexpr std::int32_t kRemoteColumnBase = 29;
    // Ages stop here, so an old session never looks free (the largest int32 less 15).
    static constexpr std::int32_t kMaximumAge = 2147483632;

    // Draws a candidate id, 0 to 32,767; the default is a per-thread generator
    // seeded from the clock.
    using IdSource = std::function<std::int32_t()>;

    explicit BrowserSessions(IdSource idSource = {});

    // Ages every session, then returns the column base of the session `id` and
    // marks it used; -1 when no slot holds it. Not for id -1 (see resolve).
    std::int32_t findSession(std::int32_t id);
    // Gives a slot to a new session (a free one, else the oldest) and returns its id.
    std::int32_t allocateSession();
    // The column base of a request's session: 29 for -1 without ageing, else findSession.
    std::int32_t resolve(std::int32_t id);

    // A button report of a client column: true (and the number kept) when the
    // click number is above 0 and differs from the last one taken for that
    // column, so a repeated request presses the button once.
    bool takeClick(int column, std::int32_t clickNumber);
    // Forgets the last click numbers of the session whose column base this is,
    // so a reloaded page, which counts its clicks from 1 again, is heard.
    void clearClicks(std::int32_t columnBase);

    // The column of a request record: base + view, and 30 for anything outside 0 to 30.
    static int columnFor(std::int32_t columnBase, std::int32_t view);

    // Slot state, for the server's diagnostics and the tests.
    std::int32_t idOf(int slot) const { return ids_[static_cast<std::size_t>(slot)]; }
    std::int32_t ageOf(int slot) const { return ages_[static_cast<std::size_t>(slot)]; }
    std::int32_t columnBaseOf(int slot) const { return bases_[static_cast<std::size_t>(slot)]; }
    void setAgeForTest(int slot, std::int32_t age) { ages_[static_cast<std::size_t>(slot)] = age; }

private:
    void age();

    IdSource idSource_;
    std::array<std::int32_t, kSlots> ids_;
    std::array<std::int32_t, kSlots> bases_;
    std::array<std::int32_t, kSlots> ages_;
    std::array<std::int32_t, kColumns> lastClicks_{};
};

// The calling thread's session-id generator: 0 to 32,767.
std::int32_t drawSessionId();

// The session id of an objects.js request: the number after "/objects.js?"
// (read as atoi reads it, saturating), 0 without a question mark.
std::int32_t objectsScriptSessionId(std::string_view path);

// The integer read-out `id` (a PInt), or null when the model holds no PInt with
// that id. The request handler writes the two feedback read-outs through it.
PInt* paramForDisplay(const ParameterModel& model, std::int32_t id);

}  // namespace web
