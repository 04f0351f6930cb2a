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

struct MessageList : ::testing::Test, ParamFixture {
    PKorvanKoekError list{header(4)};

    void clearMarks() {
        for (int c = 0; c < kChangeColumns; ++c) list.takeClientChanged(c);
    }
    std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots> slots() {
        std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots> copy{};
        list.copyMessages(copy);
        return copy;
    }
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

// What the independent writer makes of the slot description.
std::string peerSerialise(const std::vector<std::pair<int, std::string>>& slots) {
    const std::string input = ::testing::TempDir() + "message_list_slots.txt";
    {
        std::ofstream file(input);
        for (const auto& [count, text] : slots) {
            file << count << ' ' << hex(std::vector<std::uint8_t>(text.begin(), text.end())) << '\n';
        }
    }
    const std::string command = "python3 " QX_TESTS_DIR "/params/message_list_peer.py < " + input;
    FILE* pipe = ::popen(command.c_str(), "r");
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
    list.addMessage(longA.c_str(), 1);
    list.addMessage(longB.c_str(), 1);
    s = slots();
    EXPECT_EQ(s[1].count, 2);
    EXPECT_EQ(std::string(s[1].text), std::string(256, 'L'));
}

TEST_F(MessageList, AFullListDropsNewTextsButStillCountsKnownOnes) {
    for (int i = 0; i < PKorvanKoekError::kSlots; ++i) list.addMessage(("message " + std::to_string(i)).c_str(), i);
    clearMarks();
    list.addMessage("one too many", 0);
    EXPECT_FALSE(list.valueChangedFor(0));
    list.addMessage("message 7", 0);
    EXPECT_EQ(slots()[7].count, 2);
    EXPECT_TRUE(list.valueChangedFor(0));

    // A freed slot is reused by the next new text; a text equal to a freed
    // slot's old text brings that slot back with its old key.
    list.clearMessages(5);
    list.addMessage("fresh", 99);
    auto s = slots();
    EXPECT_STREQ(s[5].text, "fresh");
    EXPECT_EQ(s[5].key, 99);
    list.clearMessages(5);
    list.addMessage("fresh", 12);
    s = slots();
    EXPECT_EQ(s[5].count, 1);
    EXPECT_EQ(s[5].key, 99);
}

TEST_F(MessageList, ClearingOneOrAllSlots) {
    clearMarks();
    list.clearMessages(-1);
    EXPECT_FALSE(list.valueChangedFor(0)) << "clearing an empty list marks nothing";
    list.addMessage("abc", 0);
    list.addMessage("def", 0);
    clearMarks();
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
    EXPECT_EQ(serialised().size(), 256u);
    list.addMessage("abc", 0);
    list.addMessage("abc", 0);
    const auto bytes = serialised(30);
    ASSERT_EQ(bytes.size(), 262u);
    const std::vector<std::uint8_t> head{0, 0, 0, 2, 0, 4, 'a', 'b', 'c', 0, 0, 1, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 14), head);
    std::int32_t length = 0;
    EXPECT_EQ(list.serialise(31, length), nullptr);
    EXPECT_EQ(list.serialise(-1, length), nullptr);
}

TEST_F(MessageList, SerialisedFormAgreesWithAnIndependentWriter) {
    std::vector<std::pair<int, std::string>> expected(PKorvanKoekError::kSlots, {0, ""});
    const std::string exact(256, 'e');
    const std::string longer(300, 'g');
    list.addMessage("odd", 1);
    list.addMessage("even", 2);
    list.addMessage(exact.c_str(), 3);
    list.addMessage(longer.c_str(), 4);
    list.addMessage("freed later", 5);
    list.addMessage("\xB5 and bytes above 127", 6);
    for (int i = 0; i < 3; ++i) list.addMessage("even", 2);
    list.clearMessages(4);
    expected[0] = {1, "odd"};
    expected[1] = {4, "even"};
    expected[2] = {1, exact};
    expected[3] = {1, longer};
    expected[4] = {0, "freed later"};
    expected[5] = {1, "\xB5 and bytes above 127"};
    const std::string ours = hex(serialised(12));
    EXPECT_EQ(ours, peerSerialise(expected));
    EXPECT_EQ(ours.size() / 2, 256u + 6 + 6 + 258 + 258 + 24);
}

TEST_F(MessageList, TheStatusRingReplaysAndRewritesKeyedLines) {
    platform::ManualClock clock(0);
    StatusMessageRing ring(clock);
    ring.push(StatusMessage::fromLine(kStatusWarning, kKeyNone, "queued before attach", 20));
    ring.attach(&list);
    auto s = slots();
    EXPECT_STREQ(s[0].text, "queued before attach");

    ring.pushOrReplace(kKeyNoPackets, StatusMessage::fromLine(kStatusWarning, kKeyNoPackets, "no packets 1", 12));
    ring.pushOrReplace(kKeyNoPackets, StatusMessage::fromLine(kStatusWarning, kKeyNoPackets, "no packets 2", 12));
    s = slots();
    EXPECT_STREQ(s[1].text, "no packets 2");
    EXPECT_EQ(s[1].count, 1);
    EXPECT_EQ(s[1].key, kKeyNoPackets);
    EXPECT_EQ(s[2].count, 0);

    // Stream back looks for key 1 and stores key 2.
    ring.pushOrReplace(kKeyNoPackets, StatusMessage::fromLine(kStatusNotice, kKeyStreamBack, "stream back", 11));
    s = slots();
    EXPECT_STREQ(s[1].text, "stream back");
    EXPECT_EQ(s[1].key, kKeyStreamBack);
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
            ASSERT_GE(length, 256);
            list.takeClientChanged(3);
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) list.addMessage(("poster " + std::to_string(t)).c_str(), t);
        });
    }
    for (auto& poster : posters) poster.join();
    done.store(true);
    reader.join();
    const auto s = slots();
    for (int t = 0; t < kPosters; ++t) EXPECT_EQ(s[static_cast<std::size_t>(t)].count, kPosts);
}

TEST(MessageListInModel, IsFoundByItsId) {
    ParamFixture f;
    ParameterModel model(f.owner);
    model.add(std::make_unique<PKorvanKoekError>(model.header(0)));
    model.finishBuild();
    ASSERT_NE(model.messageList(), nullptr);
    EXPECT_EQ(model.find(11086), model.messageList());
    model.messageList()->addMessage("first", 0);
    // A status message is no setting: the settings file does not hold it.
    EXPECT_FALSE(f.owner.settingsChanged());
}

}  // namespace
