#include "soundcard/jack_server_watch.h"

#include <jack/jack.h>

#include "soundcard/jack_client_opening.h"

namespace {

// A client `name` on the default server; none is started for it.
jack_client_t* openClient(const std::string& name) {
    const JackClientOpening opening;
    jack_status_t status{};
    return jack_client_open(name.c_str(), JackNoStartServer, &status);
}

}  // namespace

JackServerWatch::~JackServerWatch() { close(); }

void JackServerWatch::close() {
    // A client whose server went away is left to the process's end: once
    // another client has met a new server, closing it crashes the library.
    if (client_ != nullptr && !lost_.load()) jack_client_close(static_cast<jack_client_t*>(client_));
    client_ = nullptr;
}

bool JackServerWatch::open(const std::string& name) {
    if (client_ != nullptr) return true;
    jack_client_t* client = openClient(name);
    if (client == nullptr) return false;
    lost_.store(false);
    jack_on_shutdown(client, &JackServerWatch::onShutdown, this);
    client_ = client;
    return true;
}

bool JackServerWatch::serverAnswers(const std::string& name) {
    jack_client_t* client = openClient(name);
    if (client == nullptr) return false;
    jack_client_close(client);
    return true;
}

void JackServerWatch::onShutdown(void* watch) {
    // On JACK's own thread: only the flag.
    static_cast<JackServerWatch*>(watch)->lost_.store(true);
}
