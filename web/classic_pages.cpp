/*
 * Builds the HTML of the classic interface as strings and registers the four routes that send it.
 * The path of a frame first moves the selected group, which all browsers share; the index then
 * draws the menu around that group, and the settings page draws the group's own elements. The
 * session id travels in the addresses: the frameset hands it to the left and right frames, and
 * each menu entry passes it on to the next pair of pages. On the settings page the column width
 * must be settled before the skin writes its style, and the style before the script.
 */
#include "web/classic_pages.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "params/param.h"
#include "params/param_display.h"
#include "params/param_text.h"
#include "params/parameter_model.h"
#include "web/text_append.h"
#include "web/browser_sessions.h"
#include "web/http_server.h"
#include "web/objects_script.h"
#include "web/param_kinds.h"
#include "web/reply_writer.h"
#include "web/routes.h"
#include "web/static_files.h"
#include "web/widget_emitter.h"

namespace web {

namespace {

// Session columns start at 2 x 0 + 3 = 3, so column 2 belongs to no browser session.
constexpr int kLabelColumn = 2;
constexpr std::int32_t kWidestColumn = 400;
constexpr std::size_t kMenuLabelLength = 127;
// Caps the chain of enclosing groups, and with it the recursion depth of the index. A chain cut
// off here ends short of the root, and the index then shows the root entry alone.
constexpr int kDeepestChain = 64;
constexpr std::string_view kHtmlUtf8 = "text/html; charset=UTF-8";

bool isGroup(const Param& param) { return param.typeCode() == kTypeSubLevel; }
// Valid only for an element with the type code kTypeSubLevel, since the cast is unchecked.
std::int32_t depthOf(const Param& param) { return static_cast<const PSubLevel&>(param).depth(); }

// The position of an element in the model's list, or -1.
std::int64_t positionOf(const ParameterModel& model, const Param* param) {
    // Accepts null so that the result of model.find can be passed straight in; an unknown id ends
    // as -1.
    if (param == nullptr) return -1;
    for (std::size_t i = 0; i < model.size(); ++i) {
        if (&model.at(i) == param) return static_cast<std::int64_t>(i);
    }
    return -1;
}

// The active direct child groups of `group`, in tree order.
std::vector<Param*> childGroups(const ParameterModel& model, const Param& group) {
    std::vector<Param*> children;
    // Each call continues from the child found last; the first one passes the group's own id, as
    // no child is known yet. A group without children gives an empty list.
    std::int32_t cursor = -1;
    for (Param* child = model.findNextLinked(group.id(), group.id(), cursor); child != nullptr;
         child = model.findNextLinked(group.id(), child->id(), cursor)) {
        children.push_back(child);
    }
    return children;
}

constexpr std::string_view kBannerDashes = "<!-- -------------------------------------------------------- -->\n";
constexpr std::string_view kBannerBlank = "<!--                                                          -->\n";

}  // namespace

// For "/right/20,900?5" the mark ',' gives 900, because reading stops at the question mark, and
// '?' gives 5. The copy into a string supplies the terminating null that parseInteger's argument
// needs.
std::int32_t numberAfter(std::string_view path, char mark) {
    const std::size_t at = path.find(mark);
    if (at == std::string_view::npos) return 0;
    return param_text::parseInteger(std::string(path.substr(at + 1)).c_str());
}

void ClassicPages::selectFromPath(std::string_view path, std::size_t prefixLength) {
    if (path.size() <= prefixLength) return;
    // The id is stored without a check that it names a group; indexPage and settingsPage cope with
    // one that does not. For "/left/20?5" the prefix is 6 long, "20?5" remains, and 20 is
    // selected.
    const std::int32_t group = param_text::parseInteger(std::string(path.substr(prefixLength)).c_str());
    selectedGroupId_ = group == 0 ? kRootGroupId : group;
}

std::string ClassicPages::framesetPage(std::int32_t sessionId) {
    std::string out;
    out += "<html>\n";
    out += "<head>\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, maximum-scale=1.0, "
           "user-scalable=no\" />\n";
    out += "<title>Korvan Quendrix Decoder web interface</title>\n";
    out += "<script type=\"text/javascript\">";
    out += "var top_gui_index = -1;";
    out += "var right_gui_index = -1;";
    out += "</script>";
    out += "</head>\n";
    out += "<FRAMESET ID=\"LeftSet\" cols=\"128,1,*\" border=\"0\" framespacing=\"0\">\n";
    // For session 5 the browser asks for "/left/?5". What follows the prefix is "?5", which reads
    // as 0, so loading the frameset also puts the shared selection back to the root.
    put(out,
        "  <FRAME src=\"left/?{}\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"left\" "
        "scrolling=\"no\" noresize>\n",
        sessionId);
    out += "  <FRAME src=\"/html/Korvan/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
           "name=\"white\" scrolling=\"no\" noresize>\n";
    put(out,
        "    <FRAME src=\"empty/?{}\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"right\" "
        "scrolling=\"auto\" noresize>\n",
        sessionId);
    out += "</FRAMESET>\n";
    out += "<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n";
    out += "</html>\n";
    return out;
}

std::string ClassicPages::emptyPage() {
    return "<html><body bgcolor=#000000>"
           "<table cellpadding=0 cellspacing=0 border=0 width=100% height=100%><tr valign=middle><td align=center>"
           "<img src=\"/image/Ordavine.png\" width=\"75%\"></td></tr></table>"
           "</body></html>";
}

void ClassicPages::emitMenuEntry(std::string& out, Param& group, std::int32_t sessionId) const {
    const std::int32_t id = group.id();
    const bool selected = id == selectedGroupId_;
    // A label longer than the frame is wide wraps onto a second line of its
    // entry, whose picture stretches with it; the link fills the entry.
    put(out,
        "<div style=\"background-image: url(/image/web__subselection_header{}.png); background-size: 100% 100%; "
        "width:100%; min-height:21px; left:4px; top:3px; white-space:normal;\">",
        selected ? "selected" : "notselected");
    // One click drives both frames: the href reloads the index in its own frame, and onClick loads
    // the settings page on the right, for example "/right/20,900?5" for group 20, a frame 900
    // pixels wide and session 5. The width is measured at the click, so a later resize does not
    // change the columns.
    put(out,
        "<a style=\"display:block;\" href=\"../left/{}?{}\" "
        "onClick=\"parent.right.location='../right/{},'+parent.right.innerWidth+'?{}'",
        id, sessionId, id, sessionId);
    // The quote and bracket end the onClick attribute and the link's tag; each colour text brings
    // the bracket that ends the font tag.
    put(out, "\"><font color=#{}", selected ? "000000>" : "FFFFFF>");
    for (std::int32_t d = 0; d < depthOf(group); ++d) out += "&nbsp;&nbsp;&nbsp;";
    const char* label = group.labelText(kLabelColumn, 0);
    // Escaped as the widgets' texts are, within the menu's width (a reference
    // that does not fit is left out whole).
    appendWidgetEscaped(out, label != nullptr ? label : "", kMenuLabelLength);
    out += "</font></a>";
    out += "</div>\n";
}

// Works in four steps: find the chain of groups from the selected one outwards, collect the
// children of each, decide which levels are opened, and draw from the outermost group inwards.
// Index 0 of the chain is the selected group and n - 1 the outermost, so a higher level means
// further out.
std::string ClassicPages::indexPage(ParameterModel& model, std::int32_t sessionId) {
    std::string out;
    out += "<html>\n<head>\n<title>Korvan Quendrix Decoder web interface - index</title>\n";
    out += "<style type=\"text/css\">\na { text-decoration:none; }\n</style>\n</head>\n";
    out += "<body style=\"font-size:10pt; white-space:nowrap; color:#FFFFFF; background-color:#102030; \">\n";

    // The chain from the selected group out to the root. An id that names no
    // group (typed by hand) gives no chain: nothing but a group carries a depth.
    std::vector<std::int64_t> chain;
    Param* selected = model.find(selectedGroupId_);
    if (selected != nullptr && isGroup(*selected)) chain.push_back(positionOf(model, selected));
    while (!chain.empty() && static_cast<int>(chain.size()) < kDeepestChain) {
        const std::int64_t last = chain.back();
        const std::int32_t depth = depthOf(model.at(static_cast<std::size_t>(last)));
        if (depth <= 0) break;
        std::int64_t found = -1;
        // The parent is the nearest earlier group that is one level less deep, which relies on the
        // model listing a group ahead of its contents. With depths 0, 1, 2, 1, 2 and the last one
        // selected, the chain holds positions 4, 3 and 0.
        for (std::int64_t i = last - 1; i >= 0; --i) {
            const Param& element = model.at(static_cast<std::size_t>(i));
            if (isGroup(element) && depthOf(element) == depth - 1) {
                found = i;
                break;
            }
        }
        if (found < 0) break;
        chain.push_back(found);
    }

    const int n = static_cast<int>(chain.size());
    const auto groupAt = [&](int level) -> Param& { return model.at(static_cast<std::size_t>(chain[static_cast<std::size_t>(level)])); };
    std::vector<std::vector<Param*>> children(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) children[static_cast<std::size_t>(i)] = childGroups(model, groupAt(i));
    const auto count = [&](int level) {
        return level < n ? static_cast<int>(children[static_cast<std::size_t>(level)].size()) : 0;
    };
    // A selected group without children has nothing to open, so its parent is opened instead and
    // shows it among its siblings. If the chain holds that one group only, base equals n; count()
    // therefore accepts a level past the end, and expanded has a spare entry.
    const int base = (n > 0 && count(0) == 0) ? 1 : 0;
    std::vector<bool> expanded(static_cast<std::size_t>(std::max(n, 1) + 1), false);
    // One line per chain level from base, one more, and the children of base. With n = 3, base 0
    // and 4 children this is 3 + 1 + 4 = 8. A level 1 with 6 children adds 5, as one of them is
    // already counted in the chain; 13 is within the budget of 32, so it opens. A level 2 with 25
    // children would make 37 and stays closed. The sum never shrinks, so all levels further out
    // stay closed too.
    int lines = (n - base) + 1 + count(base);
    expanded[static_cast<std::size_t>(base)] = true;
    for (int i = base + 1; i < n; ++i) {
        lines += std::max(count(i) - 1, 0);
        expanded[static_cast<std::size_t>(i)] = lines <= kIndexLineBudget;
    }

    // The lambda receives itself as an argument because it cannot name itself. In an opened level
    // the chain's own child is drawn by recursion at its place among the siblings, which keeps the
    // tree order; a closed level leads on to that child alone. An inactive group ends the drawing
    // of its branch.
    const auto emitLevel = [&](auto& self, int level) -> void {
        Param& group = groupAt(level);
        if (!group.isActive()) return;
        emitMenuEntry(out, group, sessionId);
        if (expanded[static_cast<std::size_t>(level)]) {
            for (Param* child : children[static_cast<std::size_t>(level)]) {
                if (level > base && child == &groupAt(level - 1)) {
                    self(self, level - 1);
                } else {
                    emitMenuEntry(out, *child, sessionId);
                }
            }
        } else if (level > base) {
            self(self, level - 1);
        }
    };
    // Without a chain that reaches the root, the root entry alone is drawn, so the user can still
    // get back to the menu.
    if (n == 0 || groupAt(n - 1).id() != kRootGroupId) {
        if (Param* root = model.find(kRootGroupId)) emitMenuEntry(out, *root, sessionId);
    } else {
        emitLevel(emitLevel, n - 1);
    }

    out += "<div style=\"width:100%; height:21px; left:4px; top:3px;\"><a href=\"/log/\" "
           "target=\"_blank\"><font color=#FFFFFF>Log files</font></a></div>\n";
    out += "<div style=\"width:100%; height:21px; left:4px; top:3px;\"><a href=\"/files/AboutQuendrixDecoder.html\" "
           "target=\"_blank\"><font color=#FFFFFF>About Quendrix</font></a></div>\n";
    out += "<font size=1><br/></font>\n</body>\n</html>\n";
    return out;
}

std::string ClassicPages::settingsPage(ParameterModel& model, std::int32_t frameWidth, std::int32_t sessionId,
                                       bool mayReadSecrets) {
    // Done before the head is written, because writeScript puts the id into the address of
    // objects.js.
    if (sessionId == 0) sessionId = sessions_.allocateSession();
    std::string out;
    bool columnOpen = false;
    bool groupOpen = false;
    // Both closers do nothing when nothing is open, so they can run ahead of each new part and
    // again at the end without unbalancing the divs.
    const auto closeGroupContainer = [&] {
        if (!groupOpen) return;
        groupOpen = false;
        out += "</div>\n<div class=\"hr-empty-space-below\"></div>\n";
    };
    const auto closeColumn = [&] {
        if (!columnOpen) return;
        columnOpen = false;
        out += "</div>\n<div class=\"column-horizontal-separator\">&nbsp;</div>\n";
    };

    // The group's own elements: up to the next group node, whatever its depth.
    std::vector<Param*> elements;
    const std::int64_t start = positionOf(model, model.find(selectedGroupId_));
    if (start >= 0) {
        for (std::size_t i = static_cast<std::size_t>(start) + 1; i < model.size(); ++i) {
            Param& element = model.at(i);
            if (isGroup(element)) break;
            if (element.isActive()) elements.push_back(&element);
        }
    }

    out += "<div class=\"filter-container\"><div class=\"filter-content\">";

    // The page's width in column units: per page column the widest heading.
    std::int32_t units = 0;
    std::int32_t pixels = 0;
    std::int32_t unitTotal = 0;
    std::int32_t pixelTotal = 0;
    // A line break ends a page column and adds its widest heading to the total; the last column
    // has no break after it and is added below the loop. Headings of style 2 and 4, a break and a
    // heading of style 3 give 4 + 3 = 7 units.
    for (Param* element : elements) {
        if (element->typeCode() == kTypeHeading) {
            units = std::max(units, static_cast<PHr*>(element)->style());
            pixels = std::max(0, units);  // no heading here claims extra pixels
        } else if (element->typeCode() == kTypeLineBreak) {
            unitTotal += units;
            pixelTotal += pixels;
            units = 0;
            pixels = 0;
        }
    }
    const std::int32_t widthPercent = unitTotal + units;
    const std::int32_t widthPixels = pixelTotal + pixels;
    if (frameWidth > 0) {
        // With a frame of 1000 and 7 units, 1000 - 63 - 7 = 930 is spare, and 930 / 7 gives a
        // column width of 132. One unit alone would give 990 and is held to 400. The divisor is at
        // least 1 for a page without headings, and a frame too narrow can give a result below 1,
        // which writeStyle replaces by the default.
        const std::int64_t spare = static_cast<std::int64_t>(frameWidth) - 9LL * widthPercent - widthPixels;
        skin_.columnWidth = static_cast<std::int32_t>(std::min<std::int64_t>(kWidestColumn, spare / std::max(1, widthPercent)));
    } else {
        skin_.columnWidth = ClassicSkin::kDefaultColumnWidth;
    }

    out += "<HTML>\n<HEAD>\n<TITLE>Korvan Quendrix Decoder settings overview</TITLE>\n";
    skin_.writeStyle(out);
    skin_.writeScript(out, widthPercent, widthPixels, sessionId);
    out += "</HEAD>\n";
    out += "<BODY bgcolor=#102030 ontouchmove=\"if (block_slide) {event.preventDefault(); return false;}\" "
           "onmouseup=\"mouse_up_old();\" onresize=\"slider_place_all();\" oncontextmenu=\"return false;\">\n";
    out += "<img border=1 src=\"/image/web__s.gif\" width=776 height=1><BR> <!-- demand minimum width 7x54*2 + 20 "
           "-->\n";
    out += "\n";
    out += kBannerDashes;
    out += kBannerBlank;
    out += "<!--                    Generated code                        -->\n";
    out += kBannerBlank;
    out += kBannerDashes;

    bool columnWritten = false;
    for (Param* element : elements) {
        const std::int32_t type = element->typeCode();
        if (type == kTypeLineBreak) {
            if (columnWritten) {
                closeGroupContainer();
                closeColumn();
            }
            put(out, "<div class=\"column-{}-cols\">", static_cast<PBr*>(element)->style());
            columnOpen = true;
            columnWritten = true;
        } else if (type == kTypeHeading) {
            const std::int32_t id = element->id();
            // A heading that comes before any line break still needs a column around it, so one of
            // width 1 is opened.
            if (!columnWritten) {
                out += "<div class=\"column-1-cols\">";
                columnOpen = true;
                columnWritten = true;
            }
            const char* labelText = element->labelText(kLabelColumn, 0);
            std::string label = labelText != nullptr ? labelText : "";
            if (!label.empty() && label.back() == '|') label.pop_back();
            closeGroupContainer();
            groupOpen = true;
            // Each heading makes two containers, which clck_openclose in the skin's script finds
            // by these ids and shows in turn. The closed one is finished at once; the open one
            // takes the widgets that follow, until closeGroupContainer ends it at the next
            // heading, line break or the end of the page.
            put(out, "<div id=\"hr-closed-{}\" class=\"hr-container-closed\">", id);
            out += "<div class=\"hr-top\"></div>";
            emitWidget(out, *element, *element, mayReadSecrets);
            out += "</div>\n";
            put(out, "<div id=\"hr-open-{}\" class=\"hr-container-open-{}-cols\">", id,
                static_cast<PHr*>(element)->style());
            out += "<div class=\"hr-top\">";
            put(out, "<div class=\"hr-heading\" onclick=\"clck_openclose({});\">&nbsp;", id);
            out += "<B>";
            appendHtmlText(out, label);
            out += "</B>";
            out += "</div></div>\n";
            out += "<div class=\"filter-subcontainer\"></div>\n";
        } else if (webParamKind(type).classicWidget) {
            emitWidget(out, *element, *element, mayReadSecrets);
        }
    }

    closeGroupContainer();
    closeColumn();
    out += "</div></div>\n";
    out += "</BODY>\n";
    out += "</HTML>\n";
    return out;
}

// The handlers keep a pointer to this object, so it must live as long as the routes can be called.
void ClassicPages::install(RouteTable& routes) {
    routes.setHandler(RouteId::Frameset, [this](Request& request) {
        request.writer.sendOkHeader(kHtmlUtf8, CacheForm::NoCache);
        // A foreign page's load takes no session from a working page; the frames then open one each.
        request.writer.sendText(framesetPage(request.origin.crossSite ? 0 : sessions_.allocateSession()));
    });
    routes.setHandler(RouteId::EmptyPage, [](Request& request) {
        request.writer.sendOkHeader(kHtmlUtf8, CacheForm::NoCache);
        request.writer.sendText(emptyPage());
    });
    routes.setHandler(RouteId::IndexPage, [this](Request& request) {
        constexpr std::size_t kPrefix = 6;  // "/left/"
        selectFromPath(request.path, kPrefix);
        // The index only copies the id into its links. With 0, a click on an entry asks for
        // settings page session 0, which opens a new one.
        const std::int32_t sessionId = request.path.size() > kPrefix ? numberAfter(request.path, '?') : 0;
        request.writer.sendOkHeader(kHtmlUtf8, CacheForm::NoCache);
        request.writer.sendText(indexPage(*request.server.context().model, sessionId));
    });
    routes.setHandler(RouteId::SettingsPage, [this](Request& request) {
        constexpr std::size_t kPrefix = 7;  // "/right/"
        selectFromPath(request.path, kPrefix);
        const bool bare = request.path.size() <= kPrefix;
        const std::int32_t frameWidth = bare ? 0 : numberAfter(request.path, ',');
        const std::int32_t sessionId = bare ? 0 : numberAfter(request.path, '?');
        if (sessionId < 0) {
            request.writer.sendText(kStaleSessionReply);
            return;
        }
        // Session 0 would make settingsPage allocate a slot and possibly push out the oldest page,
        // so a request from another site is answered before that.
        if (sessionId == 0 && request.origin.crossSite) {
            request.writer.sendText(kRefusedFileAnswer);
            return;
        }
        request.writer.sendOkHeader(kHtmlUtf8, CacheForm::NoCache);
        request.writer.sendText(
            settingsPage(*request.server.context().model, frameWidth, sessionId, request.origin.mayReadSecrets()));
    });
}

}  // namespace web
