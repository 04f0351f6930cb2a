#pragma once
// The sound cards the settings offer, and the default output device. Only
// devices that can carry the composite signal are listed: one channel of
// 32-bit floating point at 192,000 Hz, in the list's direction. A label reads
// "device (host API)". Every PortAudio question goes through the wrapper
// thread; the enumerator keeps nothing between calls.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <portaudio.h>

#include "runtime/timestamp.h"

class QuendrixInstanceConfig;

struct SoundcardListEntry {
    std::int32_t deviceIndex = -1;
    std::string label;  // what the user sees
    std::string key;    // "device (host API)"
};

class SoundcardEnumerator {
public:
    static constexpr std::int32_t kOutput = 0;
    static constexpr std::int32_t kInput = 1;
    static constexpr double kCheckedRate = timestamp::kCompositeRate;

    explicit SoundcardEnumerator(QuendrixInstanceConfig* config) : config_(config) {}

    // The suitable devices of `direction` in ascending device index; any other
    // direction gives none.
    std::vector<SoundcardListEntry> buildList(std::int32_t direction);
    // The device for the composite output: PortAudio's default output when it
    // is suitable, else the first suitable one, else -1.
    std::int32_t findDefaultOutput();
    // Whether some device belongs to a host API other than MME and DirectSound.
    bool hasProHostApi();
    bool isSuitable(std::int32_t direction, std::int32_t device, const PaDeviceInfo* deviceInfo,
                    const PaHostApiInfo* hostApiInfo, bool proHostApi);
    // Why the output device listed as `key` (empty: any output device, for
    // the default one) is missing from the list when it is there but takes
    // the format only at its own rate: a line naming that rate ("The JACK
    // server runs at 48000 Hz; ..."). Empty when no device is refused so.
    std::string rateRefusal(std::string_view key);

private:
    QuendrixInstanceConfig* config_;
};

// The key by which a label sorts: the label's first 127 characters with the
// host-API and vendor marks rewritten (see sortSoundcardList).
std::array<unsigned char, 128> soundcardSortKey(std::string_view label);
// True when label `a` sorts after label `b`.
bool soundcardLabelAfter(std::string_view a, std::string_view b);

// Orders an option list for display by its labels: "Microsoft..." first, for
// one device name the host APIs in the order WASAPI, Kernel Streaming, MME,
// DirectSound, an empty host-API name "()" after the others, "Stream (via
// VLC)" last. Equal labels keep their order (a bubble sort, so a list of a
// handful of cards costs nothing).
template <typename T, typename LabelOf>
void sortSoundcardList(std::span<T> options, LabelOf labelOf) {
    if (options.size() < 2) return;
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (std::size_t i = 0; i + 1 < options.size(); ++i) {
            if (soundcardLabelAfter(labelOf(options[i]), labelOf(options[i + 1]))) {
                std::swap(options[i], options[i + 1]);
                exchanged = true;
            }
        }
    }
}
