#pragma once
// The walks over the parameter tree. Each visits the tree's declarations in
// order, keeps the settings-file section record current as the build does,
// performs the declaration actions every walk shares (the multicast
// interface's address, the short-drop scales, the measured loss) and does the
// work of its kind:
//
//   copyToSettings    every setting into the settings record and the web
//                     settings; a changed stream key to the decoder host
//   readStatus        the declaration actions only (the live read-outs)
//   refreshLive       as readStatus, and keeps an edited switch-off threshold
//                     at most the switch-on threshold
//   updateVisibility  which entries are enabled, from the switches they depend on
//
// A walk learns whether a parameter changed since a walk last looked through
// the parameter's private change column (kWalkColumn), which browser views
// never read; the first walk of any kind that tests it after a change takes it.
//
// The walks take no lock: their callers run them one at a time (the main
// thread at start-up, a web worker under its request mutex, the process thread
// for the dialog).

#include <functional>

#include "params/parameter_tree.h"

class Param;
class PEnum;
class ParameterModel;

// The actions every walk, and the build, performs at the entries that carry one.
class DeclarationActions {
public:
    DeclarationActions(ParameterModel& model, TreeContext& context) : model_(model), context_(context) {}

    void perform(const TreeEntry& entry, Param& param);

private:
    void resolveInterface(Param& nic);
    void copyDeviceName(const TreeEntry& entry, Param& device);
    float windowSeconds() const;

    ParameterModel& model_;
    TreeContext& context_;
};

class ParameterWalks {
public:
    // The model must hold the tree that buildParameterTree made; anything else
    // is refused with std::logic_error.
    ParameterWalks(ParameterModel& model, TreeContext& context);

    void copyToSettings(WalkState& state);
    void copyToSettings();
    void readStatus(WalkState& state);
    void readStatus();
    void refreshLive(WalkState& state);
    void refreshLive();
    void updateVisibility(WalkState& state);
    // Three visibility passes: two settle every flag (two entries depend on
    // later ones), the third changes nothing.
    void refreshVisibility();
    // The copy walk, then the decoder host's settings applier.
    void applyToRunning(const std::function<void()>& applySettings);
    // The web request handler's hook between the visibility and the live refresh; it changes nothing.
    void commitChangedParams() {}
    // The status walk, then the GPS read-outs from the instance's GPS status.
    void refreshStatus();

    ParameterModel& model() const { return model_; }
    TreeContext& context() const { return context_; }

private:
    template <typename Work>
    void walk(WalkState& state, Work&& work);
    void copyOut(const TreeEntry& entry, Param& param);
    bool isOn(std::int32_t id) const;
    bool isEnabled(std::int32_t id) const;
    float floatValue(std::int32_t id) const;

    ParameterModel& model_;
    TreeContext& context_;
    DeclarationActions actions_;
};
