/*
 * Exercises a list of status messages: adding and clearing lines, copying and serialising the
 * slots, and feeding the list from a status ring. A new text takes a slot, a repeated one counts
 * up in its slot, and a cleared slot keeps its old text and key. Copies come newest first, so the
 * fixture sorts them back by index where a test must know which slot was used. Change marks are
 * kept per column until taken, so tests drain them before looking for new ones. The serialised
 * bytes are also compared with those of a separate Python writer.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "params/message_list.h"
#include "params/parameter_model.h"
#include "params/support/param_fixture.h"
#include "runtime/status_messages.h"

namespace {

using paramtest::ParamFixture;

// ParamFixture is a base class and so is constructed before the list, which needs its header()
// during initialisation.
struct MessageList : ::testing::Test, ParamFixture {
    PKorvanKoekError list{header(4)};

    void clearMarks() {
        // Taking a mark also resets it; the result does not matter here, only that later checks
        // see later changes.
        for (int c = 0; c < kChangeColumns; ++c) list.takeClientChanged(c);
    }
    // The slots in reading order (newest first, then the free ones).
    std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots> reading() {
        std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots> copy{};
        list.copyMessages(copy);
        return copy;
    }
    // The slots by their index.
    std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots> slots() {
        std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots> bySlot{};
        // Each copied message carries its slot number, which undoes the newest-first order.
        for (const auto& message : reading()) bySlot[static_cast<std::size_t>(message.slot)] = message;
        return bySlot;
    }
    std::vector<std::string> readingTexts() {
        std::vector<std::string> texts;
        for (const auto& message : reading()) {
            // A count of zero marks a free slot. Its old text may still be there, so the text
            // alone does not tell.
            if (message.count > 0) texts.emplace_back(message.text);
        }
        return texts;
    }
    // Copies the bytes out of the list's own memory. Only for a valid column: for others serialise
    // returns null, and no range can be built from that.
    std::vector<std::uint8_t> serialised(int column = 0) {
        std::int32_t length = -1;
        const std::uint8_t* bytes = list.serialise(column, length);
        return std::vector<std::uint8_t>(bytes, bytes + length);
    }
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One input line for the Python writer, in slot order; the default is a free slot.
struct SlotDescription {
    int count = 0;
    std::string text;
    int age = 0;  // messages filed since this slot took its own
};

// What the independent writer makes of the slot description.
std::string peerSerialise(const std::vector<SlotDescription>& slots) {
    const std::string input = ::testing::TempDir() + "message_list_slots.txt";
    {
        std::ofstream file(input);
        for (const auto& [count, text, age] : slots) {
            // The text goes out as hex digits, so spaces and bytes above 127 cannot upset the line
            // format.
            file << count << ' ' << hex(std::vector<std::uint8_t>(text.begin(), text.end())) << ' ' << age << '\n';
        }
    }
    const std::string command = "python3 " QX_TESTS_DIR "/params/message_list_peer.py < " + input;
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result differs from any real serialised list, so a script that cannot be started
    // fails the comparison.
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST_F(MessageList, IsTheFixedElementElevenThousandEightySix) {
    EXPECT_EQ(list.id(), PKorvanKoekError::kId);
    EXPECT_EQ(list.typeCode(), kTypeMessageList);
    EXPECT_EQ(list.valueText(0), nullptr);
    EXPECT_EQ(list.nameCount(), 1);
}

TEST_F(MessageList, RepeatedTextsCountUpAndEmptyTextsAreIgnored) {
    clearMarks();
    list.addMessage("", 3);
    // An ignored text must not even set the change mark, or clients would fetch an unchanged list.
    EXPECT_FALSE(list.valueChangedFor(0));
    for (int i = 0; i < 3; ++i) list.addMessage("abc", 0);
    auto s = slots();
    EXPECT_EQ(s[0].count, 3);
    EXPECT_STREQ(s[0].text, "abc");
    EXPECT_EQ(s[1].count, 0);
    EXPECT_TRUE(list.takeClientChanged(0));

    // Texts that agree in their first 256 bytes are the same message.
    const std::string longA = std::string(256, 'L') + "A";
    const std::string longB = std::string(256, 'L') + "B";
    // The two differ only in byte 257, so the second counts up the first, and the stored text ends
    // before the differing letter.
    list.addMessage(longA.c_str(), 1);
    list.addMessage(longB.c_str(), 1);
    s = slots();
    EXPECT_EQ(s[1].count, 2);
    EXPECT_EQ(std::string(s[1].text), std::string(256, 'L'));
}

// Texts that differ only in their numbers are one message: counted, with the
// newest text shown.
TEST_F(MessageList, TextsThatDifferOnlyInTheirNumbersAreOneMessage) {
    struct Case {
        const char* first;
        const char* then;
        bool same;
    };
    // A number includes its sign and a decimal point or comma, so "-3.5" and "0" match. Everything
    // around the numbers must agree, and so must their count: a lone dash, as in "range 1 - 5", is
    // text, and a letter never matches a digit.
    const Case cases[] = {
        {"2026/12/19 09:15:10 Packets received are not protected (last one 1200 bytes on port 8854)",
         "2026/12/19 09:15:11 Packets received are not protected (last one 96 bytes on port 8854)", true},
        {"Stream changed bitrate from 128 to 256", "Stream changed bitrate from 64 to 320", true},
        {"Input level -3.5 dB", "Input level 0 dB", true},
        {"Audio loss\n0.021 Seconds of silence", "Audio loss\n12 Seconds of silence", true},
        {"Buffer out of range (12.50% / 40ms full)", "Buffer out of range (7% / 1000ms full)", true},
        {"Delay 1,5 s", "Delay 2 s", true},
        {"Audio callback watchdog timeout", "MPX Output buffer full, overwriting samples", false},
        {"Failed to open soundcard after 3 attempts", "Failed to open soundcard", false},
        {"port 8854 closed", "port closed", false},
        {"range 1 - 5", "range 1 5", false},
        {"channel A", "channel 1", false},
    };
    for (const Case& c : cases) {
        // A fresh list per case, so that slot and reading order depend on these two messages
        // alone.
        PKorvanKoekError fresh{header(4)};
        fresh.addMessage(c.first, 3);
        fresh.addMessage(c.then, 4);
        std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots> copy{};
        fresh.copyMessages(copy);
        if (c.same) {
            EXPECT_EQ(copy[0].count, 2) << c.then;
            EXPECT_STREQ(copy[0].text, c.then);
            // The second message came with key 4, but the line was filed under 3; only its text
            // and count are updated.
            EXPECT_EQ(copy[0].key, 3) << "the line keeps its key";
            EXPECT_EQ(copy[1].count, 0) << c.then;
        } else {
            EXPECT_EQ(copy[0].count + copy[1].count, 2) << c.then;
            // Two separate lines read out newest first, so the later text comes before the earlier
            // one.
            EXPECT_STREQ(copy[0].text, c.then);
            EXPECT_STREQ(copy[1].text, c.first);
        }
    }
}

// Lines read out newest first; a line that counts up is the newest again.
TEST_F(MessageList, ReadsOutNewestFirst) {
    list.addMessage("alpha", 0);
    list.addMessage("beta", 0);
    list.addMessage("gamma", 0);
    EXPECT_EQ(readingTexts(), (std::vector<std::string>{"gamma", "beta", "alpha"}));
    // The repeat stays in slot 0 but moves to the front of the reading order.
    list.addMessage("alpha", 0);
    EXPECT_EQ(readingTexts(), (std::vector<std::string>{"alpha", "gamma", "beta"}));
    // Frees the slot of "beta". The live lines in slots 0 and 2 keep their order and come before
    // the free slot 1.
    list.clearMessages(1);
    const auto order = reading();
    EXPECT_EQ(order[0].slot, 0);
    EXPECT_EQ(order[1].slot, 2);
    EXPECT_EQ(order[2].slot, 1) << "free slots follow, in slot order";
    EXPECT_EQ(order[3].slot, 3);
}

// A full list makes room: the line filed longest ago gives way, so a new
// message always shows.
TEST_F(MessageList, AFullListGivesTheOldestLineToANewMessage) {
    // Letters instead of digits, because names that differ only in a number would all be counted
    // as one message. Index 0 gives "message AA", 1 gives "message AB" and 27 gives "message BB".
    const auto name = [](int i) { return std::string("message ") + char('A' + i / 26) + char('A' + i % 26); };
    for (int i = 0; i < PKorvanKoekError::kSlots; ++i) list.addMessage(name(i).c_str(), i);
    // Without this repeat slot 0 would be the oldest and give way; now it is slot 1.
    list.addMessage(name(0).c_str(), 0);  // counted: now the newest
    clearMarks();
    list.addMessage("one more", 77);
    EXPECT_TRUE(list.valueChangedFor(0));
    auto s = slots();
    EXPECT_STREQ(s[1].text, "one more") << "the line of the oldest, message AB, gave way";
    EXPECT_EQ(s[1].key, 77);
    EXPECT_EQ(s[1].count, 1);
    EXPECT_EQ(s[0].count, 2);
    EXPECT_EQ(readingTexts().front(), "one more");
    // The other lines are untouched: the eighth message is still found in slot 7 and counts up
    // there.
    list.addMessage(name(7).c_str(), 0);
    EXPECT_EQ(slots()[7].count, 2);

    // A freed slot is reused by the next new text; a text equal to a freed
    // slot's old text brings that slot back with its old key.
    list.clearMessages(5);
    // Slot 5 is the only free one in a full list, so the new text lands there and no live line has
    // to give way.
    list.addMessage("fresh", 99);
    s = slots();
    EXPECT_STREQ(s[5].text, "fresh");
    EXPECT_EQ(s[5].key, 99);
    list.clearMessages(5);
    list.addMessage("fresh", 12);
    s = slots();
    EXPECT_EQ(s[5].count, 1);
    // The count starts again at one, but the key passed with the repeat, 12, is not taken over.
    EXPECT_EQ(s[5].key, 99);
}

TEST_F(MessageList, ClearingOneOrAllSlots) {
    clearMarks();
    // An index of -1 clears all slots.
    list.clearMessages(-1);
    EXPECT_FALSE(list.valueChangedFor(0)) << "clearing an empty list marks nothing";
    list.addMessage("abc", 0);
    list.addMessage("def", 0);
    clearMarks();
    // 64 and -2 are out of range and slot 2 is already free, so none of the three calls may set a
    // mark.
    list.clearMessages(64);
    list.clearMessages(-2);
    list.clearMessages(2);
    EXPECT_FALSE(list.valueChangedFor(0));
    list.clearMessages(-1);
    EXPECT_TRUE(list.takeClientChanged(0));
    EXPECT_FALSE(list.takeClientChanged(0));
    auto s = slots();
    EXPECT_EQ(s[0].count + s[1].count, 0);
    EXPECT_STREQ(s[1].text, "def") << "texts and keys stay behind";
}

TEST_F(MessageList, SerialisesAsSixteenBitBigEndianRecords) {
    // A free slot takes four bytes, two for its number and two for a zero count, so the 64 slots
    // make 256.
    EXPECT_EQ(serialised().size(), 256u);
    list.addMessage("abc", 0);
    list.addMessage("abc", 0);
    const auto bytes = serialised(30);
    ASSERT_EQ(bytes.size(), 262u);
    // Slot 0, count 2, length 4 and the text, padded with a zero byte to an even length; then slot
    // 1 with count 0 and no text. The text adds its two length bytes and four more, which makes
    // 262 in all.
    const std::vector<std::uint8_t> head{0, 0, 0, 2, 0, 4, 'a', 'b', 'c', 0, 0, 1, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 14), head);
    std::int32_t length = 0;
    // Column 30 was accepted above; 31 and -1 lie outside the range and give null.
    EXPECT_EQ(list.serialise(31, length), nullptr);
    EXPECT_EQ(list.serialise(-1, length), nullptr);
}

TEST_F(MessageList, SerialisedFormAgreesWithAnIndependentWriter) {
    std::vector<SlotDescription> expected(PKorvanKoekError::kSlots);
    const std::string exact(256, 'e');
    const std::string longer(300, 'g');
    list.addMessage("odd", 1);
    list.addMessage("even", 2);
    list.addMessage(exact.c_str(), 3);
    list.addMessage(longer.c_str(), 4);
    list.addMessage("freed later", 5);
    list.addMessage("\xB5 and bytes above 127", 6);
    // Brings the count of "even" to four and makes it the newest line, hence its age of zero
    // below.
    for (int i = 0; i < 3; ++i) list.addMessage("even", 2);
    list.clearMessages(4);
    // The ages rank the five live lines from "even" at 0 to "odd" at 4. The longer text is passed
    // whole, so the writer has to make the 256-byte cut itself.
    expected[0] = {1, "odd", 4};
    expected[1] = {4, "even", 0};
    expected[2] = {1, exact, 3};
    expected[3] = {1, longer, 2};
    expected[4] = {0, "freed later", 0};
    expected[5] = {1, "\xB5 and bytes above 127", 1};
    const std::string ours = hex(serialised(12));
    EXPECT_EQ(ours, peerSerialise(expected));
    // Two hex digits stand for one byte. On top of the 256 bytes for all slots, each live text
    // adds two length bytes and its even-padded text: "odd" and "even" add 6 each, the two long
    // ones 258, and the 21-byte text 24. The freed slot adds nothing.
    EXPECT_EQ(ours.size() / 2, 256u + 6 + 6 + 258 + 258 + 24);
}

TEST_F(MessageList, TheStatusRingReplaysAndRewritesKeyedLines) {
    platform::ManualClock clock(0);
    StatusMessageRing ring(clock);
    ring.push(StatusMessage::fromLine(kStatusWarning, kKeyNone, "queued before attach", 20));
    // Attaching hands over the lines pushed earlier, so messages from before the list existed are
    // not lost.
    ring.attach(&list);
    auto s = slots();
    EXPECT_STREQ(s[0].text, "queued before attach");

    ring.pushOrReplace(kKeyNoPackets, StatusMessage::fromLine(kStatusWarning, kKeyNoPackets, "no packets 1", 12));
    ring.pushOrReplace(kKeyNoPackets, StatusMessage::fromLine(kStatusWarning, kKeyNoPackets, "no packets 2", 12));
    s = slots();
    EXPECT_STREQ(s[1].text, "no packets 2");
    // These texts differ only in a number and would count up if simply added. A count of one shows
    // that the line with this key was rewritten instead.
    EXPECT_EQ(s[1].count, 1);
    EXPECT_EQ(s[1].key, kKeyNoPackets);
    EXPECT_EQ(s[2].count, 0);

    // Stream back looks for key 1 and stores key 2.
    ring.pushOrReplace(kKeyNoPackets, StatusMessage::fromLine(kStatusNotice, kKeyStreamBack, "stream back", 11));
    s = slots();
    EXPECT_STREQ(s[1].text, "stream back");
    EXPECT_EQ(s[1].key, kKeyStreamBack);
}

// A line that shows a secret: whole for a reader allowed to see it, with the
// hint in its place for the others, in the copy and in the serialised form,
// posted before or after the attach; the 256-byte cut leaves no part of it.
TEST_F(MessageList, ALineWithASecretIsWholeOnlyForAReaderAllowedToSeeIt) {
    platform::ManualClock clock(0);
    StatusMessageRing ring(clock);
    const std::string key = "81289dc8c1a6f2dd9ba4cf91be5634d0";
    postSecretStatusMessage(ring, kStatusNotice, key, "New key: {}\nSet it on the sender.", key);
    ring.attach(&list);
    const std::string hint(PKorvanKoekError::kWithheldSecret);
    // With the 20 characters of time and one space, this lead leaves 15 characters before the
    // 256-byte cut, so the cut falls inside the secret.
    const std::string longLead(220, 'x');
    postSecretStatusMessage(ring, kStatusNotice, key, "{} {}", longLead, key);

    std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots> whole{}, withheld{};
    list.copyMessages(whole, true);
    list.copyMessages(withheld, false);
    // Taken from the line itself, so that the check does not depend on the time zone of the
    // machine.
    const std::string time = std::string(whole[1].text).substr(0, 20);  // the local time of 0
    EXPECT_EQ(std::string(whole[1].text), time + "New key: " + key + "\nSet it on the sender.");
    EXPECT_EQ(std::string(withheld[1].text), time + "New key: " + hint + "\nSet it on the sender.");
    EXPECT_EQ(std::string(whole[0].text), (time + longLead + " " + key).substr(0, 256));
    EXPECT_EQ(std::string(withheld[0].text), (time + longLead + " " + hint).substr(0, 256));

    std::int32_t length = 0;
    const std::uint8_t* bytes = list.serialise(0, length, false);
    const std::string hidden(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    // Searching for the first eight characters also finds a secret that was cut short, which a
    // search for the whole one would miss.
    EXPECT_EQ(hidden.find(key.substr(0, 8)), std::string::npos);
    EXPECT_NE(hidden.find("New key: " + hint), std::string::npos);
    bytes = list.serialise(0, length, true);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)).find(key),
              std::string::npos);
}

TEST_F(MessageList, PostersAndWebReadersMayRunAtOnce) {
    constexpr int kPosters = 4;
    constexpr int kPosts = 2000;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::int32_t length = 0;
        while (!done.load()) {
            const std::uint8_t* bytes = list.serialise(3, length);
            ASSERT_NE(bytes, nullptr);
            // 256 bytes is the size of an empty list, so a shorter result would mean a torn one.
            ASSERT_GE(length, 256);
            list.takeClientChanged(3);
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
        // The index is captured by value, since the loop changes it while the threads are already
        // running.
        posters.emplace_back([&, t] {
            // A letter again, because digits would merge the four posters into one line.
            const std::string text = std::string("poster ") + char('A' + t);
            for (int i = 0; i < kPosts; ++i) list.addMessage(text.c_str(), t);
        });
    }
    // The posters finish before the reader is told to stop, so reading goes on during the whole
    // posting.
    for (auto& poster : posters) poster.join();
    done.store(true);
    reader.join();
    const auto s = slots();
    // Which poster gets which slot depends on the scheduling, but each must reach the full 2,000;
    // a lost update would show as a lower count.
    for (int t = 0; t < kPosters; ++t) EXPECT_EQ(s[static_cast<std::size_t>(t)].count, kPosts);
}

TEST(MessageListInModel, IsFoundByItsId) {
    ParamFixture f;
    ParameterModel model(f.owner);
    // The model takes ownership, so the test reaches the list only through the model from here on.
    model.add(std::make_unique<PKorvanKoekError>(model.header(0)));
    model.finishBuild();
    ASSERT_NE(model.messageList(), nullptr);
    EXPECT_EQ(model.find(11086), model.messageList());
    model.messageList()->addMessage("first", 0);
    // A status message is no setting: the settings file does not hold it.
    EXPECT_FALSE(f.owner.settingsChanged());
}

}  // namespace
