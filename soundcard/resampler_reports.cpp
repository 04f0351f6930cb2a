/*
 * Turns the event bits of one resampler step into user messages and log lines. Each bit is tested
 * on its own, its text is formatted into a fixed buffer, and Report sends it to the callback queue
 * or the status ring and then to the log. The periodic speed report goes to the log alone.
 */
#include "soundcard/resampler_reports.h"

#include <algorithm>
#include <cstring>

#include "runtime/instance_config.h"
#include "soundcard/callback_message_queue.h"

namespace {

struct Report {
    QuendrixInstanceConfig* config;
    CallbackMessageQueue* messages;

    void operator()(std::int32_t type, std::int32_t key, bool keyed, std::int32_t level, const char* text) const {
        if (messages != nullptr) {
            messages->postText(type, key, keyed, text);
        } else {
            const StatusMessage message =
                StatusMessage::fromLine(type, key, text, static_cast<std::int64_t>(std::strlen(text)));
            if (keyed) {
                // A keyed message takes the place of an earlier one with the same key, so repeats
                // do not pile up.
                config->statusMessages.pushOrReplace(key, message);
            } else {
                config->statusMessages.push(message);
            }
        }
        config->logger.log(level, "{}", text);
    }
};

// A message text cut to what one callback record holds.
class SpeedText {
public:
    template <typename Format>
    const char* operator()(Format formatText, double speed) {
        // format_to_n returns the full length even when it cut the text, hence the min. With a
        // 10-byte buffer and a 12-character text, 9 characters are written and the terminator goes
        // to index 9.
        const auto result = fmt::format_to_n(text_, sizeof text_ - 1, formatText, speed);
        text_[std::min(result.size, sizeof text_ - 1)] = '\0';
        return text_;
    }

private:
    char text_[CallbackMessageQueue::kTextCapacity];
};

}  // namespace

void reportResamplerStep(const AdaptiveResampler::Step& step, double streamSpeed, double cardSpeed,
                         QuendrixInstanceConfig* config, CallbackMessageQueue* messages) {
    if (step.events == 0) return;
    using R = AdaptiveResampler;
    const Report report{config, messages};
    // One buffer serves all the texts below, so each must be delivered before the next is
    // formatted.
    SpeedText format;
    if (step.events & R::kStreamSpeedOff) {
        report(kStatusWarning, R::kAlarmKeyTooFast, true, QuendrixLogger::kWarning,
               format(FMT_STRING("Incoming stream is too fast or too slow: {}x"), streamSpeed));
    }
    if (step.events & R::kStreamSpeedOk) {
        report(kStatusNotice, R::kAlarmKeyOk, true, QuendrixLogger::kInfo,
               format(FMT_STRING("Incoming stream speed is now OK: {}x"), streamSpeed));
    }
    if (step.events & R::kCardSpeedOff) {
        report(kStatusWarning, kKeyNone, false, QuendrixLogger::kWarning,
               format(FMT_STRING("Soundcard playback rate is too fast or too slow: {}x the requested speed"),
                      cardSpeed));
    }
    if (step.events & R::kCardSpeedOk) {
        report(kStatusWarning, kKeyNone, false, QuendrixLogger::kWarning,
               format(FMT_STRING("Soundcard playback rate is now OK: {}x the requested speed"), cardSpeed));
    }
    if (step.events & R::kSpeedReport) {
        config->logger.log(QuendrixLogger::kDebug, "Packet speed: {:.14f}, Sound card speed: {:.14f}", streamSpeed,
                           cardSpeed);
    }
}
