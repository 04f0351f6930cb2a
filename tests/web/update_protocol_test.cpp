// The update protocol spoken over loopback against a server that carries the
// decoder's real parameter tree.

#include "web/update_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "params/message_list.h"
#include "params/param_enum.h"
#include "params/param_display.h"
#include "params/param_values.h"
#include "params/parameter_tree.h"
#include "platform/last_error.h"
#include "runtime/instance_config.h"
#include "web/browser_sessions.h"
#include "web/http_server.h"
#include "web/routes.h"
#include "web/support/web_client.h"
#include "web/support/protocol_server.h"
#include "web/support/web_tree.h"

namespace {

using namespace std::chrono_literals;
using webtest::recordsOf;
using webtest::UpdateRecordWords;

// Each test runs against a server and a tree of its own. web_ has to stay the first member: the
// references and the port below it are taken from it in declaration order.
class UpdateProtocolTest : public ::testing::Test {
protected:
    // The HTTP body of an update request.
    std::string update(const std::string& path, std::string_view headers = {}) {
        const std::string answer = webtest::httpGet(port_, path, headers);
        // Three outcomes count as an answer here: the update header, a session error or a refusal.
        // With another one the test fails and shows the first 60 characters.
        EXPECT_TRUE(answer.starts_with(web::kUpdateHeader) || answer.starts_with("HTTP/1.0 409") ||
                    answer.starts_with("HTTP/1.0 403"))
            << answer.substr(0, 60);
        // Only a successful answer loses its header. A 403 or 409 comes back whole, so a test can
        // compare its status line too.
        return answer.starts_with(web::kUpdateHeader) ? answer.substr(web::kUpdateHeader.size()) : answer;
    }
    std::vector<UpdateRecordWords> records(const std::string& path) { return recordsOf(update(path)); }
    UpdateRecordWords only(const std::string& path) {
        const auto all = records(path);
        EXPECT_EQ(all.size(), 1u) << path;
        // After a failed count the four zero words keep type(), length(), id() and view()
        // readable.
        return all.empty() ? UpdateRecordWords{{0, 0, 0, 0}} : all.front();
    }
    std::int32_t newSession() { return web_.newSession(); }

    webtest::ProtocolServer web_;
    webtest::WebTree& tree_ = web_.tree;
    QuendrixInstanceConfig& config_ = web_.config;
    int port_ = web_.port;
    std::unique_ptr<web::HttpServer>& server_ = web_.server;
};

TEST_F(UpdateProtocolTest, AnswersEveryControlKindWithItsRecord) {
    tree_.history.setStreamState(2);
    tree_.as<PEnum>(9048).setValue(-5);  // no option has it: the not-detected entry
    struct Case {
        std::string records;
        std::vector<std::uint16_t> words;  // type, L, id, view, payload
    };
    // Text goes two characters to a word, the first in the high byte: port 8080 is 0x3830 twice,
    // and a lone "2" is 0x3200 behind its count of 1. A 32-bit number goes low half first: 55537,
    // 65535 is -9999.
    const std::vector<Case> cases = {
        // A delay of one second: value text "1.000 sec", number text "1.000".
        {"4648,0,0,0,0/", {}},
        {"11714,0,3,4,0/", {10, 15, 11714, 0, 3, 4, 1, 1, 2, 0, 2, 0, 0, 0, 1, 0x3200, 1, 0x3200}},
        {"525,0,0,0,0/", {13, 7, 525, 0, 0, 0, 1, 1, 0x3830, 0x3830}},
        {"9048,1,0,0,0/", {15, 5, 9048, 1, 1, 1, 55537, 65535}},
        {"10178,0,0,0,0/", {25, 3, 10178, 0, 1, 1}},
        {"11287,0,0,0,0/", {20, 3, 11287, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        const UpdateRecordWords record = only("/update-1/" + c.records);
        // The delay has no words in the table: its row checks only that one record comes back, and
        // its texts are compared below.
        if (c.words.empty()) continue;
        // The end word 9999 is cut off before the comparison. L counts from the view word to the
        // last payload word, so a record holds L + 4 words in all: the one for 10178 has L 3 and
        // seven words.
        EXPECT_EQ(std::vector<std::uint16_t>(record.words.begin(), record.words.end() - 1), c.words) << c.records;
    }
    const UpdateRecordWords delay = only("/update-1/4648,0,0,0,0/");
    ASSERT_EQ(delay.type(), 10);
    EXPECT_EQ(delay.length(), 21);
    // Each text stands behind its character count. The 9 announces "1.000 sec" in five words, from
    // 12590 (0x312E, "1.") to 25344 (0x6300, "c" and a zero byte); the 5 announces "1.000" in
    // three.
    const std::vector<std::uint16_t> texts(delay.words.begin() + 14, delay.words.end() - 1);
    EXPECT_EQ(texts, (std::vector<std::uint16_t>{9, 12590, 12336, 12320, 29541, 25344, 5, 12590, 12336, 12288}));
}

TEST_F(UpdateProtocolTest, AnEmptyMessageListIsSixtyFourBareEntries) {
    const UpdateRecordWords list = only("/update-1/11086,0,5,6,0/");
    EXPECT_EQ(list.type(), 23);
    // One view word, four more words and a pair for each of the 64 slots make 1 + 4 + 128 = 133.
    // The pairs therefore start at payload word 4, slot number first.
    EXPECT_EQ(list.length(), 133);
    for (std::uint16_t slot = 0; slot < 64; ++slot) {
        EXPECT_EQ(list.at(4 + 2 * slot), slot);
        EXPECT_EQ(list.at(5 + 2 * slot), 0);
    }
}

TEST_F(UpdateProtocolTest, TheReceiverPanelSendsOneRowPerSlotOldestFirst) {
    const UpdateRecordWords panel = only("/update-1/11159,0,100,5000,0/");
    ASSERT_EQ(panel.type(), 24);
    // The view word, four header words and four words for each of the 100 rows: 1 + 4 + 400.
    EXPECT_EQ(panel.length(), 405);
    EXPECT_EQ(panel.at(0), 100);
    // The second size was asked as 5000 and comes back limited to 1023.
    EXPECT_EQ(panel.at(1), 1023);
    // Nothing received yet: every time word is missing, no silence, no redundancy.
    for (std::size_t row = 0; row < 100; ++row) {
        EXPECT_EQ(panel.at(4 + 4 * row), 0x8000);
        EXPECT_EQ(panel.at(7 + 4 * row), 0);
    }
    // With a second size of 0 no row follows; the view word and the four header words remain.
    EXPECT_EQ(only("/update-1/11159,0,100,0,0/").length(), 5);
}

TEST_F(UpdateProtocolTest, ValuePartsApplyThroughTheParametersOwnRules) {
    const UpdateRecordWords on = only("/update-1/5256,0,0,0,0,7/");
    EXPECT_EQ(on.words.back() , 9999);
    // Sent a 7, the switch turns on and reports 1, not the number it was sent.
    EXPECT_EQ(on.at(4), 1);
    EXPECT_TRUE(tree_.as<PBool>(5256).value());
    // An integer slider takes a position in steps; a port typed as text.
    only("/update-1/525,0,0,0,0,0,56,48,56,49/");
    // Behind the leading 0 the value part holds character codes: 56, 48, 56, 49 spell 8081.
    EXPECT_EQ(tree_.as<PDec>(525).value(), 8081);
    // A slider position beyond the last step stops at the range's end.
    only("/update-1/4648,0,0,0,0,1,65535,32767/");
    // The halves 65535 and 32767 join to 2147483647, the largest signed 32-bit number. The
    // reference reads the live parameter, so the later comparisons see its current value.
    const PFloat& delay = tree_.as<PFloat>(4648);
    EXPECT_LE(delay.value(), delay.maximum());
    // A slider record that lacks its position halves applies nothing but is answered.
    const float before = delay.value();
    const UpdateRecordWords bare = only("/update-1/4648,0,0,0,0,1/");
    EXPECT_EQ(bare.type(), 10);
    EXPECT_EQ(delay.value(), before);
    EXPECT_TRUE(server_->settingsChanged());
}

TEST_F(UpdateProtocolTest, AZoomChangesTheTimeBaseWithoutMarkingTheSettings) {
    // Without a history the display answers its header only.
    const UpdateRecordWords wave = only("/update-1/10252,0,300,100,0,32769/");
    // L is 5: the view word, the two sizes and two words of 1, with no wave data behind them.
    EXPECT_EQ(std::vector<std::uint16_t>(wave.words.begin(), wave.words.end() - 1),
              (std::vector<std::uint16_t>{1, 5, 10252, 0, 300, 100, 1, 1}));
    char seconds[32];
    // Printing to six decimals keeps the further digits of the float out of the comparison.
    std::snprintf(seconds, sizeof seconds, "%f", static_cast<double>(tree_.as<PWave>(10252).timeBase()));
    EXPECT_STREQ(seconds, "0.025833");
    EXPECT_FALSE(server_->settingsChanged());
    // Sizes: the wave limits signed, the spectrum caps unsigned.
    const UpdateRecordWords spectrum = only("/update-1/10251,0,-1,-1,0/");
    EXPECT_EQ(spectrum.at(0), 1024);
    EXPECT_EQ(spectrum.at(1), 1023);
    EXPECT_EQ(only("/update-1/10252,0,-5,100,0/").at(0), 0);
}

TEST_F(UpdateProtocolTest, RemoteSessionForcesEveryRecordAndSkipsUnknownIds) {
    platform::setLastErrorText("");
    // 5-3 reads 47, an unknown id; the records around it are answered back to back.
    const auto all = records("/update-1/525,0,0,0,0/5-3,0,0,0,0/9048,0,0,0,0/4646/");
    // Session -1 gets all three known parameters, although their force number is 0 or, for 4646,
    // left out altogether.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id(), 525);
    EXPECT_EQ(all[1].id(), 9048);
    EXPECT_EQ(all[2].id(), 4646);
    // A minus turns the sign for the digits after it, so 5-3 is 5 * 10 - 3 = 47.
    EXPECT_EQ(platform::lastErrorText(), "HttpServer: Got unknown widget ID: 47");
    // A record without its closing slash is dropped.
    EXPECT_TRUE(records("/update-1/525,0,0,0,0").empty());
}

TEST_F(UpdateProtocolTest, AChangeShowsOnceInEveryOtherColumn) {
    const std::int32_t first = newSession();
    const std::int32_t second = newSession();
    const std::string a = "/update" + std::to_string(first) + "/";
    const std::string b = "/update" + std::to_string(second) + "/";
    // The first request of each session brings its column up to date. Without it the empty reply
    // below would not show that unchanged values are left out.
    records(a + "4646,0,0,0,0/");
    records(b + "4646,0,0,0,0/");
    EXPECT_TRUE(records(b + "4646,0,0,0,0/").empty());
    // The present value is read first so that the request flips it, whichever way it stands.
    const bool value = tree_.as<PBool>(4646).value();
    // The session that makes the change gets the record at once, the other one at its next
    // request.
    EXPECT_EQ(records(a + "4646,0,0,0,0," + (value ? "0" : "1") + "/").size(), 1u);
    EXPECT_EQ(records(b + "4646,0,0,0,0/").size(), 1u);
    EXPECT_TRUE(records(b + "4646,0,0,0,0/").empty());
    // A forced record is answered whatever changed.
    EXPECT_EQ(records(b + "4646,0,0,0,1/").size(), 1u);
}

TEST_F(UpdateProtocolTest, RepeatedClickNumbersPressTheButtonOnce) {
    const std::int32_t session = newSession();
    const std::string path = "/update" + std::to_string(session) + "/";
    auto& typed = tree_.as<PString>(tree_ids::kNewHashKey);
    auto& active = tree_.as<PString>(tree_ids::kStreamHashKey);
    const std::string keys[] = {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100",
                                "0123456789abcdef0123456789abcdef"};
    // The button is sent a click number. A new key is typed before every round, so the repeated 1
    // would activate keys[1] if it pressed again; the active key stays keys[0] until click 2 takes
    // keys[2].
    const int clicks[] = {1, 1, 2};
    const std::string expected[] = {keys[0], keys[0], keys[2]};
    for (int i = 0; i < 3; ++i) {
        {
            // The scope ends the lock before the request goes out, so it is not held while the
            // server works on the click.
            auto lock = tree_.model->lockSettings(2000ms);
            typed.setText(keys[i].c_str());
        }
        records(path + "11287,0,0,0,0," + std::to_string(clicks[i]) + "/");
        EXPECT_EQ(std::string(active.text()), expected[i]) << "click " << i;
    }
    // The last press has emptied the typed field and left its key in the runtime settings as well.
    EXPECT_EQ(std::string(typed.text()), "");
    EXPECT_EQ(config_.settings.text(RuntimeSettings::kPendingStreamKey), keys[2]);
}

TEST_F(UpdateProtocolTest, ForeignPagesMayReadButNotChange) {
    const std::string origin = "Origin: http://elsewhere.example\r\n";
    const bool before = tree_.as<PBool>(5256).value();
    // The request asks for the opposite of the present value, so an applied change would show in
    // the comparison below.
    const std::string refused = update("/update-1/5256,0,0,0,0," + std::string(before ? "0" : "1") + "/", origin);
    EXPECT_EQ(refused, "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!");
    EXPECT_EQ(tree_.as<PBool>(5256).value(), before);
    EXPECT_FALSE(server_->settingsChanged());
    // The same foreign origin is answered when the record carries no value part.
    EXPECT_EQ(recordsOf(update("/update-1/5256,0,0,0,0/", origin)).size(), 1u);
}

TEST_F(UpdateProtocolTest, AnUnknownSessionGetsTheSessionError) {
    const std::string text(web::kSessionErrorText);
    EXPECT_EQ(webtest::httpGet(port_, "/update77/525,0,0,0,0/"),
              "HTTP/1.0 409 SESSION ERROR\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + text);
    const int fd = webtest::openWebSocket(port_);
    ASSERT_GE(fd, 0);
    webtest::sendAll(fd, webtest::clientFrame("/update77/525,0,0,0,0/"));
    // 140 bytes are the whole frame: a header of four and a payload of 136 (0x88), which is the
    // two-byte code and 134 characters of text.
    const std::string frame = webtest::readSome(fd, 140);
    // 0x82 is a final binary frame, and 0x7E says that a 16-bit length follows. 0x0199 is 409, the
    // HTTP status, high byte first. The size 6 is given because the literal contains a zero byte.
    EXPECT_EQ(frame, std::string("\x82\x7E\x00\x88\x01\x99", 6) + text);
    ::close(fd);
}

TEST_F(UpdateProtocolTest, ALongReplyTravelsAsOneMessageOfSeveralFrames) {
    // Each message-list record is 137 words: 1,000 of them pass the flush point once.
    std::string path = "/update-1/";
    for (int i = 0; i < 1000; ++i) path += "11086,0,0,0,0/";
    const int fd = webtest::openWebSocket(port_);
    ASSERT_GE(fd, 0);
    webtest::sendAll(fd, webtest::clientFrame(path));
    const webtest::ServerFrame first = webtest::readFrame(fd);
    const webtest::ServerFrame last = webtest::readFrame(fd);
    ::close(fd);
    // 0x02 opens a binary message without the final bit, and 0x80 is the continuation frame that
    // ends it.
    EXPECT_EQ(first.first, 0x02);
    EXPECT_EQ(last.first, 0x80);
    ASSERT_GE(first.payload.size(), 2u);
    EXPECT_EQ(first.payload.substr(0, 2), std::string("\0\0", 2));
    // Only the first frame starts with the two code bytes. Both payloads must split into whole
    // records, which shows that the flush did not cut one.
    const auto head = recordsOf(first.payload.substr(2));
    const auto tail = recordsOf(last.payload);
    EXPECT_EQ(head.size() + tail.size(), 1000u);
    // Without its last record the first frame must hold less than 262144 bytes of records. At 274
    // bytes each that allows 957 at most, since 956 take 261944.
    EXPECT_GT(2 * 131072u, first.payload.size() - 2 - 2 * 137);
    // An empty request over the WebSocket is the code alone.
    const int again = webtest::openWebSocket(port_);
    webtest::sendAll(again, webtest::clientFrame("/update-1/"));
    const webtest::ServerFrame empty = webtest::readFrame(again);
    EXPECT_EQ(empty.first, 0x82);
    EXPECT_EQ(empty.payload, std::string("\0\0", 2));
    ::close(again);
}

TEST(UpdateRecordGrammar, ReadsNumbersAsTheClientsWriteThem) {
    std::int32_t numbers[web::UpdateProtocol::kMaxNumbers];
    std::vector<std::vector<std::int32_t>> seen;
    int bad = 0;
    // A letter is reported and skipped, so 12a3 gives 123, and an empty field gives 0. 4294967297
    // is 2^32 + 1 and wraps to 1. The final 7 has no slash and yields no record.
    web::parseUpdateRecords(
        "1,-0,0,0,1/5-3/12a3,,2/-12/4294967297/7", numbers,
        [&](const std::int32_t* n, int last) { seen.emplace_back(n, n + last + 1); },
        [&](std::size_t, const std::int32_t*, int) { ++bad; });
    const std::vector<std::vector<std::int32_t>> expected = {{1, 0, 0, 0, 1}, {47}, {123, 0, 2}, {-12}, {1}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(web::twoHalves(65535, 65535), -1);
    // The low half comes first: 4464 + 1 * 65536 = 70000.
    EXPECT_EQ(web::twoHalves(4464, 1), 70000);
    EXPECT_EQ(web::twoHalves(0, 32768), -2147483647 - 1);
}

TEST(UpdateRecordGrammar, ABadCharacterLineHidesTypedSecrets) {
    // In a record with a secret's id the first five numbers stay and the rest becomes three dots;
    // the records around it are shown as sent.
    EXPECT_EQ(web::badCharacterLine("x,0,0,0,0/11284,0,0,0,0,0,115,101,99/525,0,0,0,0/", 0, 0),
              "x,0,0,0,0/11284,0,0,0,0,.../525,0,0,0,0/");
    // The text may begin inside a record. Given the id 5350 and the position 5, everything up to
    // the slash is masked.
    EXPECT_EQ(web::badCharacterLine(" 99,100/", 5350, 5), ".../");
    EXPECT_EQ(web::badCharacterLine(std::string(100, '+'), 0, 0), std::string(64, '+'));
    // An id of more digits than a number holds wraps as the record parser's does: onto a secret's
    // id (2^32 + 5350) it is masked, elsewhere it is not, and the next record is read afresh.
    EXPECT_EQ(web::badCharacterLine("x/4294972646,0,0,0,0,0,1/", 0, 0), "x/4294972646,0,0,0,0,.../");
    EXPECT_EQ(web::badCharacterLine("x/99999999999999999999,0,0,0,0,0,1/5350,0,0,0,0,0,2/", 0, 0),
              "x/99999999999999999999,0,0,0,0,0,1/5350,0,0,0,0,.../");
}

}  // namespace

namespace {

std::string textValuePart(std::string_view text) {
    std::string part;
    // Each byte becomes a number of its own, so a comma in the text is not taken for a separator:
    // "1,5" gives ",49,44,53". The cast keeps bytes above 127 from coming out negative.
    for (const char c : text) part += "," + std::to_string(static_cast<unsigned char>(c));
    return part;
}

// The texts of the message list, each without its time stamp.
std::vector<std::string> listedTexts(const PKorvanKoekError& list) {
    auto messages = std::make_unique<std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots>>();
    list.copyMessages(*messages);
    std::vector<std::string> texts;
    for (const auto& m : *messages) {
        const std::string text(m.text);
        // A slot with count 0 is passed over. The stamp is the first 20 characters; a text no
        // longer than that is kept whole.
        if (m.count > 0) texts.push_back(text.size() > 20 ? text.substr(20) : text);
    }
    return texts;
}

}  // namespace

TEST_F(UpdateProtocolTest, ATypedNumberIsTakenWhollyOrRefusedWithTheRangeInTheMessageList) {
    auto& list = tree_.as<PKorvanKoekError>(PKorvanKoekError::kId);
    // The refusals are looked for in this list, so it has to be attached before the first request.
    config_.statusMessages.attach(&list);
    const PFloat& delay = tree_.as<PFloat>(4648);
    const PDec& port = tree_.as<PDec>(525);
    const float running = delay.value();
    const std::int64_t listening = port.value();
    const std::string needed = "a number from 0.022 to 9 sec is needed";
    // In the update rows a 2 leads the text typed for the delay and a 0 that for the port. The
    // JSON rows are percent-encoded: the first one reads {"4648":{"new_value":"-5"}}, and its
    // range is listed without "sec".
    const struct {
        std::string path;
        std::string listed;
    } refusals[] = {
        {"/update-1/4648,0,0,0,0,2" + textValuePart("1,5") + "/", "Delay \"1,5\" refused\nNot a number: " + needed},
        {"/update-1/4648,0,0,0,0,2" + textValuePart("abc") + "/", "Delay \"abc\" refused\nNot a number: " + needed},
        {"/update-1/4648,0,0,0,0,2" + textValuePart("999") + "/", "Delay \"999\" refused\nOut of range: " + needed},
        {"/json-1/%7B%224648%22%3A%7B%22new_value%22%3A%22-5%22%7D%7D",
         "Delay \"-5\" refused\nOut of range: a number from 0.022 to 9 is needed"},
        {"/json-1/%7B%224648%22%3A%7B%22new_value%22%3A%221%2C5%22%7D%7D",
         "Delay \"1,5\" refused\nNot a number: a number from 0.022 to 9 is needed"},
        {"/update-1/525,0,0,0,0,0" + textValuePart("80a") + "/",
         "Port \"80a\" refused\nNot a number: a number from 0 to 65535 is needed"},
        {"/json-1/%7B%22525%22%3A%7B%22new_value%22%3A%2280a%22%7D%7D",
         "Port \"80a\" refused\nNot a number: a number from 0 to 65535 is needed"},
    };
    for (const auto& r : refusals) {
        webtest::httpGet(port_, r.path);
        // Taking just the leading digits would move the values: "1,5" would set 1, and "80a" would
        // set port 80.
        EXPECT_EQ(delay.value(), running) << r.path;
        EXPECT_EQ(port.value(), listening) << r.path;
        const auto listed = listedTexts(list);
        // The whole list is searched, not just its last entry, and an entry must match completely,
        // with the typed text in quotes and the range.
        EXPECT_NE(std::find(listed.begin(), listed.end(), r.listed), listed.end())
            << r.path << "\n" << (listed.empty() ? "" : listed.back());
    }
    webtest::httpGet(port_, "/update-1/4648,0,0,0,0,2" + textValuePart(" 1.5 ") + "/");
    EXPECT_FLOAT_EQ(delay.value(), 1.5f);
    webtest::httpGet(port_, "/json-1/%7B%224648%22%3A%7B%22new_value%22%3A%222.25%22%7D%7D");
    EXPECT_FLOAT_EQ(delay.value(), 2.25f);
}

TEST_F(UpdateProtocolTest, ATypedPassphraseGoesBackToNoClientWhichLearnsOnlyThatOneWaits) {
    const std::string typed = "transmitter";
    webtest::httpGet(port_, "/update-1/11284,0,0,0,1,0" + textValuePart(typed) + "/");
    EXPECT_EQ(std::string(tree_.as<PString>(tree_ids::kNewPassword).text()), typed);
    const std::string json = webtest::httpGet(port_, "/json-1/%7B%2211284%22%3A%7B%7D%2C%2211286%22%3A%7B%7D%7D");
    // The value is left empty even for the password that waits; "set" is 1 for it and 0 for 11286.
    EXPECT_NE(json.find("\"11284\": { \"enabled\": \"1\", \"active\": \"1\", \"value\": \"\", \"set\": \"1\""),
              std::string::npos) << json;
    EXPECT_NE(json.find("\"value\": \"\", \"set\": \"0\""), std::string::npos) << json;
    EXPECT_EQ(json.find(typed), std::string::npos);
    // The record of the password that waits is that of the key that does not.
    const std::string reply = webtest::httpGet(port_, "/update-1/11284,0,0,0,1/11286,0,0,0,1/");
    const auto all = recordsOf(reply.substr(reply.find("\r\n\r\n") + 4));
    ASSERT_EQ(all.size(), 2u);
    // Index 3 is the view word, so type, length and id stay out of the comparison. Everything from
    // there to the end word must agree.
    EXPECT_EQ(std::vector<std::uint16_t>(all[0].words.begin() + 3, all[0].words.end()),
              std::vector<std::uint16_t>(all[1].words.begin() + 3, all[1].words.end()));
}
