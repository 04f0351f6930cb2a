#include <portaudio.h>

#include <cstdio>

#include "build_info.h"

int main() {
    std::printf("This is Quendrix %s/build %s.\n", quendrix::kVersion, quendrix::kBuildId);
    std::printf("%s\n\n", Pa_GetVersionText());
    std::fflush(stdout);
    return 0;
}
