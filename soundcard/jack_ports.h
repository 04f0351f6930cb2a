#pragma once
// The JACK ports of the process's sound-card streams, named for what they
// carry and wired so that the composite and the listening output never share
// a playback port.
//
// PortAudio's JACK host API keeps one client for the process and names each
// stream's ports `out_N`/`in_N` from counters that grow with every open, and
// connects a stream's channels to the first ports of its device. So, with the
// process's own short-lived JACK client:
// - a stream's new ports are renamed from its plan right after the open
//   (`mpx`, `listen_L`, ...), the same names at every reopen;
// - once a listening stream has started, its connections to a device that a
//   composite port feeds are undone (PortAudio made them: both streams would
//   start at that device's first port); once a composite stream has started,
//   a listening port that feeds one of the composite's ports is disconnected
//   from it.
// Everything here runs on the sound-card library's thread, which serialises
// it with every open, start, stop and close.

#include <string>
#include <vector>

// What a stream's JACK ports are called, in channel order, and what they carry.
struct JackPortPlan {
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    bool listening = false;  // the listening output (false: the composite)
};

// The short port names of the process's streams.
namespace jack_port_names {
inline const std::vector<std::string> kComposite = {"mpx"};
inline const std::vector<std::string> kListening = {"listen_L", "listen_R"};
// GPS mode: the composite and the loop-back reference out; the pulse and the
// looped-back reference in.
inline const std::vector<std::string> kGpsOutputs = {"mpx", "loopback_out"};
inline const std::vector<std::string> kGpsInputs = {"pps_in", "loopback_in"};
}  // namespace jack_port_names

class JackPortControl {
public:
    // Opens the control client for PortAudio's client `streamsClient` (no
    // server is started for it). Failures leave it unusable and are kept in
    // error().
    explicit JackPortControl(std::string streamsClient);
    ~JackPortControl();
    JackPortControl(const JackPortControl&) = delete;
    JackPortControl& operator=(const JackPortControl&) = delete;

    bool ok() const { return client_ != nullptr; }

    // Full names of the streams' ports now.
    std::vector<std::string> streamPorts() const;
    // Renames the ports that are not in `before` after `plan`, outputs and
    // inputs each in PortAudio's channel order. Returns the failures as text
    // (empty when every port took its name).
    std::string nameNewPorts(const std::vector<std::string>& before, const JackPortPlan& plan);
    // Keeps the listening ports off the composite's playback ports, after the
    // start of a stream of the kind `plan` says. Returns what it undid.
    std::vector<std::string> keepListeningApart(bool listeningStarted);

private:
    std::string streamsClient_;
    void* client_ = nullptr;  // jack_client_t
};
