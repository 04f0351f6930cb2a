/*
 * Wires a real model, tree and set of walks to inputs held in memory. The constructor fills the
 * TreeContext with pointers to the fixture's own members, and build() then creates the model, its
 * choice lists, the tree and the walks. A test changes an input such as settings, measuredLoss or
 * gps, or a parameter found by id, runs a walk and looks at the other side.
 */
#pragma once
// A parameter tree with everything it reaches, for the tree, walk and settings
// file tests: fixed sound cards and network adapters, a log the test can read,
// and a record of the stream keys handed to the decoder host.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "params/network_interfaces.h"
#include "params/param_enum.h"
#include "params/param_values.h"
#include "params/parameter_model.h"
#include "params/parameter_tree.h"
#include "params/settings_record.h"
#include "params/support/param_fixture.h"
#include "params/walks.h"
#include "runtime/gps_status.h"
#include "runtime/packet_history.h"

namespace treetest {

// Two adapters whose names agree in their first 32 characters.
inline const char* const kLongNameA = "Ethernet adapter with a long name number one";
inline const char* const kLongNameB = "Ethernet adapter with a long name number two";

// The copy test expects 3 for wlan0, its place here counted from 0. Its empty IPv4 address lets a
// test choose an adapter that has none.
inline std::vector<ListEntry> fixtureAdapters() {
    return {{"lo", "127.0.0.1", "::1", 1},
            {kLongNameA, "192.168.1.10", "", 2},
            {kLongNameB, "10.0.0.5", "", 3},
            {"wlan0", "", "fe80::1", 4}};
}

// The ids 0 and 3 leave a gap, so a test can tell a device id from a list position: Headphones
// must give 3, not 1.
inline std::vector<ParameterModel::DeviceEntry> fixtureSoundCards() {
    return {{0, "Speakers", "Speakers (ALSA)"}, {3, "Headphones", "Headphones (ALSA)"}};
}

struct TreeFixture {
    // With buildNow false, model and walks stay null, and param(), as() and clearAllMarks() must
    // not be used until a model exists.
    explicit TreeFixture(bool buildNow = true, std::vector<ParameterModel::DeviceEntry> cards = fixtureSoundCards()) {
        context.settings = &settings;
        context.web = &web;
        context.networks = &networks;
        context.measuredLoss = &measuredLoss;
        context.packetHistory = &history;
        context.gpsStatus = &gps;
        context.setStringSetting = [this](const std::string& key) { handedKeys.push_back(key); };
        soundCards = std::move(cards);
        if (buildNow) build();
    }

    // The walks come last because their constructor throws for a model that does not hold the
    // tree.
    void build() {
        model = std::make_unique<ParameterModel>(owner);
        model->buildNetworkChoices(networks.names());
        model->buildOutputDeviceChoices(soundCards);
        buildParameterTree(*model, context);
        walks = std::make_unique<ParameterWalks>(*model, context);
    }

    Param& param(std::int32_t id) const {
        Param* found = model->find(id);
        if (found == nullptr) throw std::runtime_error("no parameter " + std::to_string(id));
        return *found;
    }
    template <typename T>
    T& as(std::int32_t id) const {
        // A wrong type throws std::bad_cast, so a mistaken id or type fails the test instead of
        // reading garbage.
        return dynamic_cast<T&>(param(id));
    }
    std::string valueText(std::int32_t id) const {
        const char* text = param(id).valueText(0);
        // A std::string must not be built from a null pointer.
        return text != nullptr ? text : "(none)";
    }
    void clearAllMarks() const {
        for (std::size_t i = 0; i < model->size(); ++i) {
            for (int c = 0; c < kChangeColumns; ++c) {
                model->at(i).takeClientChanged(c);
                model->at(i).takeEnabledChanged(c);
                model->at(i).takeEditableChanged(c);
            }
        }
    }

    qxtest::CapturedLog log;
    // Members are initialised in declaration order, so log has to stand before owner and networks,
    // which take its logger.
    ParamOwner owner{&log.logger};
    SettingsRecord settings;
    CommonBase web;
    NetworkInterfaceList networks{&log.logger, [](std::vector<ListEntry>& out) {
                                      out = fixtureAdapters();
                                      return 0;
                                  }};
    std::vector<ParameterModel::DeviceEntry> soundCards;
    std::atomic<float> measuredLoss{0.0f};
    PacketHistory history;
    GpsStatusStore gps;
    std::vector<std::string> handedKeys;
    TreeContext context;
    // Declared last, so the walks and then the model are destroyed before the owner and context
    // they were built with.
    std::unique_ptr<ParameterModel> model;
    std::unique_ptr<ParameterWalks> walks;
};

}  // namespace treetest
