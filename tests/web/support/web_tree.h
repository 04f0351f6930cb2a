#pragma once
// The decoder's real parameter tree for the web tests, with two fixed sound
// cards and network adapters and no running decoder behind it.

#include <memory>
#include <string>
#include <vector>

#include "params/network_interfaces.h"
#include "params/param_owner.h"
#include "params/parameter_model.h"
#include "params/parameter_tree.h"
#include "params/settings_record.h"
#include "runtime/gps_status.h"
#include "runtime/packet_history.h"

namespace webtest {

struct WebTree {
    WebTree();

    template <typename T>
    T& as(std::int32_t id) const {
        Param* found = model->find(id);
        if (found == nullptr) throw std::runtime_error("no parameter " + std::to_string(id));
        return dynamic_cast<T&>(*found);
    }

    ParamOwner owner;
    SettingsRecord settings;
    CommonBase web;
    NetworkInterfaceList networks;
    PacketHistory history;
    GpsStatusStore gps;
    TreeContext context;
    std::unique_ptr<ParameterModel> model;
};

// Runs `reply` (an objects.js answer or a bare script) in node and returns the
// JSON that the dump script prints; throws when node fails.
std::string runInNode(const std::string& reply);

}  // namespace webtest
