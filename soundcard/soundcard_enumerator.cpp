#include "soundcard/soundcard_enumerator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "runtime/instance_config.h"
#include "soundcard/portaudio_wrapper.h"

namespace {

bool isLegacyHostApi(const PaHostApiInfo* hostApi) {
    return hostApi->type == paMME || hostApi->type == paDirectSound;
}

// The format every check asks for: one channel of 32-bit floats out of or into `device`.
PaStreamParameters checkedFormat(std::int32_t device) {
    PaStreamParameters format{};
    format.device = device;
    format.channelCount = 1;
    format.sampleFormat = paFloat32;
    format.suggestedLatency = 0.0;
    format.hostApiSpecificStreamInfo = nullptr;
    return format;
}

}  // namespace

bool SoundcardEnumerator::hasProHostApi() {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    const std::int32_t count = wrapper.getDeviceCount();
    for (std::int32_t device = 0; device < count; ++device) {
        const PaDeviceInfo* info = wrapper.getDeviceInfo(device);
        if (info == nullptr) continue;
        const PaHostApiInfo* hostApi = wrapper.getHostApiInfo(info->hostApi);
        if (hostApi != nullptr && !isLegacyHostApi(hostApi)) return true;
    }
    return false;
}

bool SoundcardEnumerator::isSuitable(std::int32_t direction, std::int32_t device, const PaDeviceInfo* deviceInfo,
                                     const PaHostApiInfo* hostApiInfo, bool proHostApi) {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    if (deviceInfo == nullptr) deviceInfo = wrapper.getDeviceInfo(device);
    if (deviceInfo == nullptr) {
        config_->logger.warning("Unknown audio device {:d}", device);
        return false;
    }
    if (hostApiInfo == nullptr) hostApiInfo = wrapper.getHostApiInfo(deviceInfo->hostApi);
    if (hostApiInfo == nullptr) {
        config_->logger.warning("Unknown host api {} for device {}", deviceInfo->hostApi, device);
        return false;
    }
    if (proHostApi && isLegacyHostApi(hostApiInfo)) return false;

    const PaStreamParameters format = checkedFormat(device);
    if (direction == kInput) {
        return wrapper.isFormatSupported(&format, nullptr, kCheckedRate) == paFormatIsSupported &&
               deviceInfo->maxInputChannels >= 1;
    }
    if (direction == kOutput) {
        return wrapper.isFormatSupported(nullptr, &format, kCheckedRate) == paFormatIsSupported &&
               deviceInfo->maxOutputChannels >= 1;
    }
    return false;
}

std::vector<SoundcardListEntry> SoundcardEnumerator::buildList(std::int32_t direction) {
    std::vector<SoundcardListEntry> list;
    if (direction != kInput && direction != kOutput) return list;
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    const std::int32_t count = wrapper.getDeviceCount();
    const bool proHostApi = hasProHostApi();
    for (std::int32_t device = 0; device < count; ++device) {
        const PaDeviceInfo* info = wrapper.getDeviceInfo(device);
        if (info == nullptr) {
            config_->logger.warning("Unknown audio device {:d}", device);
            continue;
        }
        const PaHostApiInfo* hostApi = wrapper.getHostApiInfo(info->hostApi);
        if (hostApi == nullptr) {
            config_->logger.warning("Unknown host api {} for device {}", info->hostApi, device);
            continue;
        }
        // MME and DirectSound only when no other host API has devices.
        if (proHostApi && isLegacyHostApi(hostApi)) continue;
        if (!isSuitable(direction, device, info, hostApi, proHostApi)) continue;
        const std::string label = fmt::format("{} ({})", info->name, hostApi->name);
        list.push_back(SoundcardListEntry{device, label, label});
    }
    return list;
}

std::int32_t SoundcardEnumerator::findDefaultOutput() {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    const bool proHostApi = hasProHostApi();
    if (isSuitable(kOutput, wrapper.getDefaultOutputDevice(), nullptr, nullptr, proHostApi)) {
        return wrapper.getDefaultOutputDevice();
    }
    const std::int32_t count = wrapper.getDeviceCount();
    for (std::int32_t device = 0; device < count; ++device) {
        if (isSuitable(kOutput, device, nullptr, nullptr, proHostApi)) return device;
    }
    return -1;
}

std::string SoundcardEnumerator::rateRefusal(std::string_view key) {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    const std::int32_t count = wrapper.getDeviceCount();
    const bool proHostApi = hasProHostApi();
    std::string refusal;
    for (std::int32_t device = 0; device < count; ++device) {
        const PaDeviceInfo* info = wrapper.getDeviceInfo(device);
        if (info == nullptr || info->maxOutputChannels < 1) continue;
        const PaHostApiInfo* hostApi = wrapper.getHostApiInfo(info->hostApi);
        if (hostApi == nullptr || (proHostApi && isLegacyHostApi(hostApi))) continue;
        const std::string listedAs = fmt::format("{} ({})", info->name, hostApi->name);
        if (!key.empty() && listedAs != key) continue;
        if (isSuitable(kOutput, device, info, hostApi, proHostApi)) return {};
        // Refused for its rate alone when it takes the same format at its own.
        const PaStreamParameters format = checkedFormat(device);
        const double ownRate = info->defaultSampleRate;
        if (!refusal.empty() || ownRate <= 0.0 || ownRate == kCheckedRate ||
            wrapper.isFormatSupported(nullptr, &format, ownRate) != paFormatIsSupported) {
            continue;
        }
        // On JACK the device's rate is the server's, which no client changes.
        refusal = hostApi->type == paJACK
                      ? fmt::format("The JACK server runs at {:.0f} Hz; the decoder needs {:.0f} Hz", ownRate,
                                    kCheckedRate)
                      : fmt::format("The sound card {} takes {:.0f} Hz, not the {:.0f} Hz the decoder needs",
                                    listedAs, ownRate, kCheckedRate);
    }
    // A suitable device (any, for the default) is offered: its rate is no reason.
    return refusal;
}

std::array<unsigned char, 128> soundcardSortKey(std::string_view label) {
    std::array<unsigned char, 128> key{};
    const std::size_t length = std::min<std::size_t>(label.size(), 127);
    std::memcpy(key.data(), label.data(), length);
    // Each rule acts on the first occurrence of its pattern in the key as the
    // earlier rules left it.
    auto find = [&key](std::string_view pattern) -> std::ptrdiff_t {
        const auto end = key.begin() + 127;
        const auto at = std::search(key.begin(), end, pattern.begin(), pattern.end(),
                                    [](unsigned char k, char p) { return k == static_cast<unsigned char>(p); });
        return at == end ? -1 : at - key.begin();
    };
    auto mark = [&](std::string_view pattern, std::ptrdiff_t offset, unsigned char value) {
        const std::ptrdiff_t at = find(pattern);
        if (at >= 0) key[static_cast<std::size_t>(at + offset)] = value;
        return at >= 0;
    };
    mark("Microsoft", 0, 1);
    mark("()", 1, 255);
    struct HostRank {
        std::string_view pattern;
        unsigned char digit;
        unsigned char rank;
    };
    static constexpr HostRank kRanks[] = {
        {"(WASAPI", '0', 1}, {"(Kernel Streaming", '1', 2}, {"(MME", '2', 3}, {"(DirectSound", '3', 4}};
    for (const HostRank& host : kRanks) {
        if (mark(host.pattern, 1, host.digit)) key[31] = host.rank;
    }
    mark("Stream (via VLC)", 0, 255);
    return key;
}

bool soundcardLabelAfter(std::string_view a, std::string_view b) {
    const auto keyA = soundcardSortKey(a);
    const auto keyB = soundcardSortKey(b);
    for (std::size_t i = 0; i < 127; ++i) {
        if (keyA[i] != keyB[i]) return keyA[i] > keyB[i];
        if (keyA[i] == 0) return false;  // both end here
    }
    return false;
}
