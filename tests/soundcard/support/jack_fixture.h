#pragma once
// A test with its own JACK server and the sound-card library started on it:
// the server first, so that PortAudio's JACK host API finds it when the
// wrapper thread initialises the library; the library shut down before the
// server goes.

#include <gtest/gtest.h>

#include <memory>

#include "common/logged_instance.h"
#include "soundcard/portaudio_wrapper.h"
#include "soundcard/support/jack_server.h"

namespace sctest {

class JackTest : public ::testing::Test {
protected:
    explicit JackTest(int rate = 192000) : server_(std::make_unique<jacktest::JackServer>(rate)) {
        PortaudioWrapper::instance().start(&instance_.config);
    }
    ~JackTest() override {
        PortaudioWrapper::instance().shutdown();
        server_.reset();
    }

    QuendrixInstanceConfig* config() { return &instance_.config; }
    qxtest::RecordingSink& log() { return *instance_.sink; }

    qxtest::LoggedInstance instance_;
    std::unique_ptr<jacktest::JackServer> server_;
};

}  // namespace sctest
