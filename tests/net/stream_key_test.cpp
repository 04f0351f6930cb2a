// Keys derived from passwords: the fixed Argon2i parameters give every
// decoder and the sender the same key for the same password.

#include "net/stream_key.h"

#include <gtest/gtest.h>

#include "net/transport_test_support.h"

namespace {

TEST(StreamKey, DerivesTheKeyOfThePassword) {
    nettest::RecordedInstance instance{{.singleThreaded = true}};
    const std::string key = deriveStreamKey("test", &instance.config);
    EXPECT_EQ(key, "81289dc8c1a6f2dd9ba4cf91be5634d0");
    EXPECT_EQ(instance.config.settings.pendingStreamKey(), key);
    // The independent writer derives the same from the same constants.
    EXPECT_EQ(nettest::runWriter("derive test"), std::vector<std::string>{key});

    // The operator is shown the key to set on the sender; the log never sees it.
    const auto lines = instance.messages.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, kStatusNotice);
    EXPECT_EQ(lines[0].text.substr(20),
              "New authentication key: 81289dc8c1a6f2dd9ba4cf91be5634d0\nSet this key on your server and all your "
              "clients so that they can authenticate the stream.");
    for (const auto& e : instance.drainLog()) EXPECT_EQ(e.text.find(key), std::string::npos) << e.text;
}

TEST(StreamKey, AnEmptyPasswordStillGivesItsOwnKey) {
    std::string key;
    ASSERT_TRUE(streamkey::deriveKeyText("", key));
    EXPECT_EQ(key, "efda90938d528434c91bf0bb7fab57f7");
}

}  // namespace
