// objects.js: reply head, session handling, the widget call of every kind on
// the real parameter tree, escaping, help lines, sending in pieces, and what a
// browser's script engine (node) builds from it.

#include "web/objects_script.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "params/param_display.h"
#include "params/param_enum.h"
#include "params/param_values.h"
#include "web/browser_sessions.h"
#include "web/help_texts.h"
#include "web/objects_prologue.h"
#include "web/support/web_tree.h"

namespace {

using namespace web;

using nlohmann::json;

constexpr std::string_view kHead =
    "HTTP/1.0 200 OK\r\nContent-Type: application/javascript; charset=UTF-8\r\n"
    "Cache-Control: hmax-age=3600\r\n\r\n";

// A reply and the pieces it went out in.
struct Reply {
    // Kept apart so that tests can check where a reply was cut; whole() joins them for tests that
    // look at the text alone.
    std::vector<std::string> sends;
    std::string whole() const {
        std::string all;
        for (const auto& s : sends) all += s;
        return all;
    }
};

// One tree, help table, session table and script writer, wired together as serve() needs them.
// Session ids come from a counter that starts at 4711 in place of unpredictable ones, so a test
// can name the first session 4711 and the second 4712.
struct Served {
    webtest::WebTree tree;
    HelpTextTable help;
    BrowserSessions sessions{[n = 4711]() mutable { return n++; }};
    ObjectsScript script;
    std::atomic<bool> stop{false};

    // The id picks the path: 0 opens a new session, -1 stands for the remote columns and skips the
    // session table, and other values are looked up as existing sessions.
    Reply serve(std::int32_t requestedId) {
        Reply reply;
        script.serve({tree.model.get(), &help, &sessions, &stop}, requestedId,
                     [&](std::string_view piece) { reply.sends.emplace_back(piece); });
        return reply;
    }
    // The lines of one parameter as column 3 sees them.
    std::string block(std::int32_t id) {
        // find() is dereferenced unchecked, so the id has to exist in the tree.
        std::string out;
        script.appendParameter(*tree.model->find(id), 3, help, out);
        return out;
    }
};

// The reply up to the point where the prologue begins. The index is passed as text because the
// script holds it as a quoted string, also for -1.
std::string bareHead(std::string_view guiIndex) {
    return std::string(kHead) + "var WEBSOCKETS_SUPPORTED = true ;\n\nvar GUI_INDEX = \"" + std::string(guiIndex) +
           "\";\n\n";
}

TEST(ObjectsScript, NewSessionGetsTheHeadTheVariablesAndThePrologue) {
    Served s;
    const std::string reply = s.serve(0).whole();
    const std::string head = bareHead("4711");
    ASSERT_EQ(reply.substr(0, head.size()), head);
    EXPECT_EQ(reply.substr(head.size(), kObjectsPrologue.size()), kObjectsPrologue);
    // Guards the comparison above: an empty prologue would match an empty substring and prove
    // nothing. The expected line is exactly 21 characters long.
    EXPECT_EQ(kObjectsPrologue.substr(0, 21), "var WIDGETTYPE = [];\n");
    EXPECT_EQ(s.sessions.idOf(0), 4711);
    EXPECT_EQ(s.sessions.ageOf(0), 0);

    // A second page gets a session of its own; the first one ages.
    const std::string second = s.serve(0).whole();
    EXPECT_NE(second.find("var GUI_INDEX = \"4712\";"), std::string::npos);
    // Opening the second session aged the first from 0 to 1. The second sits in slot 1, whose
    // columns start at 5.
    EXPECT_EQ(s.sessions.ageOf(0), 1);
    EXPECT_EQ(s.sessions.columnBaseOf(1), 5);
}

TEST(ObjectsScript, SessionsFromTheQuestionMark) {
    Served s;
    // After these two calls slot 0 has age 1 and slot 1 has age 0. The ages checked below build on
    // that, so the order of the serve() calls in this test matters.
    s.serve(0);  // 4711 in slot 0
    s.serve(0);  // 4712 in slot 1

    // An unknown session: the 128-byte text and nothing else.
    Reply stale = s.serve(999);
    // One piece means that neither a reply head nor a prologue went out separately before the
    // stale-session text.
    ASSERT_EQ(stale.sends.size(), 1u);
    EXPECT_EQ(stale.sends[0], kStaleSessionReply);
    EXPECT_EQ(stale.sends[0].size(), 128u);
    EXPECT_EQ(s.sessions.ageOf(0), 2);  // the lookup still aged the table

    // The remote columns: no lookup, no ageing.
    const std::string remote = s.serve(-1).whole();
    EXPECT_EQ(remote.substr(0, bareHead("-1").size()), bareHead("-1"));
    // Both ages are what the failed lookup left: 2 for slot 0 and 1 for slot 1. One more ageing
    // would show as 3 and 2.
    EXPECT_EQ(s.sessions.ageOf(0), 2);
    EXPECT_EQ(s.sessions.ageOf(1), 1);

    // A reloaded classic page names its session: found, and its clicks are forgotten.
    EXPECT_TRUE(s.sessions.takeClick(3, 1));
    EXPECT_TRUE(s.sessions.takeClick(5, 1));
    const std::string again = s.serve(4711).whole();
    EXPECT_EQ(again.substr(0, bareHead("4711").size()), bareHead("4711"));
    EXPECT_EQ(s.sessions.ageOf(0), 0);
    // takeClick() accepts a click number once per column and refuses it when it comes again.
    // Column 3 belongs to the reloaded session in slot 0, so its click 1 counts as new. Column 5
    // belongs to slot 1, which was not reloaded, so its click 1 is still known and refused.
    EXPECT_TRUE(s.sessions.takeClick(3, 1));
    EXPECT_FALSE(s.sessions.takeClick(5, 1));
}

TEST(ObjectsScript, StoppingServerSendsNothingOrEndsAfterThePrologue) {
    Served s;
    s.stop = true;
    EXPECT_TRUE(s.serve(0).sends.empty());
    // An id of -1 marks an unused slot: a server that is already stopping does not even open a
    // session.
    EXPECT_EQ(s.sessions.idOf(0), -1);

    // Built by hand and not with Served, because here the callback itself has to set the stop flag
    // in the middle of a reply.
    webtest::WebTree tree;
    HelpTextTable help;
    BrowserSessions sessions;
    ObjectsScript script;
    std::atomic<bool> stop{false};
    std::string reply;
    script.serve({tree.model.get(), &help, &sessions, &stop}, 0, [&](std::string_view piece) {
        reply += piece;
        stop = true;  // the server stops while the prologue goes out
    });
    // The flag is already set when the prologue has gone out, and still the prologue arrives
    // whole; what is left out is the parameters after it.
    EXPECT_TRUE(reply.ends_with(kObjectsPrologue));
}

// Every widget kind of the tree, exactly as a freshly built tree writes it.
TEST(ObjectsScript, WidgetCallOfEveryKindOnTheRealTree) {
    Served s;
    // Gives the list a device name that is not among its options. The script then carries the
    // value -9999 and an added option of that value, with "(not detected)" behind the name, so the
    // browser has an entry to show as selected.
    s.tree.as<PEnum>(9048).setValueText(0, "Missing card");
    struct Case {
        std::int32_t id;
        const char* lines;
    };
    // The calls share a beginning: id, enabled, active, four label texts and four value texts,
    // with unused places as empty strings. What follows depends on the kind. For slider 4648 the
    // range 0.022 to 9.000 at 1,000 steps a unit gives (9.000 - 0.022) * 1000 = 8978 steps, and
    // the value 1.000 lies at 0.978 / 8.978 = 0.108933 of the way. The same scale gives 100,000
    // steps for the -100 to 0 dB of 153.
    const Case cases[] = {
        {524, "AddBool(524,true,true,[\"Enable web interface\",\"\",\"\",\"\"],[\"YES\",\"\",\"\",\"\"],true,1,1,0);\n"},
        {461, "AddBool(461,true,true,[\"Correction enabled\",\"\",\"\",\"\"],[\"NO\",\"\",\"\",\"\"],true,0,0,0);\n"
              "WIDGET[461].help = \"Enables or disables tilt correction on the FM output.\";\n"},
        {4648, "AddSlider(4648,true,true,[\"Delay\",\"\",\"\",\"\"],[\"1.000 sec\",\"\",\"\",\"\"],true,\"1.000\","
               "0.108933,0.108933,8978.0,10,50,100);\n"
               "WIDGET[4648].number_range = {low: 0.022, high: 9.000, whole: false, text: \"0.022 to 9 sec\"};\n"},
        {153, "AddSlider(153,true,true,[\"Volume (MPX level)\",\"Volume\",\"\",\"\"],[\" 0.00 dB (100.0%)\","
              "\" 0.00 dB (100.0%)\",\"\",\"\"],true,\"+0.00\",1.000000,1.000000,100000.0,10,50,100);\n"
              "WIDGET[153].number_range = {low: -100.000, high: 0.000, whole: false, text: \"-100 to 0 dB\"};\n"},
        // The tilt slider: no number text, 10000 steps, 1, 1 and 10 whatever its own key rule says.
        {462, "AddSlider(462,true,true,[\"RC\",\"\",\"\",\"\"],[\"DISABLED\",\"\",\"\",\"\"],true,\"\",0.500000,0.500000,"
              "10000.0,1,1,10);\n"},
        // A read-out: not editable, integer form.
        {11714, "AddSlider(11714,true,true,[\"Feedback: Stream status\",\"\",\"\",\"\"],[\"0\",\"\",\"\",\"\"],false,"
                "\"0\",0.000000,0.000000,2.0,1,1,1);\n"
                "WIDGET[11714].number_range = {low: 0, high: 2, whole: true, text: \"0 to 2\"};\n"},
        {4647, "AddDec(4647,true,true,[\"Port\",\"\",\"\",\"\"],[\"8854\",\"\",\"\",\"\"],true,\"8854\",5);\n"},
        {9048, "AddEnum(9048,true,true,[\"Device ID\",\"\",\"\",\"\"],[\"Missing card (not detected)\",\"\",\"\",\"\"],"
               "-9999,[{v:0,l:0,t:\"Speakers\"},{v:3,l:0,t:\"Headphones\"},{v:-9999,l:0,t:\"Missing card (not "
               "detected)\"}],0);\n"},
        {6673, "AddEnum(6673,true,true,[\"Device ID\",\"\",\"\",\"\"],[\"Speakers\",\"\",\"\",\"\"],0,"
               "[{v:0,l:0,t:\"Speakers\"},{v:3,l:0,t:\"Headphones\"}],0);\n"},
        {11078, "AddString(11078,true,true,[\"Software version\",\"\",\"\",\"\"],[\"4.0.1\",\"\",\"\",\"\"],false,false,"
                "\"4.0.1\",16);\n"},
        // A typed key: never its text, only whether one waits.
        {11286, "AddString(11286,true,true,[\"New hash\",\"Hash\",\"\",\"\"],[\"\",\"\",\"\",\"\"],true,false,\"\",32);\n"
                "WIDGET[11286].entry_set = false;\n"
                "WIDGET[11286].help = \"You can enter a hash code here, to be put in Active hash.\";\n"},
        {10051, "AddHeader(10051,true,true,[\"Web\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"]);\n"},
        {10191, "AddHeader(10191,true,true,[\"FM Output\",\"FM Out\",\"\",\"\"],[\"\",\"\",\"\",\"\"]);\n"},
        {10252, "AddWidget(10252,true,true,[\"\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],true,false);\n"
                "WIDGET[10252].type = WIDGETTYPE.WAVE;\nWIDGET[10252].background = \"#808080\";"
                "WIDGET[10252].display_seconds = 0;\nWIDGET[10252].canvas_max_width = 2048;\n"},
        {10251, "AddWidget(10251,true,true,[\"\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],false,false);\n"
                "WIDGET[10251].type = WIDGETTYPE.MPX;\nWIDGET[10251].background = \"#808080\";\n"
                "WIDGET[10251].canvas_max_width = 1024;\n"},
        {11159, "AddWidget(11159,true,true,[\"\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],false,false);\n"
                "WIDGET[11159].type = WIDGETTYPE.QUENDRIXRECEIVER;\nWIDGET[11159].background = \"#808080\";\n"
                "WIDGET[11159].canvas_max_width = 1024;\n"},
        {11287, "AddButton(11287,true,true,[\"Activate hash\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"]);\n"
                "WIDGET[11287].help = \"Activate the hash code.\";\n"},
        {11086, "AddWidget(11086,true,true,[\"\",\"\",\"\",\"\"],[\"\",\"\",\"\",\"\"],false,true);\n"
                "WIDGET[11086].type = WIDGETTYPE.KORVANKOEKERROR;\nWIDGET[11086].errors = [];\n"
                "for (let i = 0; i < 64; i++) {\n  WIDGET[11086].errors[i] = {};\n"
                "  WIDGET[11086].errors[i].text = \"\";\n  WIDGET[11086].errors[i].id = -1;\n"
                "  WIDGET[11086].errors[i].count = 0;\n  WIDGET[11086].errors[i].dirty = 0;\n}\n"},
    };
    for (const Case& c : cases) {
        // The widget lines, then at most the help line.
        const std::string block = s.block(c.id);
        const std::string lines = c.lines;
        EXPECT_EQ(block.substr(0, lines.size()), lines) << c.id;
        // substr() throws when its start lies past the end, so a block shorter than expected is
        // held to its own length and fails as a comparison with its id, not as an exception.
        const std::string rest = block.substr(std::min(lines.size(), block.size()));
        EXPECT_TRUE(rest.empty() || rest.starts_with("WIDGET[" + std::to_string(c.id) + "].help = \"")) << c.id;
    }

    // Flags as the column sees them: a disabled, inactive parameter says so.
    s.tree.model->find(10051)->setEnabled(false);
    s.tree.model->find(10051)->setActive(false);
    // Just the second argument, enabled, is false here. The third, active, is still written as
    // true for this header after setActive(false).
    EXPECT_TRUE(s.block(10051).starts_with("AddHeader(10051,false,true,"));
}

// Parameters of their own, beside the tree, for the edges the tree does not reach.
struct Loose {
    // Declared before the model, which takes it in its constructor: members are built in
    // declaration order and destroyed in reverse, so the owner outlives the model.
    ParamOwner owner;
    ParameterModel model{owner};
    HelpTextTable help;
    ObjectsScript script;

    std::string block(Param& param, int column = 3) {
        std::string out;
        script.appendParameter(param, column, help, out);
        return out;
    }
};

TEST(ObjectsScript, TextsAreEscapedForScriptStrings) {
    Loose l;
    // Not added to the model: the test keeps the object itself and takes just the header from the
    // model, since appendParameter() works on a parameter directly.
    auto text = std::make_unique<PString>(l.model.header(5000, makeNameList("Name|%s")), 1024, "");
    PString& name = *text;
    // Quotes, backslash, CR and LF are escaped; a tab and UTF-8 pass as they are.
    name.setText("a\"b'c\\d\re\nf\tg\xC2\xB5");
    EXPECT_EQ(l.block(name), "AddString(5000,true,true,[\"Name\",\"\",\"\",\"\"],"
                             "[\"a\\\"b\\'c\\\\d\\re\\nf\tg\xC2\xB5\",\"\",\"\",\"\"],true,false,"
                             "\"a\\\"b\\'c\\\\d\\re\\nf\tg\xC2\xB5\",1024);\n");

    // A value with a further '|' keeps it; parts are cut at 100 characters.
    name.setText("x|y");
    // The '|' in "Name|%s" separates label from value. A '|' that comes from the value must not
    // open a further part, or "y" would land in the next of the four places.
    EXPECT_NE(l.block(name).find(",[\"x|y\",\"\",\"\",\"\"],"), std::string::npos);
    name.setText(std::string(150, 'v').c_str());
    // The cut at 100 applies to the display text in the four places; the text argument at the end
    // of the call is longer, as the next checks show.
    EXPECT_NE(l.block(name).find(",[\"" + std::string(100, 'v') + "\",\"\""), std::string::npos);

    // The text itself keeps 1,024 characters, and never half an escape pair.
    name.setText(std::string(1024, 't').c_str());
    EXPECT_NE(l.block(name).find(",\"" + std::string(1024, 't') + "\",1024);"), std::string::npos);
    // The quote takes two characters once escaped, so 1,023 + 2 would pass the limit of 1,024. The
    // pair is dropped whole; a lone backslash at the end would escape the closing quote and break
    // the script.
    name.setText((std::string(1023, 't') + "\"").c_str());
    EXPECT_NE(l.block(name).find(",\"" + std::string(1023, 't') + "\",1024);"), std::string::npos);

    std::string escaped;
    // The limit counts escaped output: a and b use two of the three places and the quote needs two
    // more, so it is left out.
    appendScriptEscaped(escaped, "ab\"", 3);
    EXPECT_EQ(escaped, "ab");
    // Nor half a character: a limit inside one ends the text before it.
    for (const auto& [limit, kept] : {std::pair<std::size_t, std::string>{3, "a\xC3\xBC"}, {5, "a\xC3\xBC"},
                                      {6, "a\xC3\xBC\xE2\x82\xAC"}, {9, "a\xC3\xBC\xE2\x82\xAC"},
                                      {10, "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"}}) {
        escaped.clear();
        // The characters take 1, 2, 3 and 4 bytes, so whole texts end at 1, 3, 6 and 10 bytes. A
        // limit of 5 falls inside the third character and keeps 3 bytes; 9 falls inside the fourth
        // and keeps 6.
        appendScriptEscaped(escaped, "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", limit);
        EXPECT_EQ(escaped, kept) << limit;
    }
}

// A slider whose positions the test sets, beyond what the real classes let in.
class TestSlider : public ParamSlider, public Param {
public:
    // Stores the numbers unchecked, so that infinities, NaN and values outside 0 to 1 reach the
    // script writer.
    TestSlider(const ParamHeader& header, std::int32_t typeCode, float position, float preset, float steps)
        : Param(header, typeCode), position_(position), preset_(preset), steps_(steps) {}
    ParamSlider* slider() override { return this; }
    float position() const override { return position_; }
    float enteredPosition() const override { return preset_; }
    float defaultPosition() const override { return 0.0f; }
    float stepCount() const override { return steps_; }
    void setFromPosition(float) override {}
    // Seven is a marker. Where 7,7,7 appears in the script the writer took the slider's own steps;
    // 1,1,1 or 1,1,10 shows that it used fixed ones for that type.
    void keySteps(int& small, int& medium, int& large) const override { small = medium = large = 7; }
    const char* clientValueText(int, int) override { return "n"; }
    std::string setFromText(const char*) override { return {}; }
    // An empty range, so no number_range line follows the AddSlider call and the expected tails
    // can end with it.
    number_text::NumberRange typedRange() const override { return {}; }

private:
    float position_, preset_, steps_;
};

TEST(ObjectsScript, SliderPositionsAndStepsAtTheirEdges) {
    Loose l;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::int32_t typeCode;
        float position, preset, steps;
        const char* tail;
    };
    // The tail begins with the number text, then position, preset position, step count and the
    // three key steps. Infinities go to the nearer end, so -inf becomes 0 and inf becomes 1;
    // printed as nan or inf they would not be numbers in JavaScript. With no steps a float kind
    // still writes positions, while the integer form writes undefined for both.
    const Case cases[] = {
        // Float kinds: positions held to 0 to 1, NaN as 0.
        {kTypeFloat, 1.5f, 0.25f, 100.0f, "\"n\",1.000000,0.250000,100.0,7,7,7);\n"},
        {kTypeFloatDb, -inf, inf, 3.0f, "\"n\",0.000000,1.000000,3.0,7,7,7);\n"},
        {kTypeFloat, nan, -0.5f, 0.0f, "\"n\",0.000000,0.000000,0.0,7,7,7);\n"},
        {kTypeTilt, 0.75f, 0.5f, 10000.0f, "\"n\",0.750000,0.500000,10000.0,1,1,10);\n"},
        // Integer form: positions as they come, no positions without steps.
        {kTypeInt, 1.5f, -0.5f, 2.0f, "\"n\",1.500000,-0.500000,2.0,1,1,1);\n"},
        {kTypeInt, 0.5f, 0.5f, 0.0f, "\"n\",undefined,undefined,0.0,1,1,1);\n"},
    };
    std::int32_t id = 6000;
    for (const Case& c : cases) {
        auto& slider = l.model.add(std::make_unique<TestSlider>(l.model.header(id, makeNameList("S|%d")), c.typeCode,
                                                                c.position, c.preset, c.steps));
        // The value text is the bare "%d" because TestSlider, unlike the real classes, does not
        // fill in its format.
        const std::string prefix = "AddSlider(" + std::to_string(id) + ",true,true,[\"S\",\"\",\"\",\"\"],[\"%d\",\"\",\"\",\"\"],true,";
        EXPECT_EQ(l.block(slider), prefix + c.tail) << "type " << c.typeCode << " at " << c.position;
        ++id;
    }

    // A real integer slider without a range writes the same.
    auto& empty = l.model.add(std::make_unique<PInt>(l.model.header(6100, makeNameList("Count|%d")), 0, 1, 0));
    EXPECT_TRUE(l.block(empty).ends_with(",true,\"0\",undefined,undefined,0.0,1,1,1);\n"));
}

TEST(ObjectsScript, EnumerationsWithoutOptionsAndElementsWithoutWidgets) {
    Loose l;
    // The enumeration is given a span, which does not own its options. The vector is declared
    // after l and would be destroyed before it, so static storage keeps it alive as long as the
    // model.
    static const std::vector<EnumOption> none;
    auto& list = l.model.add(std::make_unique<PEnum>(l.model.header(7000, makeNameList("L|%s")),
                                                     std::span<const EnumOption>(none), false, 1, 0));
    // Without options there is nothing to select: the value is -9999, and no "not detected" entry
    // is added.
    EXPECT_TRUE(l.block(list).ends_with(",-9999,[],0);\n"));

    // A line break (id -1) and a kind without a widget write nothing, not even a help line.
    auto& br = l.model.add(std::make_unique<PBr>(l.model.header(-1), 1));
    EXPECT_EQ(l.block(br), "");
    struct Link : Param {
        explicit Link(const ParamHeader& header) : Param(header, kTypeLink) {}
    };
    // The id is chosen with care: 525 does have a help text, so an empty block proves that the
    // help line is left out together with the widget. An id without help would pass either way.
    auto& link = l.model.add(std::make_unique<Link>(l.model.header(525)));
    EXPECT_EQ(l.block(link), "");
}

TEST(ObjectsScript, SixteenHelpLinesEscapedAfterTheirWidgets) {
    Served s;
    const std::string reply = s.serve(0).whole();
    std::set<int> ids;
    // Collects the ids that have a help line. The match "\nWIDGET[" is 8 characters long, so the
    // id starts at at + 8 and ends before the bracket. Other WIDGET lines, such as number_range,
    // fail the comparison and are passed over before std::stoi() could meet something that is no
    // number.
    for (std::size_t at = 0; (at = reply.find("\nWIDGET[", at)) != std::string::npos; ++at) {
        const std::size_t close = reply.find(']', at);
        if (reply.compare(close, 10, "].help = \"") == 0) ids.insert(std::stoi(reply.substr(at + 8, close - at - 8)));
    }
    EXPECT_EQ(ids, (std::set<int>{525, 4121, 9048, 153, 10174, 10176, 461, 462, 5256, 5257, 5349, 5350, 11284, 11285,
                                  11286, 11287}));

    // Line feeds and double quotes escaped; single quotes and markup as they are.
    EXPECT_NE(reply.find("\nWIDGET[5349].help = \"Encodes the stream to make it hard for external parties to take over "
                         "the stream.\\n\\n(We say \\\"make it hard\\\" because in the end, anything can be hacked).\";\n"),
              std::string::npos);
    const std::string tone = s.block(10174);
    std::size_t quotes = 0;
    // Counting starts at the help line, so escaped quotes in the widget call itself would not be
    // included.
    for (std::size_t at = tone.find(".help"); (at = tone.find("\\\"", at)) != std::string::npos; ++at) ++quotes;
    EXPECT_EQ(quotes, 16u);
    EXPECT_NE(s.block(5257).find("many analyzers aren't completely flat"), std::string::npos);
    // Entities arrive as written: the script escaping covers JavaScript strings, not HTML.
    EXPECT_NE(s.block(153).find("&ldquo;FM Options &gt; Stereo Generator &gt; Pilot Volume&rdquo;"), std::string::npos);
}

TEST(HelpTextTable, OnlyPublishedTextsInsideTheTable) {
    HelpTextTable help;
    // Covers ids without a text as well as ids outside the table at both ends: -1 and the largest
    // 32-bit value must give null and not be used as an index.
    for (std::int32_t id : {0, 524, 11078, 10264, 4647, 6679, -1, 11999, 12000, 12124, 13023, 2147483647}) {
        EXPECT_EQ(help.helpFor(id), nullptr) << id;
    }
    ASSERT_NE(help.helpFor(525), nullptr);
    EXPECT_EQ(std::string(help.helpFor(525)).size(), 246u);
    EXPECT_TRUE(std::string(help.helpFor(4121)).ends_with(" 127.0.0.1, 192.168.100.101 Those two addresses."));
    EXPECT_NE(std::string(help.helpFor(462)).find("The tilt correction filter inverts"), std::string::npos);
}

TEST(ObjectsScript, LongScriptsGoOutInPiecesBetweenParameters) {
    Loose l;
    std::vector<PString*> texts;
    // Each of these lines is 478 bytes long, because the display text is cut to 100 characters
    // while the text argument keeps all 300. Together they make 143,400 bytes, enough for several
    // pieces.
    for (std::int32_t id = 8000; id < 8300; ++id) {
        auto& text = l.model.add(std::make_unique<PString>(l.model.header(id, makeNameList("Text|%s")), 1024, ""));
        text.setText(std::string(300, 'q').c_str());
    }
    // One enumeration whose lines alone pass 65,535 characters: sent whole, not cut.
    static std::vector<EnumOption> many;
    // The option texts alone come to 1,500 * 60 = 90,000 characters. The vector is static because
    // the enumeration holds just a span on it.
    for (int i = 0; i < 1500; ++i) many.push_back(EnumOption{i, "k", std::string(60, 'o'), 0, 0, 0});
    l.model.add(std::make_unique<PEnum>(l.model.header(8400, makeNameList("Many|%s")), std::span<const EnumOption>(many),
                                        false, 1, 0));
    for (std::int32_t id = 8500; id < 8520; ++id) {
        l.model.add(std::make_unique<PString>(l.model.header(id, makeNameList("After|%s")), 16, "z"));
    }
    l.model.finishBuild();

    BrowserSessions sessions;
    Reply reply;
    // With -1 the empty session table is not consulted, and a null stop pointer is accepted as a
    // server that is not stopping.
    l.script.serve({&l.model, &l.help, &sessions, nullptr}, -1,
                   [&](std::string_view piece) { reply.sends.emplace_back(piece); });
    ASSERT_GT(reply.sends.size(), 4u);
    EXPECT_TRUE(reply.sends[0].ends_with(kObjectsPrologue));
    // Piece 0 is the head with the prologue. From there on a piece must start with a call and end
    // with one, which holds because no parameter here writes number_range or help lines. Pieces
    // are sent after a whole parameter has taken them past the threshold, so just the last may be
    // smaller.
    for (std::size_t i = 1; i < reply.sends.size(); ++i) {
        const std::string& piece = reply.sends[i];
        EXPECT_TRUE(piece.starts_with("Add")) << i;
        EXPECT_TRUE(piece.ends_with(");\n")) << i;
        if (i + 1 < reply.sends.size()) {
            EXPECT_GT(piece.size(), ObjectsScript::kSendThreshold) << i;
        }
    }
    bool big = false;
    for (const auto& piece : reply.sends) big = big || piece.size() > 65535;
    EXPECT_TRUE(big);
    EXPECT_TRUE(reply.sends.back().ends_with("AddString(8519,true,true,[\"After\",\"\",\"\",\"\"],[\"z\",\"\",\"\",\"\"],"
                                             "true,false,\"z\",16);\n"));

    const json dump = json::parse(webtest::runInNode(reply.whole()));
    // 300 texts, the large enumeration and the 20 texts after it. Running the joined pieces shows
    // that nothing was lost or doubled at the cuts.
    EXPECT_EQ(dump["WIDGET"].size(), 321u);
    EXPECT_EQ(dump["WIDGET"]["8400"]["options"].size(), 1500u);
}

// What the browser builds from the script of the real tree.
TEST(ObjectsScriptInNode, CatalogueOfTheRealTree) {
    Served s;
    s.tree.as<PEnum>(9048).setValueText(0, "Missing card");
    s.tree.as<PEnum>(6673).setValueText(0, "Gone card");
    // runInNode() executes the script and returns the resulting variables as JSON text, so the
    // checks below see objects as a browser would hold them, keyed by the id as a string.
    const json dump = json::parse(webtest::runInNode(s.serve(0).whole()));
    EXPECT_EQ(dump["GUI_INDEX"], "4711");
    EXPECT_EQ(dump["WEBSOCKETS_SUPPORTED"], true);
    const json& w = dump["WIDGET"];

    // One expected value: the widget's id, a JSON pointer into its object, and what has to be
    // there.
    struct Field {
        const char* id;
        const char* pointer;
        json value;
    };
    const Field fields[] = {
        {"524", "/type", 16},
        {"524", "/value", 1},
        {"524", "/editable", true},
        {"524", "/text/label/0", "Enable web interface"},
        {"524", "/text/value/0", "YES"},
        {"461", "/type", 11},
        {"4648", "/type", 10},
        {"4648", "/text/value_number", "1.000"},
        {"4648", "/preset_default_value", 0.108933},
        {"4648", "/steps", 8978},
        {"4648", "/steps_normal", 10},
        {"4648", "/steps_normal_drag", 50},
        {"4648", "/steps_fast", 100},
        {"4648", "/link_nof_bands_to", -2},
        {"4648", "/dirty_text", ""},
        {"11714", "/type", 10},
        {"11714", "/steps", 2},
        {"11714", "/steps_normal", 1},
        {"11714", "/steps_normal_drag", 1},
        {"11714", "/steps_fast", 1},
        {"11714", "/editable", false},
        {"525", "/type", 13},
        {"525", "/value", "8080"},
        {"525", "/max_len", 5},
        {"9048", "/type", 15},
        {"9048", "/value", -9999},
        {"9048", "/editable", true},
        {"9048", "/options/2", json{{"v", -9999}, {"l", 0}, {"t", "Missing card (not detected)"}}},
        {"6673", "/options/2/t", "Gone card (not detected)"},
        {"4121", "/type", 14},
        {"4121", "/max_len", 1024},
        {"4121", "/is_password", false},
        {"4121", "/value", "/0"},
        {"10252", "/type", 1},
        {"10252", "/zoomable", true},
        {"10252", "/editable", false},
        {"10252", "/background", "#808080"},
        {"10252", "/display_seconds", 0},
        {"10252", "/canvas_max_width", 2048},
        {"10251", "/type", 2},
        {"10251", "/zoomable", false},
        {"10251", "/canvas_max_width", 1024},
        {"11086", "/type", 23},
        {"11086", "/editable", true},
        {"11086", "/errors/63", json{{"text", ""}, {"id", -1}, {"count", 0}, {"dirty", 0}}},
        {"11159", "/type", 24},
        {"11159", "/canvas_max_width", 1024},
        {"11285", "/type", 20},
        {"11285", "/editable", false},
        {"10051", "/type", 25},
        {"10051", "/forced", true},
        {"10051", "/show", true},
        {"10051", "/dirty", 0},
    };
    for (const Field& f : fields) {
        // The two ASSERT checks come first because w is const, and operator[] on a const json has
        // undefined behaviour for a key that is not there.
        ASSERT_TRUE(w.contains(f.id)) << f.id;
        const json::json_pointer pointer(f.pointer);
        ASSERT_TRUE(w[f.id].contains(pointer)) << f.id << f.pointer;
        // Positions are written with six decimals, so they are compared with a tolerance. Whole
        // numbers are compared exactly, also those the script writes as 8978.0: JavaScript has one
        // number type and prints it back as 8978.
        if (w[f.id][pointer].is_number_float()) {
            EXPECT_NEAR(w[f.id][pointer].get<double>(), f.value.get<double>(), 1e-6) << f.id << f.pointer;
        } else {
            EXPECT_EQ(w[f.id][pointer], f.value) << f.id << f.pointer;
        }
    }
    EXPECT_EQ(w["11086"]["errors"].size(), 64u);
    EXPECT_FALSE(w["4647"].contains("help"));
    // A round trip: once the script engine has undone the escaping, the help text must equal the
    // table's entry character by character.
    EXPECT_EQ(w["5349"]["help"], std::string(s.help.helpFor(5349)));
    EXPECT_EQ(w["10174"]["help"], std::string(s.help.helpFor(10174)));
    int helps = 0;
    for (const auto& [id, entry] : w.items()) helps += entry.contains("help") ? 1 : 0;
    EXPECT_EQ(helps, 16);
}

// The constructors that the tree never calls, as the prologue defines them.
TEST(ObjectsScriptInNode, PrologueConstructorsSetTheirFields) {
    // The prologue runs here without the reply's variables, which is why GUI_INDEX comes back as
    // undefined. In AddBool the last four arguments are editable, value, display kind and
    // inverted. Kind 0 gives type 11 and kind 2 gives type 28, while an unknown kind such as 7
    // leaves the type unset.
    const std::string script = std::string(kObjectsPrologue) +
                               "AddBool(1,true,false,['a','','',''],['b','','',''],true,1,0,0);\n"
                               "AddBool(2,true,true,['','','',''],['','','',''],false,0,2,1);\n"
                               "AddBool(3,true,true,['','','',''],['','','',''],false,0,7,0);\n"
                               "AddEnum(4,false,true,['','','',''],['','','',''],5,[{v:5,l:1,t:'x'}],true);\n"
                               "AddEnumPreset(5,true,true,['','','',''],['','','',''],1,[],false);\n"
                               "AddHex(6,true,true,['','','',''],['','','',''],true,'ff',4);\n"
                               "AddDisplayOne(7,true,true,['','','',''],['','','',''],'red');\n"
                               "AddDisplayTwo(8,true,true,['','','',''],['','','',''],'blue');\n"
                               "AddDisplayDbs(9,true,false,60,0);\n"
                               "AddLink(10,true,true,['','','',''],['','','',''],'/x',true);\n"
                               "AddString(11,true,true,['','','',''],['','','',''],true,false,'s',8);\n"
                               "AddSlider(11,true,true,['','','',''],['','','',''],true,'1',0.5,0.5,2,1,1,1);\n";
    const json dump = json::parse(webtest::runInNode(script));
    EXPECT_EQ(dump["GUI_INDEX"], "<undefined>");
    const json& types = dump["WIDGETTYPE"];
    EXPECT_EQ(types.size(), 24u);
    EXPECT_EQ(types["WAVE"], 1);
    EXPECT_EQ(types["DEC"], 13);
    EXPECT_EQ(types["ENUMACTION2A"], 22);
    EXPECT_EQ(types["BOOL_STATUS"], 28);
    const json& w = dump["WIDGET"];
    EXPECT_EQ(w["1"]["type"], 11);
    EXPECT_EQ(w["1"]["text"]["label"][0], "a");
    EXPECT_EQ(w["1"]["active"], false);
    EXPECT_EQ(w["2"]["type"], 28);
    EXPECT_EQ(w["2"]["show_inverted"], 1);
    EXPECT_FALSE(w["3"].contains("type"));
    // The last argument of AddEnum picks the type: true gives 17 here, while the lists of the real
    // tree pass 0 and get 15.
    EXPECT_EQ(w["4"]["type"], 17);
    EXPECT_EQ(w["4"]["editable"], true);
    EXPECT_EQ(w["4"]["value"], 5);
    EXPECT_EQ(w["5"]["type"], 22);
    EXPECT_EQ(w["5"]["dirty_preset_data"], json::array());
    EXPECT_EQ(w["5"]["deleted"], false);
    EXPECT_EQ(w["6"]["type"], 12);
    EXPECT_EQ(w["6"]["max_len"], 4);
    EXPECT_EQ(w["7"]["value"]["error"], "");
    EXPECT_EQ(w["7"]["value"]["main"], -2);
    EXPECT_EQ(w["8"]["value"].size(), 2u);
    EXPECT_EQ(w["8"]["value_average"]["gate"], -2);
    // Compared as a whole object, so a further field set by AddDisplayDbs would fail here too.
    EXPECT_EQ(w["9"], (json{{"id", 9}, {"enabled", true}, {"active", false}, {"type", 26}, {"range", 60}, {"top", 0}}));
    EXPECT_EQ(w["10"]["type"], 27);
    EXPECT_EQ(w["10"]["is_upload"], true);
    EXPECT_EQ(w["10"]["editable"], false);
    // A second call for an id leaves nothing of the first.
    EXPECT_EQ(w["11"]["type"], 10);
    EXPECT_FALSE(w["11"].contains("max_len"));
    EXPECT_FALSE(w["11"].contains("is_password"));
}

}  // namespace
