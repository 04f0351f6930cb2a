// The JSON protocol against a server with the decoder's real parameter tree:
// documents and their exact replies, and the scanner's pieces on their own.

#include "web/json_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

#include "params/message_list.h"
#include "params/param_enum.h"
#include "params/param_values.h"
#include "web/support/protocol_server.h"
#include "web/support/web_client.h"

namespace {

// Each fixture test percent-encodes a document into a request path, sends it to the fixture's own
// server and checks the outcome at one or both ends: the reply text, and the parameter tree behind
// the server, read directly through web_.tree. Text values also go in through the update protocol,
// and one request travels over a WebSocket. Within a test the requests build on each other, since
// a value set by one is still there for the next. The two JsonScanner tests need no server and
// call the decoding and scanning functions on local buffers.
constexpr std::string_view kJsonHeader =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
// Neither header is a prefix of the other: they part right after the Content-Type line, so the
// order in which they are tried does not matter.
constexpr std::string_view kPrivateJsonHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n";

// Works on bytes, not characters: a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9. Braces,
// quotes, colons, commas and slashes are escaped as well, so a document stays one path segment.
std::string percentEncoded(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // isalnum is only defined for unsigned char values and EOF; a negative char from a UTF-8
        // byte must not reach it.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.') {
            out += c;
        } else {
            // Room for the percent sign, two hex digits and the terminating zero.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            out += escape;
        }
    }
    return out;
}

// Whether Python's json module reads every text without complaint.
bool pythonAccepts(const std::vector<std::string>& replies) {
    // mkstemp replaces the six X in place, so this has to be a writable array, and afterwards it
    // holds the real name for the stream, the command and unlink.
    char path[] = "/tmp/json_replies_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return false;
    ::close(fd);
    {
        // The inner scope closes the stream, and so flushes it, before Python opens the file.
        std::ofstream file(path, std::ios::binary);
        for (const std::string& reply : replies) file << reply;  // each ends in its own line feed
    }
    // Python parses line by line, so a reply broken over two lines would fail even if it were
    // valid as a whole. The script stands in double quotes for the shell and therefore uses only
    // single quotes itself.
    const std::string command = std::string("/usr/bin/python3 -c \"import json,sys\n"
                                            "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                            "    json.loads(line)\" ") +
                                path;
    const int status = std::system(command.c_str());
    ::unlink(path);
    // Zero needs a clean exit: a parse error, a decoding error or a missing interpreter all count
    // as not accepted.
    return status == 0;
}

class JsonProtocolTest : public ::testing::Test {
protected:
    // Gives back the body alone when one of the two JSON headers leads the answer, and the
    // complete answer otherwise. That lets a test compare a refusal including its status line, but
    // a caller cannot tell from the result which of the two headers came.
    std::string json(std::string_view document, std::string_view headers = {}) {
        const std::string answer = webtest::httpGet(web_.port, "/json-1/" + percentEncoded(document), headers);
        // A reply that carries a secret goes without the any-origin line.
        for (const std::string_view header : {kJsonHeader, kPrivateJsonHeader}) {
            if (answer.starts_with(header)) return answer.substr(header.size());
        }
        return answer;
    }

    // GoogleTest builds a new fixture for each test, so values changed in one test do not show in
    // another.
    webtest::ProtocolServer web_;
};

TEST_F(JsonProtocolTest, AnswersDocumentsItemByItemWithTheScannersErrors) {
    struct Case {
        std::string document;
        std::string reply;
    };
    const std::string port = R"("525": { "enabled": "1", "active": "1", "value": "8080", "text": "Port|8080" })";
    // Replies are compared byte for byte. Items are answered in document order, a repeated ID is
    // answered again, and an error item does not remove the answers before it, as the "5" in the
    // fifth case shows. The line feed sits in a separate ordinary literal because a raw string
    // would keep the backslash and the n as two characters.
    const std::vector<Case> cases = {
        {"", "{  }\n"},
        {R"({"525":{}})", "{ " + port + " }\n"},
        {R"({"525":{"forced":"1"}, "525":{}})", "{ " + port + ", " + port + " }\n"},
        {"}", "{ \"ERROR_TOO_MANY_CLOSING_BRACKETS\" }\n"},
        {R"({"5":{},{}})", R"({ "5": "ERROR_UNKNOWN_ID", "ERROR_NO_ID_SENT", "ERROR_NOT_ALL_BRACKETS_MATCHED" })" "\n"},
        {"{{{{{{{{", R"({ "ERROR_TOO_MANY_OPENING_BRACKETS", "ERROR_NOT_ALL_BRACKETS_MATCHED" })" "\n"},
        {R"({"525":{})", "{ " + port + R"(, "ERROR_NOT_ALL_BRACKETS_MATCHED" })" "\n"},
        {R"({"525",})", R"({ "ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY", "ERROR_NOT_ALL_BRACKETS_MATCHED" })" "\n"},
        {R"({"525"::{}})", R"({ "ERROR_SEMICOLON_FOUND_WITHOUT_KEY", "ERROR_NOT_ALL_BRACKETS_MATCHED" })" "\n"},
        {R"({"525":{"new_value)",
         R"({ "ERROR_REACHED_END_WITHOUT_CLOSING_QUITE", "ERROR_NOT_ALL_BRACKETS_MATCHED" })" "\n"},
        {R"({"525":{"a":"1"}, "4646":{}})",
         R"({ "UNKNOWN_KEY_RECEIVED": "a", )" + port + R"(, "ERROR_NOT_ALL_BRACKETS_MATCHED" })" "\n"},
        {R"({"4647":"x"})", "{  }\n"},
        {R"({"-5":{}, "13271":{}})", R"({ "-5": "ERROR_UNKNOWN_ID", "13271": "ERROR_UNKNOWN_ID" })" "\n"},
        {R"({"10178":{}})", R"({ "10178": "ERROR_UNSUPPORTED_PARAMETER_TYPE" })" "\n"},
        {R"({"11159":{}})",
         R"({ "11159": { "enabled": "1", "active": "1", "total_count": "1024", "keyframes_received": "0", )"
         R"("packets_received": "0", "packets_recovered": "0", "played_silence": "0" } })" "\n"},
        {R"({"10172":{}})", R"({ "10172": { "enabled": "1", "active": "1", "value": "0.000000", )"
                            R"("value_db": "-120.000000" } })" "\n"},
        {R"({"11086":{}})", R"({ "11086": {  } })" "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(json(c.document), c.reply) << c.document;
    // No session segment at all, and a path that ends at the slash.
    EXPECT_EQ(webtest::bodyOf(webtest::httpGet(web_.port, "/json-1")), "{  }\n");
    // Lower-case escapes decode like upper-case ones; %zz ends the document; a last '%' stays.
    EXPECT_EQ(webtest::bodyOf(webtest::httpGet(web_.port, "/json-1/%7b%225%22:%7B%7D%7d")),
              R"({ "5": "ERROR_UNKNOWN_ID" })" "\n");
    // The closing brace behind %zz would give ERROR_TOO_MANY_CLOSING_BRACKETS if it were scanned,
    // as the table above shows; the empty reply proves that it is not reached.
    EXPECT_EQ(webtest::bodyOf(webtest::httpGet(web_.port, "/json-1/%zz}")), "{  }\n");
}

TEST_F(JsonProtocolTest, NewValuesApplyThroughTheParametersRulesAndMarkTheSettings) {
    EXPECT_TRUE(json(R"({"10176":{"new_value":"440"}})")
                    .starts_with(R"({ "10176": { "enabled": "1", "active": "1", "value": "440.000000", )"));
    EXPECT_TRUE(web_.server->settingsChanged());
    // Numbers that are none, or out of range, do not reach the running parts.
    const float frequency = web_.tree.as<PFloat>(10176).value();
    json(R"({"10176":{"new_value":"nan"}})");
    EXPECT_EQ(web_.tree.as<PFloat>(10176).value(), frequency);
    json(R"({"10176":{"new_value":"1e300"}})");
    // Only the bound is checked, so the test holds whether an excessive number is limited or
    // dropped.
    EXPECT_LE(web_.tree.as<PFloat>(10176).value(), web_.tree.as<PFloat>(10176).maximum());
    json(R"({"4647":{"new_value":"-7"}})");
    EXPECT_GE(web_.tree.as<PDec>(4647).value(), 0);
    // A switch: "7" is on, "true" holds no digits and is off.
    json(R"({"4646":{"new_value":"7"}})");
    EXPECT_TRUE(web_.tree.as<PBool>(4646).value());
    json(R"({"4646":{"new_value":"true"}})");
    EXPECT_FALSE(web_.tree.as<PBool>(4646).value());
    // Message list, newest first: "x" clears slot 0, -1 everything.
    auto& list = web_.tree.as<PKorvanKoekError>(PKorvanKoekError::kId);
    // The CR and the LF each come back as one \n escape, hence two of them in the raw string
    // expected below.
    list.addMessage("first\r\nline", 0);
    list.addMessage("second", 0);
    EXPECT_EQ(json(R"({"11086":{}})"),
              R"({ "11086": { "1": { "count": 1, "text": "second" }, "0": { "count": 1, "text": "first\n\nline" } } })"
              "\n");
    // Clearing slot 0 does not renumber the rest: "second" keeps its key "1".
    EXPECT_EQ(json(R"({"11086":{"new_value":"x"}})"), R"({ "11086": { "1": { "count": 1, "text": "second" } } })" "\n");
    EXPECT_EQ(json(R"({"11086":{"new_value":"-1"}})"), R"({ "11086": {  } })" "\n");
}

TEST_F(JsonProtocolTest, RepliesWithoutErrorItemsAreJson) {
    // Labels and values in UTF-8 (the micro sign), quotes and backslashes in a text.
    {
        auto lock = web_.tree.model->lockSettings(std::chrono::milliseconds(2000));
        // The text holds a bare quote and a backslash, which would break the reply if they went
        // out unescaped. The surrounding block ends the lock before the first request is sent.
        web_.tree.as<PString>(11284).setText("q\"uo\\te");
    }
    std::vector<std::string> replies;
    for (const char* document : {R"({"6885":{}, "4649":{}})", R"({"11284":{}, "525":{}, "4646":{}})",
                                 R"({"11086":{}, "11159":{}, "10172":{}, "10251":{}})"}) {
        replies.push_back(json(document));
        // Error items can be bare strings without a key, which is not valid JSON, so the Python
        // check only makes sense for replies that have none.
        EXPECT_EQ(replies.back().find("ERROR"), std::string::npos) << replies.back();
    }
    EXPECT_NE(replies[0].find("\xC2\xB5s"), std::string::npos) << replies[0];
    EXPECT_TRUE(pythonAccepts(replies));
}

// Texts travel in UTF-8 both ways, the same bytes in the update records, the
// JSON replies and the parameter; a text that is no UTF-8 or longer than its
// field is refused whole, with the reason in the message list.
TEST_F(JsonProtocolTest, TextsTravelInUtf8AndARefusedOneIsToldInTheMessageList) {
    auto& list = web_.tree.as<PKorvanKoekError>(PKorvanKoekError::kId);
    // Connects the status messages to the list, where the refusals are looked up further down.
    web_.config.statusMessages.attach(&list);
    const PString& file = web_.tree.as<PString>(4649);
    // Builds the value field of an update request: a leading 0, then one decimal number per byte,
    // so "ab" becomes "0,97,98".
    const auto valuePart = [](std::string_view text) {
        std::string part = "0";
        for (const char c : text) part += "," + std::to_string(static_cast<unsigned char>(c));
        return part;
    };
    // Rebuilds the text from the single record expected; any other number of records gives an
    // empty string. Characters start at word 8, the last word is left out, and each word holds two
    // bytes, the high one first: 0x6162 gives "ab". A zero low byte is the filler after an odd
    // length, so 0x6100 gives just "a".
    const auto recordText = [](const std::string& body) {
        const auto records = webtest::recordsOf(body);
        std::string text;
        if (records.size() != 1) return text;
        // Written as i + 1 < size rather than i < size - 1, which would wrap around for an empty
        // record.
        for (std::size_t i = 8; i + 1 < records[0].words.size(); ++i) {
            text += static_cast<char>(records[0].words[i] >> 8);
            if ((records[0].words[i] & 0xFF) != 0) text += static_cast<char>(records[0].words[i] & 0xFF);
        }
        return text;
    };
    // Returns the texts of the occupied slots, without their first 20 characters, so that they
    // compare equal to the bare refusal texts. substr throws if an entry is shorter than that.
    const auto listed = [&list] {
        auto messages = std::make_unique<std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots>>();
        list.copyMessages(*messages);
        std::vector<std::string> texts;
        for (const auto& m : *messages) {
            if (m.count > 0) texts.push_back(std::string(m.text).substr(20));
        }
        return texts;
    };
    // 5 bytes of path, 127 times a two-byte letter (254) and one final "a" make 260 bytes, though
    // only 133 characters.
    std::string atLimit = "/srv/";
    for (int i = 0; i < 127; ++i) atLimit += "\xC3\xA9";
    atLimit += "a";
    // The second name is split into two literals because "e" is a hex digit and would otherwise be
    // read as part of the \x9F escape.
    const std::string names[] = {
        "/srv/audio/M\xC3\xBCsik caf\xC3\xA9 \xE2\x82\xAC.wav",  // Latin-1 letters and the euro sign
        "/srv/Gr\xC3\xBC\xC3\x9F" "e \xCE\xA9mega.wav",          // Greek
        "/srv/\xE6\x9D\xB1\xE4\xBA\xAC \xC3\xB5.wav",            // CJK, and a byte 0xB5 inside a character
        "/srv/\xF0\x9F\x98\x80.wav",                             // four bytes
        atLimit,                                                 // 260 bytes: the field's limit
    };
    ASSERT_EQ(names[4].size(), 260u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Over the update protocol, as both clients send it: one number per byte.
        const std::string body =
            webtest::bodyOf(webtest::httpGet(web_.port, "/update-1/4649,0,0,0,0," + valuePart(name) + "/"));
        EXPECT_EQ(std::string(file.text()), name);
        EXPECT_EQ(recordText(body), name);
        const std::string entry = json(R"({"4649":{}})");
        EXPECT_NE(entry.find("\"value\": \"" + name + "\""), std::string::npos) << entry;
        EXPECT_TRUE(pythonAccepts({entry}));
        // And over JSON.
        json(R"({"4649":{"new_value":"/srv/x.wav"}})");
        EXPECT_EQ(std::string(file.text()), "/srv/x.wav");
        json(R"({"4649":{"new_value":")" + name + R"("}})");
        EXPECT_EQ(std::string(file.text()), name);
    }
    // This is the 260-byte name, the last one the loop stored; every refusal below has to leave it
    // untouched.
    const std::string kept = file.text();
    // FC alone starts no valid UTF-8 sequence, and ED A0 80 encodes a surrogate, which UTF-8
    // forbids. The last case takes the 259 bytes before the "a" and adds a two-byte letter: the
    // limit would fall inside that letter, and the text is refused rather than cut.
    const struct {
        std::string path;
        std::string listed;
    } refusals[] = {
        {"/update-1/4649,0,0,0,0," + valuePart("/srv/M\xFCsik.wav") + "/",
         "Backup file: text refused\nNot UTF-8: a text in UTF-8 is needed"},
        {"/json-1/" + percentEncoded("{\"4649\":{\"new_value\":\"/srv/\xED\xA0\x80.wav\"}}"),
         "Backup file: text refused\nNot UTF-8: a text in UTF-8 is needed"},
        {"/update-1/4649,0,0,0,0," + valuePart(names[4] + "b") + "/",
         "Backup file: text refused\nToo long: 261 bytes, at most 260 fit"},
        {"/json-1/" + percentEncoded("{\"4649\":{\"new_value\":\"" + names[4].substr(0, 259) + "\xC3\xA9\"}}"),
         "Backup file: text refused\nToo long: 261 bytes, at most 260 fit"},
    };
    // A choice too: a card named in UTF-8 is kept whole as not detected, one that is no UTF-8 is refused.
    PEnum& card = web_.tree.as<PEnum>(9048);
    json("{\"9048\":{\"new_value\":\"K\xC3\xA4rtchen \xE2\x82\xAC\"}}");
    EXPECT_STREQ(card.valueText(0), "K\xC3\xA4rtchen \xE2\x82\xAC");
    // A lone E4 byte is not UTF-8, so the name from the previous request has to remain.
    json("{\"9048\":{\"new_value\":\"K\xE4rtchen\"}}");
    EXPECT_STREQ(card.valueText(0), "K\xC3\xA4rtchen \xE2\x82\xAC");
    for (const auto& r : refusals) {
        // The reply is ignored; the parameter and the message list show the outcome.
        webtest::httpGet(web_.port, r.path);
        EXPECT_EQ(std::string(file.text()), kept) << r.path;
        const auto texts = listed();
        EXPECT_NE(std::find(texts.begin(), texts.end(), r.listed), texts.end())
            << r.path << "\n" << ::testing::PrintToString(texts);
    }
}

TEST_F(JsonProtocolTest, ForeignPagesMayReadButNeitherChangeNorPress) {
    // Passed on as raw header text, so it brings its own line end.
    const std::string origin = "Origin: http://elsewhere.example\r\n";
    const std::string refused = "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!";
    EXPECT_EQ(json(R"({"525":{"new_value":"9000"}})", origin), refused);
    // This item is refused even with an empty object, while 525 with an empty object is answered
    // below: here the mere request counts as an action.
    EXPECT_EQ(json(R"({"11287":{}})", origin), refused);
    EXPECT_EQ(web_.tree.as<PDec>(525).value(), 8080);
    EXPECT_TRUE(json(R"({"525":{}})", origin).starts_with(R"({ "525":)"));
}

TEST_F(JsonProtocolTest, AWebSocketGetsOneTextMessage) {
    const int fd = webtest::openWebSocket(web_.port);
    ASSERT_GE(fd, 0);
    webtest::sendAll(fd, webtest::clientFrame("/json-1/" + percentEncoded(R"({"5":{}})")));
    const webtest::ServerFrame frame = webtest::readFrame(fd);
    ::close(fd);
    // 0x81 is the final-fragment bit 0x80 plus opcode 1 for text, so the whole reply came in one
    // unfragmented message.
    EXPECT_EQ(frame.first, 0x81);
    EXPECT_EQ(frame.payload, R"({ "5": "ERROR_UNKNOWN_ID" })" "\n");
}

TEST(JsonScanner, DecodesPercentEscapesAsTheClientsWriteThem) {
    struct Case {
        std::string encoded;
        std::string decoded;
    };
    // A digit that is missing or not hexadecimal counts as 0: "%4" and "%4g" both give 0x40, which
    // is "@", and "%zz" gives a zero byte. A plus sign stays a plus sign and does not become a
    // space.
    const std::vector<Case> cases = {
        {"%7b%7B+%2B", "{{ +"}, {"ab%", "ab%"}, {"ab%4", "ab@"}, {"%zz", std::string(1, '\0')}, {"%4g", "@"},
    };
    for (const Case& c : cases) {
        // Decoding happens in place, and the added zero lies behind the length passed in. The
        // result is compared by its returned length, since a decoded zero byte would end a C
        // string early.
        std::string buffer = c.encoded + '\0';
        const std::size_t length = web::percentDecode(buffer.data(), c.encoded.size());
        EXPECT_EQ(std::string(buffer.data(), length), c.decoded) << c.encoded;
    }
}

TEST(JsonScanner, EightPairsAtMostAndTheLastMemberLandsInTheEighth) {
    // Records what the scanner reports. Returning false from object() lets the scan go on, as the
    // second object still arrives. The stored copies hold key pointers, not characters.
    struct Collect final : web::JsonScanSink {
        void error(std::string_view code) override { errors.emplace_back(code); }
        bool object(const web::JsonObject& object) override {
            objects.push_back(object);
            return false;
        }
        std::vector<std::string> errors;
        std::vector<web::JsonObject> objects;
    } sink;
    // Ten members for eight places: "a" to "g" fill indexes 0 to 6, then "h", "i" and "j" land in
    // index 7 one after another, so "j" remains, and no error is reported.
    std::string text = R"({"7":{"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7","h":"8","i":"9","j":"10"},)"
                       R"("8":{"k":"x"}})";
    web::scanJsonDocument(text.data(), sink);
    ASSERT_EQ(sink.objects.size(), 2u);
    EXPECT_TRUE(sink.errors.empty());
    EXPECT_STREQ(sink.objects[0].pairs[6].key, "g");
    EXPECT_STREQ(sink.objects[0].pairs[7].key, "j");
    EXPECT_STREQ(sink.objects[0].pairs[7].value, "10");
    EXPECT_STREQ(sink.objects[1].idText, "8");
    EXPECT_STREQ(sink.objects[1].pairs[0].key, "k");
    // A null key marks an unused pair; nothing of the first object's "b" may show through in the
    // second.
    EXPECT_EQ(sink.objects[1].pairs[1].key, nullptr);
}

}  // namespace
