#pragma once
// What an adaptive resampler's step noticed, told the way a sound-card output
// tells it: a speed that leaves or comes back becomes a user message and a
// log line, and every 8192nd step logs both speeds at debug level.
//
// Called on the thread that ran the step, right after it. From a sound-card
// callback the messages go to the stream's callback message queue (no lock
// is taken); without a queue they go straight to the message ring (owners
// outside a callback).

#include "dsp/adaptive_resampler.h"

class CallbackMessageQueue;
class QuendrixInstanceConfig;

void reportResamplerStep(const AdaptiveResampler::Step& step, double streamSpeed, double cardSpeed,
                         QuendrixInstanceConfig* config, CallbackMessageQueue* messages);
