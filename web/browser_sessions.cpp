/*
 * Keeps a fixed table of browser sessions, each owning two neighbouring display columns, and
 * remembers the last click number seen in each column. A request's path yields an id, which
 * resolves to a column base; the base plus a view gives the column whose clicks are filtered.
 * Lookups also drive the ageing that decides which session gives way when the table is full.
 * Nothing here locks, so callers must take turns.
 */
#include "web/browser_sessions.h"

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "params/param_values.h"
#include "params/parameter_model.h"
#include "params/param_text.h"

namespace web {

BrowserSessions::BrowserSessions(IdSource idSource) : idSource_(std::move(idSource)) {
    if (!idSource_) idSource_ = drawSessionId;
    // A negative age marks a slot as free; the id and base count only once the age is 0 or more.
    ids_.fill(-1);
    bases_.fill(-1);
    ages_.fill(-1);
}

void BrowserSessions::age() {
    for (std::int32_t& age : ages_) {
        if (age >= 0 && age < kMaximumAge) ++age;
    }
}

// Age counts lookups, not time: each call, even for an unknown id, ages the slots in use, and a
// hit returns its own to 0.
std::int32_t BrowserSessions::findSession(std::int32_t id) {
    age();
    for (int slot = 0; slot < kSlots; ++slot) {
        const auto s = static_cast<std::size_t>(slot);
        if (ages_[s] >= 0 && ids_[s] == id) {
            ages_[s] = 0;
            return bases_[s];
        }
    }
    return -1;
}

std::int32_t BrowserSessions::allocateSession() {
    int chosen = -1;
    for (int slot = 0; slot < kSlots && chosen < 0; ++slot) {
        if (ages_[static_cast<std::size_t>(slot)] < 0) chosen = slot;
    }
    // With no free slot the oldest session is replaced; on equal ages the lowest slot goes.
    if (chosen < 0) {
        chosen = 0;
        for (int slot = 1; slot < kSlots; ++slot) {
            if (ages_[static_cast<std::size_t>(slot)] > ages_[static_cast<std::size_t>(chosen)]) chosen = slot;
        }
    }
    std::int32_t id = idSource_();
    // Step past every id in use; thirteen slots cannot hold more than thirteen of them.
    for (bool taken = true; taken;) {
        // A raised id may equal one already passed, so the scan repeats: with 6 and 5 held, a draw
        // of 5 becomes 6, then 7. The replaced session's id is still held here, so it isn't
        // reissued at once.
        taken = false;
        for (std::int32_t held : ids_) {
            if (held == id) {
                ++id;
                taken = true;
            }
        }
    }
    const auto s = static_cast<std::size_t>(chosen);
    ids_[s] = id;
    // Slot 0 gets columns 3 and 4, slot 1 gets 5 and 6, so pairs never overlap.
    bases_[s] = 2 * chosen + 3;
    ages_[s] = 0;
    // Otherwise a new browser's click could match the previous owner's last number and be dropped.
    clearClicks(bases_[s]);
    return id;
}

std::int32_t BrowserSessions::resolve(std::int32_t id) {
    if (id == kRemoteSessionId) return kRemoteColumnBase;
    return findSession(id);
}

int BrowserSessions::columnFor(std::int32_t columnBase, std::int32_t view) {
    // The 64-bit sum can't overflow; a column outside the table becomes the last one.
    const std::int64_t column = static_cast<std::int64_t>(columnBase) + view;
    return column < 0 || column >= kColumns ? kColumns - 1 : static_cast<int>(column);
}

bool BrowserSessions::takeClick(int column, std::int32_t clickNumber) {
    if (column < 0 || column >= kColumns || clickNumber <= 0) return false;
    std::int32_t& last = lastClicks_[static_cast<std::size_t>(column)];
    // Only an exact repeat is refused; a lower number still counts as a new click.
    if (clickNumber == last) return false;
    last = clickNumber;
    return true;
}

void BrowserSessions::clearClicks(std::int32_t columnBase) {
    for (std::int32_t view = 0; view < 2; ++view) {
        const std::int64_t column = static_cast<std::int64_t>(columnBase) + view;
        if (column >= 0 && column < kColumns) lastClicks_[static_cast<std::size_t>(column)] = 0;
    }
}

std::int32_t drawSessionId() {
    // One generator per worker thread, seeded when the thread first draws.
    thread_local std::minstd_rand generator{static_cast<std::minstd_rand::result_type>(
        std::chrono::system_clock::now().time_since_epoch().count() ^
        static_cast<long long>(std::hash<std::thread::id>{}(std::this_thread::get_id())))};
    return static_cast<std::int32_t>(generator() & 0x7FFF);
}

std::int32_t objectsScriptSessionId(std::string_view path) {
    constexpr std::string_view kPrefix = "/objects.js";
    if (path.size() <= kPrefix.size() || path.substr(0, kPrefix.size()) != kPrefix || path[kPrefix.size()] != '?') {
        return 0;
    }
    const std::string number(path.substr(kPrefix.size() + 1));
    // "/objects.js?12" gives 12, while a path without the question mark gives 0.
    return param_text::parseInteger(number.c_str());
}

PInt* paramForDisplay(const ParameterModel& model, std::int32_t id) {
    Param* param = model.find(id);
    if (param == nullptr || param->typeCode() != kTypeInt) return nullptr;
    return dynamic_cast<PInt*>(param);
}

}  // namespace web
