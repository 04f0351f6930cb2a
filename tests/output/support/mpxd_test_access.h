#pragma once
// The door to the monitoring stereo decoder's internals that it opens to its
// tests; one definition for every test program that looks through it.

#include "output/mpxd.h"

struct MpxdTestAccess {
    static float* deEmphasisGains(MPXD& d) { return d.deEmphasisGains_; }
};
