#pragma once
// The pages of the classic (frames) interface that the server builds: the
// frameset "/st", the empty page "/empty/", the group index "/left/" and the
// settings page "/right/" of one group, with the skin's style block and
// widget script in its head.
//
// The classic interface keeps one selected group and one skin for all
// browsers: the routes that change them run with the settings lock held,
// which also keeps the session table and the label texts of column 2 to one
// request at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "web/classic_skin.h"

class Param;
class ParameterModel;

namespace web {

class BrowserSessions;
class RouteTable;

class ClassicPages {
public:
    static constexpr std::int32_t kRootGroupId = 10178;
    // The index opens enclosing groups only while the menu stays within this many lines.
    static constexpr int kIndexLineBudget = 32;

    explicit ClassicPages(BrowserSessions& sessions) : sessions_(sessions) {}
    ClassicPages(const ClassicPages&) = delete;
    ClassicPages& operator=(const ClassicPages&) = delete;

    // Answers "/st", "/empty/...", "/left/..." and "/right/..." from now on.
    void install(RouteTable& routes);

    // The pages' bodies (the routes send the header first).
    static std::string framesetPage(std::int32_t sessionId);
    static std::string emptyPage();
    std::string indexPage(ParameterModel& model, std::int32_t sessionId);
    // Session 0 opens a session; a negative one is answered by the route.
    std::string settingsPage(ParameterModel& model, std::int32_t frameWidth, std::int32_t sessionId,
                             bool mayReadSecrets = true);

    // "/left/G?S" and "/right/G,W?S" set the selected group from G (0 reads
    // as the root); the bare route keeps it.
    void selectFromPath(std::string_view path, std::size_t prefixLength);
    std::int32_t selectedGroupId() const { return selectedGroupId_; }
    const ClassicSkin& skin() const { return skin_; }

private:
    void emitMenuEntry(std::string& out, Param& group, std::int32_t sessionId) const;

    BrowserSessions& sessions_;
    std::int32_t selectedGroupId_ = kRootGroupId;
    ClassicSkin skin_;
};

// The number after the first `mark` of `path` (read as atoi reads it,
// saturating), 0 when the path holds no `mark`.
std::int32_t numberAfter(std::string_view path, char mark);

}  // namespace web
