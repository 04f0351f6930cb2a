/*
 * Checks the text that the classic web interface produces: widget calls, the style and script
 * blocks, the frameset, the menu and the settings page. Most expectations are literal pieces of
 * HTML or script, so a changed space or a reordered tag fails a test as surely as a wrong value.
 * The page tests share one pattern: build a parameter tree, let selectFromPath store the group
 * named in a route, then draw with indexPage or settingsPage. That order matters, because the page
 * calls take the tree, the session and, for settings, the frame width, but not the group.
 */
#include "web/classic_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "params/param_display.h"
#include "params/param_values.h"
#include "params/parameter_tree.h"
#include "web/browser_sessions.h"
#include "web/classic_skin.h"
#include "web/embedded_files.h"
#include "web/support/web_tree.h"
#include "web/widget_emitter.h"

namespace {

using namespace web;

// Starts from an empty string, so the result is exactly what one emitWidget call appends and can
// be compared whole. The same parameter goes in for both parameter arguments.
std::string emitted(Param& param) {
    std::string out;
    emitWidget(out, param, param);
    return out;
}

TEST(WidgetEmitter, WritesTheSwitchOfTheWebInterfaceWithItsOwnValue) {
    webtest::WebTree tree;
    auto& enabled = tree.as<PBool>(tree_ids::kWebEnabled);
    ASSERT_TRUE(enabled.value());
    EXPECT_EQ(emitted(enabled),
              "<script type=\"text/javascript\">document.write(BoxIn(524, 'panel2', \"Enable web interface\", 2, "
              "'enabled', false, 100, 50) + WidgetBool(524, 1, 'on', \"Enable web interface\", 0) + BoxOut());"
              "</script>");
    // Both states change before the second emission, and each shows in its own place: the box
    // class turns from 'enabled' to 'disabled', while the widget goes from 1 and 'on' to 0 and
    // 'off-disabled'. The two searches below look at these places separately.
    enabled.setEnabled(false);
    enabled.setValue(false);
    const std::string disabled = emitted(enabled);
    EXPECT_NE(disabled.find("'disabled', false, 100, 50)"), std::string::npos) << disabled;
    EXPECT_NE(disabled.find("WidgetBool(524, 0, 'off-disabled', "), std::string::npos) << disabled;
}

// Each class gets its widget call; the texts of values and options cannot end the script string.
TEST(WidgetEmitter, CallsTheWidgetOfEachClass) {
    webtest::WebTree tree;
    // One text carries every character that could break out: both quotes, a backslash and a
    // closing script tag. In the output the quotes and angle brackets become character references
    // and the backslash is doubled; the expected literal below shows four backslashes because C++
    // halves them once more.
    tree.as<PString>(tree_ids::kWhiteList).setText("a'b\"c\\d</script>");
    tree.as<PString>(13032).setText("1.00002 <x>");
    // This text matches neither of the two options listed below, so the widget must add a third
    // one with value -9999, select it and append "(not detected)". Otherwise the list would show a
    // device that is not the one set.
    tree.as<PEnum>(tree_ids::kFmDevice).setValueText(0, "Missing card");
    // Read from the tree instead of written as a number, so the case for the port keeps holding
    // when the default port changes.
    const std::string port = std::to_string(tree.as<PDec>(tree_ids::kWebPort).value());
    struct Case {
        std::int32_t id;
        // Only a prefix: it may stop before the box sizes, or right after the opening quote of a
        // label, and whatever lies between it and the widget call is left unchecked.
        std::string box;     // the BoxIn arguments after the id
        std::string widget;  // the widget call
    };
    const std::vector<Case> cases = {
        {4648, "'panel2', \"Delay\", -2, 'enabled', false, ",
         "WidgetSlider(4648, 0.108933, 0.000111, '1.000 sec', 'Delay', 1)"},
        {tree_ids::kWebPort, "'panel2', \"Port\", -1, ", "WidgetDec(525, '" + port + "', 5)"},
        {tree_ids::kWhiteList, "'panel2', \"Whitelist\", -1, ", "WidgetString(4121, 'a&#39;b&#34;c\\\\d&lt;/script&gt;')"},
        // A read-out of the decoder's own is text, not a field.
        {13032, "'panel2', \"Resample factor\", -1, ", "WidgetText(13032, '1.00002 &lt;x&gt;')"},
        {tree_ids::kFmDevice, "'panel2', \"",
         "WidgetEnum(9048, '<option value=\"0\">Speakers</option><option value=\"3\">Headphones</option>"
         "<option value=\"-9999\" selected>Missing card (not detected)</option>')"},
        {10252, "'panel2', \" \", 0, ", "Html5(10252)"},
        {tree_ids::kReceiverPanel, "'panel2', \" \", 0, ", "Html5(11159)"},
        {tree_ids::kPasswordButton, "'panel2', \"", "WidgetClickableButton(11285)"},
        {10051, "'closed', \"Web\", 0, ", "WidgetOpenButton(10051, 0)"},
        // Classes that the page draws no widget for are marked, not left out.
        {tree_ids::kMain, "'empty', \" \", 0, ", "'  Unknown type 15'"},
        {tree_ids::kMessageList, "'empty', \" \", 0, ", "'  Unknown type 51'"},
    };
    for (const Case& c : cases) {
        // The result of find is dereferenced without a test, so an id added to the table above
        // must exist in the tree.
        const std::string out = emitted(*tree.model->find(c.id));
        const std::string head = "<script type=\"text/javascript\">document.write(BoxIn(" + std::to_string(c.id) + ", " + c.box;
        EXPECT_TRUE(out.starts_with(head)) << out;
        EXPECT_TRUE(out.ends_with(" + " + c.widget + " + BoxOut());</script>")) << out;
    }
}

// The text is read twice in the browser: first as a script string, then as the HTML that
// document.write inserts. Backslashes and line breaks therefore get script escapes, while quotes
// and angle brackets become character references, which neither end the string nor open a tag.
TEST(WidgetEmitter, EscapesForTheHtmlThatDocumentWriteMakesAndForTheScriptString) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    const std::vector<Case> cases = {
        {"plain & > text", "plain &amp; &gt; text"},
        {"it's \"quoted\"", "it&#39;s &#34;quoted&#34;"},
        {"two\r\nlines", "two\\r\\nlines"},
        {"C:\\path", "C:\\\\path"},
        {"</script><script>", "&lt;/script&gt;&lt;script&gt;"},
        {"</select><img src=x onerror=alert(1)>", "&lt;/select&gt;&lt;img src=x onerror=alert(1)&gt;"},
    };
    for (const Case& c : cases) {
        std::string out;
        appendWidgetEscaped(out, c.text);
        EXPECT_EQ(out, c.escaped);
    }
    // A cut never splits a replacement: the script string stays closed.
    std::string out;
    // The limit counts characters written, not read: the three input characters would fit into 4,
    // but the quote becomes the five characters of &#39; and would bring the output to 7. It is
    // dropped whole, which leaves "ab".
    appendWidgetEscaped(out, "ab'", 4);
    EXPECT_EQ(out, "ab");
}

// Counts the rules of the style block and returns the line of one selector.
struct Style {
    std::string text;
    std::vector<std::string> rules;
    // The space before the selector and the brace after it keep "div.box" from matching a longer
    // name that merely contains it. The first matching line wins, and a selector that is not there
    // gives an empty string, so the comparison fails with readable output.
    std::string rule(const std::string& selector) const {
        for (const std::string& line : rules) {
            if (line.find(" " + selector + " {") != std::string::npos) return line;
        }
        return "";
    }
};

// Takes the skin by reference because writeStyle also settles its sizes: the caller reads
// columnWidth, boxHeight and boxMargin afterwards. The width has to be set before the call, since
// the rules are computed from it.
Style style(std::int32_t columnWidth, ClassicSkin& skin) {
    skin.columnWidth = columnWidth;
    Style s;
    skin.writeStyle(s.text);
    // 24 is the length of the opening tag with its line break, so the first rule starts right
    // behind it.
    const std::size_t begin = s.text.find("<style type=\"text/css\">\n") + 24;
    const std::size_t end = s.text.find("</style>\n");
    std::size_t at = begin;
    // Each line between the tags counts as one rule, so the expected 72 is a count of lines; a
    // blank line or a comment inside the block would change it too.
    while (at < end) {
        const std::size_t next = s.text.find('\n', at);
        s.rules.push_back(s.text.substr(at, next - at));
        at = next + 1;
    }
    return s;
}

TEST(ClassicSkin, SizesColumnsAndBoxesFromTheColumnWidth) {
    ClassicSkin skin;
    // A width of 0 means not set and is replaced by 224. The same skin serves all three widths of
    // this test, which also shows that a later width overrides the sizes of an earlier one.
    const Style unset = style(0, skin);
    EXPECT_EQ(skin.columnWidth, 224);
    EXPECT_EQ(skin.boxHeight, 80);
    EXPECT_EQ(skin.boxMargin, 2);
    EXPECT_EQ(unset.rules.size(), 72u);
    EXPECT_TRUE(unset.text.starts_with("<!-- -------------------------------------------------------- -->\n"));
    EXPECT_NE(unset.text.find("\n<!--        CSS definitions - override to make new skin       -->\n"),
              std::string::npos);
    EXPECT_TRUE(unset.text.ends_with("</style>\n\n\n\n\n"));
    EXPECT_EQ(unset.rules.front(), "    body { font-family: Arial,Helvetica,sans-serif; }");
    // A column block of n units is n times the column width plus 4: 224 + 4 = 228 for one and 8 *
    // 224 + 4 = 1796 for eight. A box is 2 narrower than the column, hence 222 below.
    EXPECT_EQ(unset.rule("div.column-1-cols"), "    div.column-1-cols { width:  228px; float: left; }");
    EXPECT_EQ(unset.rule("div.column-8-cols"), "    div.column-8-cols { width: 1796px; float: left; }");
    EXPECT_EQ(unset.rule("div.box"),
              "    div.box { position: relative; left: 5px; top: 0px; width: 222px; height:  80px; float: left; }");
    EXPECT_EQ(unset.rule("div.enabled"),
              "    div.enabled { position:relative; width:100%; height:100%; color: #FFFFFF; "
              "text-overflow:ellipsis; white-space:nowrap; font-size: 11px; }");
    EXPECT_EQ(unset.rule("div.hr-separatorheading").find("width: 224px;") != std::string::npos, true);
    EXPECT_EQ(unset.rule("select.content-enum-gui"), " select.content-enum-gui { width: 90%; }");
    EXPECT_EQ(unset.rule("input.content-dec-gui"), "  input.content-dec-gui { width: 90%; }");

    const Style widest = style(400, skin);
    EXPECT_EQ(widest.rules.size(), 72u);
    // The same sums at the width of 400: 8 * 400 + 4 = 3204, and 400 - 2 = 398 for the box.
    EXPECT_EQ(widest.rule("div.column-8-cols"), "    div.column-8-cols { width: 3204px; float: left; }");
    EXPECT_NE(widest.rule("div.hr-container-open-8-cols").find("width: 3204px;"), std::string::npos);
    EXPECT_NE(widest.rule("div.box").find("width: 398px; height:  80px;"), std::string::npos);

    // Small widths are used as they are, without a lower bound: 1 + 4 gives 5 for the column and 1
    // - 2 gives -1 for the box. The extra spaces are padding, as the numbers are right-aligned, to
    // four places for columns and three for boxes.
    const Style narrowest = style(1, skin);
    EXPECT_EQ(narrowest.rule("div.column-1-cols"), "    div.column-1-cols { width:    5px; float: left; }");
    EXPECT_NE(narrowest.rule("div.box").find("width:  -1px;"), std::string::npos);
}

TEST(ClassicSkin, ScriptSizesBoxesAndLoadsTheSessionsWidgets) {
    ClassicSkin skin;
    std::string css;
    // The style is written first because that call settles the column width; the script then has
    // to use the same box of 222 by 80, or boxes would change size once the script runs.
    skin.writeStyle(css);
    std::string script;
    skin.writeScript(script, 0, 0, 4711);
    EXPECT_NE(script.find("<script type=\"text/javascript\">\n    var width_procent = 0;\n    var width_pixels = 0;\n"),
              std::string::npos);
    EXPECT_NE(script.find("\n      w = 222 * width_prc / 100;      h = 80 * height_prc / 100;\n"), std::string::npos);
    EXPECT_NE(script.find("<!--      Remaining JavaScript code. Controls behavior.       -->\n"), std::string::npos);
    // Browsers run these scripts in document order, so their sequence is part of the expectation.
    // Only the last address carries the session, 4711 here.
    EXPECT_TRUE(script.ends_with("</script>\n\n"
                                 "<script src=\"/image/jquery-1.8.3.min.js\"></script>\n"
                                 "<script src=\"/image/main.js\"></script>\n"
                                 "<script src=\"/image/korvan.js\"></script>\n"
                                 "<script src=\"../objects.js?4711\"></script>\n"));
}

// The frameset's two frame addresses carry the session.
TEST(ClassicPages, FramesetAndEmptyPage) {
    EXPECT_EQ(ClassicPages::framesetPage(321),
              "<html>\n<head>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
              "maximum-scale=1.0, user-scalable=no\" />\n<title>Korvan Quendrix Decoder web interface</title>\n"
              "<script type=\"text/javascript\">var top_gui_index = -1;var right_gui_index = -1;</script></head>\n"
              "<FRAMESET ID=\"LeftSet\" cols=\"128,1,*\" border=\"0\" framespacing=\"0\">\n"
              "  <FRAME src=\"left/?321\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"left\" "
              "scrolling=\"no\" noresize>\n"
              "  <FRAME src=\"/html/Korvan/white.html\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" "
              "name=\"white\" scrolling=\"no\" noresize>\n"
              "    <FRAME src=\"empty/?321\" frameborder=\"0\" marginwidth=\"1\" marginheight=\"1\" name=\"right\" "
              "scrolling=\"auto\" noresize>\n"
              "</FRAMESET>\n<NOFRAMES><body>Please use a browser with frames support.</body></NOFRAMES>\n</html>\n");
    EXPECT_EQ(ClassicPages::emptyPage(),
              "<html><body bgcolor=#000000><table cellpadding=0 cellspacing=0 border=0 width=100% height=100%>"
              "<tr valign=middle><td align=center><img src=\"/image/Ordavine.png\" width=\"75%\"></td></tr></table>"
              "</body></html>");
    // The logo is in the classic table under that name.
    EXPECT_NE(findFile(classicFiles(), "Ordavine.png"), nullptr);
}

// One menu entry reduced to what the tests compare. The defaulted equality lets whole menus be
// compared as vectors, order included.
struct MenuLine {
    std::int32_t id;
    int depth;
    bool selected;
    bool operator==(const MenuLine&) const = default;
};

// The entries of an index page: group id, indentation and highlight.
std::vector<MenuLine> outline(const std::string& page) {
    // Cut off just before "selected" or "notselected", so that one search finds both kinds of
    // entry.
    const std::string entry = "<div style=\"background-image: url(/image/web__subselection_header";
    const std::string indent = "&nbsp;&nbsp;&nbsp;";
    std::vector<MenuLine> lines;
    for (std::size_t at = page.find(entry); at != std::string::npos; at = page.find(entry, at + 1)) {
        // For an entry without highlight the eight characters read here are "notselec", so the
        // comparison fails as intended.
        const bool selected = page.compare(at + entry.size(), 8, "selected") == 0;
        // 14 is the length of the searched text, which leaves the position on the first digit of
        // the id. stoi then stops at the question mark before the session.
        const std::size_t link = page.find("href=\"../left/", at) + 14;
        const std::int32_t id = std::stoi(page.substr(link));
        // Skips the 13 characters searched for, six colour digits and the closing bracket, 20 in
        // all, to reach the start of the label.
        std::size_t text = page.find("<font color=#", at) + 20;
        int depth = 0;
        // Each level of depth is three non-breaking spaces, so a label behind six of them has
        // depth 2.
        for (; page.compare(text, indent.size(), indent) == 0; text += indent.size()) ++depth;
        lines.push_back({id, depth, selected});
    }
    return lines;
}

TEST(ClassicPages, IndexEntriesLinkBothFramesWithTheSession) {
    webtest::WebTree tree;
    BrowserSessions sessions;
    ClassicPages pages(sessions);
    // The 6 is the length of "/left/", the position where the group id starts; the settings route
    // uses 7 for "/right/" in the same way.
    pages.selectFromPath("/left/10184?77", 6);
    const std::string page = pages.indexPage(*tree.model, 77);
    EXPECT_TRUE(page.starts_with("<html>\n<head>\n<title>Korvan Quendrix Decoder web interface - index</title>\n"
                                 "<style type=\"text/css\">\na { text-decoration:none; }\n</style>\n</head>\n"
                                 "<body style=\"font-size:10pt; white-space:nowrap; color:#FFFFFF; "
                                 "background-color:#102030; \">\n"));
    // Below the groups, the log files and the about page, each in a window of its own.
    EXPECT_TRUE(page.ends_with("<div style=\"width:100%; height:21px; left:4px; top:3px;\"><a href=\"/log/\" "
                               "target=\"_blank\"><font color=#FFFFFF>Log files</font></a></div>\n"
                               "<div style=\"width:100%; height:21px; left:4px; top:3px;\"><a "
                               "href=\"/files/AboutQuendrixDecoder.html\" target=\"_blank\"><font color=#FFFFFF>"
                               "About Quendrix</font></a></div>\n<font size=1><br/></font>\n</body>\n</html>\n"));
    // An entry wraps a label longer than the frame instead of cutting it.
    const std::string entry = "background-size: 100% 100%; width:100%; min-height:21px; left:4px; top:3px; "
                              "white-space:normal;\"><a style=\"display:block;\" ";
    // One click loads both frames: the link reloads the menu, and the handler sends the right
    // frame to the settings page with that frame's current width, from which the columns are
    // sized. Both addresses repeat the session, and the selected entry has black text where the
    // others have white.
    EXPECT_NE(page.find("<div style=\"background-image: url(/image/web__subselection_headerselected.png); " + entry +
                        "href=\"../left/10184?77\" "
                        "onClick=\"parent.right.location='../right/10184,'+parent.right.innerWidth+'?77'\">"
                        "<font color=#000000>&nbsp;&nbsp;&nbsp;Web interface</font></a></div>\n"),
              std::string::npos);
    EXPECT_NE(page.find("<div style=\"background-image: url(/image/web__subselection_headernotselected.png); " +
                        entry + "href=\"../left/10178?77\" "
                        "onClick=\"parent.right.location='../right/10178,'+parent.right.innerWidth+'?77'\">"
                        "<font color=#FFFFFF>Main</font></a></div>\n"),
              std::string::npos);
}

TEST(ClassicPages, IndexOpensTheChainOfTheSelectedGroup) {
    webtest::WebTree tree;
    BrowserSessions sessions;
    ClassicPages pages(sessions);
    // The groups of the tree, in order, with their depths.
    std::vector<MenuLine> groups;
    // The expectations come from the tree itself, so regrouping parameters does not break the
    // test. The type code is checked before the cast, because only sub-levels have a depth.
    for (std::size_t i = 0; i < tree.model->size(); ++i) {
        Param& p = tree.model->at(i);
        if (p.typeCode() == kTypeSubLevel) groups.push_back({p.id(), static_cast<PSubLevel&>(p).depth(), false});
    }
    // Relies on the tree's order, in which a group is followed by everything inside it. The scan
    // ends at the first group that is not deeper and keeps only those exactly one level down: with
    // depths 0, 1, 2, 1 the first group has two children, not three. The id must belong to a
    // group, as the search for it has no other end.
    const auto childrenOf = [&](std::int32_t id) {
        std::vector<MenuLine> children;
        std::size_t i = 0;
        while (groups[i].id != id) ++i;
        for (std::size_t j = i + 1; j < groups.size() && groups[j].depth > groups[i].depth; ++j) {
            if (groups[j].depth == groups[i].depth + 1) children.push_back(groups[j]);
        }
        return children;
    };

    // The root: highlighted, its children below it.
    pages.selectFromPath("/left/?1", 6);
    EXPECT_EQ(pages.selectedGroupId(), ClassicPages::kRootGroupId);
    std::vector<MenuLine> expected = {{10178, 0, true}};
    for (const MenuLine& child : childrenOf(10178)) expected.push_back(child);
    EXPECT_EQ(outline(pages.indexPage(*tree.model, 1)), expected);

    // A group of depth 2 without children of its own stands among its
    // siblings, under its enclosing group, inside the root's children.
    const MenuLine* deep = nullptr;
    // Takes the first suitable group the tree offers instead of a fixed id. It must have no
    // children, since those would appear in the menu as well and the expected list below does not
    // include them.
    for (const MenuLine& g : groups) {
        if (g.depth == 2 && childrenOf(g.id).empty()) {
            deep = &g;
            break;
        }
    }
    ASSERT_NE(deep, nullptr);
    std::int32_t parent = 0;
    // The enclosing group is the last one of depth 1 before the chosen group, which again follows
    // from the order of the tree.
    for (const MenuLine& g : groups) {
        if (g.id == deep->id) break;
        if (g.depth == 1) parent = g.id;
    }
    pages.selectFromPath("/left/" + std::to_string(deep->id) + "?1", 6);
    expected = {{10178, 0, false}};
    // Builds the menu in drawing order: every child of the root, and straight after the enclosing
    // one its own children. A menu might have the depths 0, 1, 1, 2, 2, 1, with the highlight on
    // one of the 2s.
    for (const MenuLine& child : childrenOf(10178)) {
        expected.push_back(child);
        if (child.id != parent) continue;
        // A copy on purpose, so the highlight can be set without touching the collected groups.
        for (MenuLine sibling : childrenOf(parent)) {
            sibling.selected = sibling.id == deep->id;
            expected.push_back(sibling);
        }
    }
    const std::vector<MenuLine> lines = outline(pages.indexPage(*tree.model, 1));
    EXPECT_EQ(lines, expected);
    EXPECT_LE(lines.size(), 32u);

    // An id of no group: the root's entry alone, not highlighted.
    for (const char* path : {"/left/-5?1", "/left/524?1"}) {
        pages.selectFromPath(path, 6);
        EXPECT_EQ(outline(pages.indexPage(*tree.model, 1)), (std::vector<MenuLine>{{10178, 0, false}})) << path;
    }
}

TEST(ClassicPages, SettingsPageLaysOutTheGroupInColumnsAndBoxes) {
    webtest::WebTree tree;
    BrowserSessions sessions;
    ClassicPages pages(sessions);
    // Only the group is taken from the path here; the width 800 and the session 9 are handed to
    // settingsPage separately.
    pages.selectFromPath("/right/10184,800?9", 7);
    const std::string page = pages.settingsPage(*tree.model, 800, 9);
    EXPECT_TRUE(page.starts_with("<div class=\"filter-container\"><div class=\"filter-content\"><HTML>\n<HEAD>\n"
                                 "<TITLE>Korvan Quendrix Decoder settings overview</TITLE>\n"));
    EXPECT_NE(page.find("<script src=\"../objects.js?9\"></script>\n</HEAD>\n<BODY bgcolor=#102030 "), std::string::npos);
    // One page column of one unit: (800 - 9 - 1) / 1 is cut to 400.
    EXPECT_EQ(pages.skin().columnWidth, 400);
    EXPECT_NE(page.find("    var width_procent = 1;\n    var width_pixels = 1;\n"), std::string::npos);
    const std::size_t body = page.find("<!--                    Generated code                        -->\n");
    ASSERT_NE(body, std::string::npos);
    const std::string dashes = "<!-- -------------------------------------------------------- -->\n";
    // The heading of the generated part is itself followed by a line of dashes. Searching for that
    // line from the heading onwards skips the earlier ones, and what remains is the drawn content
    // alone.
    const std::string drawn = page.substr(page.find(dashes, body) + dashes.size());
    EXPECT_TRUE(drawn.starts_with("<div class=\"column-1-cols\"><div id=\"hr-closed-10051\" "
                                  "class=\"hr-container-closed\"><div class=\"hr-top\"></div><script"));
    // The group is written in both forms, closed and open, under two element ids, and a click on
    // the heading calls the script with the group's number to switch between them.
    EXPECT_NE(drawn.find("</script></div>\n<div id=\"hr-open-10051\" class=\"hr-container-open-1-cols\">"
                         "<div class=\"hr-top\"><div class=\"hr-heading\" onclick=\"clck_openclose(10051);\">&nbsp;"
                         "<B>Web</B></div></div>\n<div class=\"filter-subcontainer\"></div>\n"),
              std::string::npos);
    // Only the call and the id are searched for, so the values of the three parameters do not
    // matter here.
    for (const char* widget : {"WidgetBool(524, ", "WidgetDec(525, ", "WidgetString(4121, "}) {
        EXPECT_NE(drawn.find(widget), std::string::npos) << widget;
    }
    // The two closing tags before the end of the body belong to the filter containers opened ahead
    // of the HTML tag at the top of the page.
    EXPECT_TRUE(drawn.ends_with("</div>\n<div class=\"hr-empty-space-below\"></div>\n</div>\n"
                                "<div class=\"column-horizontal-separator\">&nbsp;</div>\n</div></div>\n"
                                "</BODY>\n</HTML>\n"));

    // Without a frame width the columns are 224 wide; session 0 opens a session.
    const std::string opened = pages.settingsPage(*tree.model, 0, 0);
    EXPECT_EQ(pages.skin().columnWidth, 224);
    // The address in the page must hold the id that the session list now stores in its first
    // place, or the page's script would ask for another session's objects.
    EXPECT_NE(opened.find("../objects.js?" + std::to_string(sessions.idOf(0)) + "\""), std::string::npos);
    EXPECT_GT(sessions.ageOf(0), -1);
}

TEST(ClassicPages, RouteNumbersReadAsAtoiReadsThem) {
    BrowserSessions sessions;
    ClassicPages pages(sessions);
    // Reading stops at the first character that is not a digit, so the width ends at the question
    // mark. A separator that does not occur gives 0, and a minus sign is accepted.
    EXPECT_EQ(numberAfter("/right/10191,1024?33", ','), 1024);
    EXPECT_EQ(numberAfter("/right/10191,1024?33", '?'), 33);
    EXPECT_EQ(numberAfter("/right/10191", '?'), 0);
    EXPECT_EQ(numberAfter("/right/1,2?-4", '?'), -4);
    pages.selectFromPath("/right/10191,2?3", 7);
    EXPECT_EQ(pages.selectedGroupId(), 10191);
    pages.selectFromPath("/right/", 7);  // the bare route keeps the group
    EXPECT_EQ(pages.selectedGroupId(), 10191);
    // Text without digits selects the root, unlike the bare route above, which leaves the
    // selection alone.
    pages.selectFromPath("/right/abc?3", 7);
    EXPECT_EQ(pages.selectedGroupId(), ClassicPages::kRootGroupId);
}

}  // namespace
