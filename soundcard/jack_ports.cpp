/*
 * Renames and disconnects the ports of another JACK client, the one that carries the PortAudio
 * streams, through a control client opened just for this. The caller lists the ports with
 * streamPorts before a stream opens and hands that list to nameNewPorts afterwards, which takes
 * the ports not in it as the new stream's. The names given there matter later: keepListeningApart
 * tells listening outputs from composite ones by their short names alone. Without a control client
 * the methods return early and change nothing.
 */
#include "soundcard/jack_ports.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "soundcard/jack_client_opening.h"

namespace {

jack_client_t* asClient(void* client) { return static_cast<jack_client_t*>(client); }

// jack_get_ports and jack_port_get_all_connections hand out a list the caller frees.
std::vector<std::string> takeList(const char** names) {
    std::vector<std::string> out;
    // JACK gives null rather than an empty list when there is nothing to report.
    if (names == nullptr) return out;
    for (const char** name = names; *name != nullptr; ++name) out.emplace_back(*name);
    jack_free(names);
    return out;
}

std::string shortName(const std::string& fullName) {
    const std::size_t colon = fullName.find(':');
    return colon == std::string::npos ? fullName : fullName.substr(colon + 1);
}

// Without a colon, find gives npos and substr returns the whole name, as shortName does.
std::string clientOf(const std::string& fullName) { return fullName.substr(0, fullName.find(':')); }

// The channel number in PortAudio's port name (`out_12` -> 12).
long channelNumber(const std::string& fullName) {
    const std::size_t underscore = fullName.rfind('_');
    return underscore == std::string::npos ? 0 : std::strtol(fullName.c_str() + underscore + 1, nullptr, 10);
}

bool isListening(const std::string& fullName) { return shortName(fullName).rfind("listen_", 0) == 0; }

}  // namespace

JackPortControl::JackPortControl(std::string streamsClient) : streamsClient_(std::move(streamsClient)) {
    jack_status_t status{};
    const std::string name = streamsClient_ + "_ports";
    // Declared before the open and held until the constructor ends, so the lock spans the whole
    // exchange with the server.
    const JackClientOpening opening;
    // With JackNoStartServer a missing server is not launched; client_ then stays null, which the
    // methods test for.
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
}

JackPortControl::~JackPortControl() {
    if (client_ != nullptr) jack_client_close(asClient(client_));
}

std::vector<std::string> JackPortControl::streamPorts() const {
    if (client_ == nullptr) return {};
    std::vector<std::string> own;
    // The colon keeps out clients whose names merely begin alike: `quendrix:` does not match
    // `quendrix_ports:in`.
    const std::string prefix = streamsClient_ + ":";
    for (std::string& name : takeList(jack_get_ports(asClient(client_), nullptr, nullptr, 0))) {
        if (name.rfind(prefix, 0) == 0) own.push_back(std::move(name));
    }
    return own;
}

std::string JackPortControl::nameNewPorts(const std::vector<std::string>& before, const JackPortPlan& plan) {
    if (client_ == nullptr) return "no JACK control client";
    const std::set<std::string> old(before.begin(), before.end());
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    for (const std::string& name : streamPorts()) {
        if (old.count(name) != 0) continue;
        jack_port_t* port = jack_port_by_name(asClient(client_), name.c_str());
        if (port == nullptr) continue;
        ((jack_port_flags(port) & JackPortIsOutput) != 0 ? outputs : inputs).push_back(name);
    }
    // Compared as numbers, since as text `out_10` would sort before `out_2` and take the wrong
    // name from the plan.
    const auto byChannel = [](const std::string& a, const std::string& b) { return channelNumber(a) < channelNumber(b); };
    std::sort(outputs.begin(), outputs.end(), byChannel);
    std::sort(inputs.begin(), inputs.end(), byChannel);

    std::string failures;
    const auto rename = [&](const std::vector<std::string>& ports, const std::vector<std::string>& names) {
        // The shorter list sets the end: ports beyond the planned names keep their own, and
        // surplus names go unused.
        for (std::size_t i = 0; i < ports.size() && i < names.size(); ++i) {
            jack_port_t* port = jack_port_by_name(asClient(client_), ports[i].c_str());
            if (port != nullptr && jack_port_rename(asClient(client_), port, names[i].c_str()) == 0) continue;
            failures += (failures.empty() ? "" : ", ") + ports[i] + " as " + names[i];
        }
    };
    rename(outputs, plan.outputs);
    rename(inputs, plan.inputs);
    return failures;
}

std::vector<std::string> JackPortControl::keepListeningApart(bool listeningStarted) {
    std::vector<std::string> undone;
    if (client_ == nullptr) return undone;
    jack_client_t* client = asClient(client_);
    std::set<std::string> compositeFeeds;
    std::set<std::string> compositeDevices;
    std::vector<std::string> listening;
    // A first pass gathers what the composite feeds before any listening port is judged, because
    // the two kinds may come in any order.
    for (const std::string& name : streamPorts()) {
        jack_port_t* port = jack_port_by_name(client, name.c_str());
        if (port == nullptr || (jack_port_flags(port) & JackPortIsOutput) == 0) continue;
        if (isListening(name)) {
            listening.push_back(name);
            continue;
        }
        // The "all" variant is needed because these ports belong to another client;
        // jack_port_get_connections serves only the caller's own.
        for (std::string& fed : takeList(jack_port_get_all_connections(client, port))) {
            // Must come before the move below, which empties `fed`.
            compositeDevices.insert(clientOf(fed));
            compositeFeeds.insert(std::move(fed));
        }
    }
    // Say the composite feeds `system:playback_1`. A listening link to that port is always cut;
    // one to `system:playback_3` is cut only when listeningStarted is true.
    for (const std::string& name : listening) {
        jack_port_t* port = jack_port_by_name(client, name.c_str());
        if (port == nullptr) continue;
        for (const std::string& fed : takeList(jack_port_get_all_connections(client, port))) {
            // Right after its own start, every connection to the composite's
            // device is PortAudio's doing; later only a shared port is undone,
            // so wiring made by hand elsewhere on that device stays.
            const bool shared = compositeFeeds.count(fed) != 0;
            const bool onCompositeDevice = listeningStarted && compositeDevices.count(clientOf(fed)) != 0;
            if ((shared || onCompositeDevice) && jack_disconnect(client, name.c_str(), fed.c_str()) == 0) {
                undone.push_back(name + " -> " + fed);
            }
        }
    }
    return undone;
}
