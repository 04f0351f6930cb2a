/*
 * Passes each block straight to the shared history, keeping nothing itself.
 */
#include "output/interface_sample_hook.h"

#include "output/old_samples.h"

void InterfaceSampleHook::process(const float* samples, std::int32_t count) { history_->write(samples, count); }
