// The display order of the sound-card lists.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "soundcard/soundcard_enumerator.h"

namespace {

std::vector<std::string> sorted(std::vector<std::string> labels) {
    sortSoundcardList(std::span<std::string>(labels), [](const std::string& s) -> const std::string& { return s; });
    return labels;
}

TEST(SoundcardSort, OrdersLabelsByTheirMarkedKeys) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        // "Microsoft" first, "Stream (via VLC)" last, plain labels by bytes.
        {{"Stream (via VLC)", "USB Audio (ALSA)", "Microsoft Sound Mapper (MME)", "HDA Intel (ALSA)"},
         {"Microsoft Sound Mapper (MME)", "HDA Intel (ALSA)", "USB Audio (ALSA)", "Stream (via VLC)"}},
        // One device name: WASAPI, Kernel Streaming, MME, DirectSound.
        {{"Card (DirectSound)", "Card (MME)", "Card (Kernel Streaming)", "Card (WASAPI)"},
         {"Card (WASAPI)", "Card (Kernel Streaming)", "Card (MME)", "Card (DirectSound)"}},
        // An empty host-API name after the others.
        {{"Card ()", "Card (ALSA)", "Card (JACK Audio Connection Kit)"},
         {"Card (ALSA)", "Card (JACK Audio Connection Kit)", "Card ()"}},
        // Long labels equal in their first 31 characters: the host-API rank at
        // byte 31 decides before any printable 32nd character.
        {{"A very long sound card name 1234 (MME)", "A very long sound card name 1234 (WASAPI)",
          "A very long sound card name 1234X"},
         {"A very long sound card name 1234 (WASAPI)", "A very long sound card name 1234 (MME)",
          "A very long sound card name 1234X"}},
        // Equal labels keep their order; one label alone is left alone.
        {{"b", "a", "b", "a"}, {"a", "a", "b", "b"}},
        {{"No sound cards found"}, {"No sound cards found"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted(c.in), c.out);
    }
}

TEST(SoundcardSort, EqualLabelsKeepTheirRecords) {
    struct Option {
        int index;
        std::string label;
    };
    std::vector<Option> options = {{3, "x (ALSA)"}, {1, "a (ALSA)"}, {2, "x (ALSA)"}, {0, "a (ALSA)"}};
    sortSoundcardList(std::span<Option>(options), [](const Option& o) -> const std::string& { return o.label; });
    std::vector<int> order;
    for (const Option& o : options) order.push_back(o.index);
    EXPECT_EQ(order, (std::vector<int>{1, 0, 3, 2}));
}

}  // namespace
