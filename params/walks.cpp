#include "params/walks.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "params/network_interfaces.h"
#include "params/param_enum.h"
#include "params/param_values.h"
#include "params/parameter_model.h"

namespace {

// Adapter names are compared on this many characters.
constexpr std::size_t kAdapterNameCompare = 32;

}  // namespace

// ---------------------------------------------------------------- declaration actions

void DeclarationActions::perform(const TreeEntry& entry, Param& param) {
    switch (entry.action) {
        case TreeAction::ResolveInterface: resolveInterface(param); break;
        case TreeAction::ScaleByWindow:
        case TreeAction::ScaleByWindowClamped: static_cast<PFloat&>(param).setDisplayScale2(windowSeconds()); break;
        case TreeAction::LiveLoss: {
            auto& loss = static_cast<PFloat&>(param);
            loss.setDisplayScale2(windowSeconds());
            if (context_.measuredLoss != nullptr) loss.setMeasuredValue(context_.measuredLoss->load());
            break;
        }
        case TreeAction::DeviceName: copyDeviceName(entry, param); break;
        case TreeAction::StreamKeyHandOver:
        case TreeAction::None: break;
    }
}

void DeclarationActions::copyDeviceName(const TreeEntry& entry, Param& device) {
    if (context_.settings == nullptr) return;
    std::string& name =
        entry.id == tree_ids::kFmDevice ? context_.settings->fmDeviceName : context_.settings->monitorDeviceName;
    auto& choice = static_cast<PEnum&>(device);
    const char* text = choice.valueText(0);
    if (choice.holdsPlaceholder() || text == nullptr) {
        name.clear();
    } else {
        name = text;
    }
}

float DeclarationActions::windowSeconds() const {
    const PFloat* window = model_.findFloat(tree_ids::kDropMeasureTime);
    return window != nullptr ? window->value() : 1.0f;
}

void DeclarationActions::resolveInterface(Param& nic) {
    // Only a changed selection is resolved again; an adapter list that changed
    // meanwhile is not looked at until then.
    if (!nic.takeClientChanged(kWalkColumn) || context_.settings == nullptr) return;
    std::string& address = context_.settings->multicastInterfaceAddress;
    address.clear();
    const char* selected = nic.valueText(0);
    if (selected == nullptr) return;
    const std::string name = selected;
    if (name == "Automatic" || context_.networks == nullptr) return;
    const std::int32_t count = context_.networks->count();
    for (std::int32_t i = 0; i < count; ++i) {
        const ListEntry adapter = context_.networks->get(i);
        // The last adapter that matches wins.
        if (std::strncmp(adapter.name.c_str(), name.c_str(), kAdapterNameCompare) == 0) {
            address = adapter.ipv4.substr(0, SettingsRecord::kMulticastTextLength);
        }
    }
}

// ---------------------------------------------------------------- walks

ParameterWalks::ParameterWalks(ParameterModel& model, TreeContext& context)
    : model_(model), context_(context), actions_(model, context) {
    const std::span<const TreeEntry> tree = parameterTree();
    if (model.size() != tree.size()) throw std::logic_error("the model does not hold the parameter tree");
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const Param& param = model.at(i);
        if (param.id() != tree[i].id || param.typeCode() != typeCodeOf(tree[i].kind)) {
            throw std::logic_error("the model does not hold the parameter tree");
        }
    }
}

template <typename Work>
void ParameterWalks::walk(WalkState& state, Work&& work) {
    const std::span<const TreeEntry> tree = parameterTree();
    state.position = 0;
    state.level = model_.walkStartLevel();
    for (const TreeEntry& entry : tree) {
        if (entry.startsSection != SettingsSection::None) state.section = makeTextRecord(sectionName(entry.startsSection));
        Param& param = model_.at(static_cast<std::size_t>(state.position));
        work(entry, param);
        ++state.position;
    }
}

bool ParameterWalks::isOn(std::int32_t id) const {
    const auto* flag = dynamic_cast<const PBool*>(model_.find(id));
    return flag != nullptr && flag->isOn();
}

bool ParameterWalks::isEnabled(std::int32_t id) const {
    const Param* param = model_.find(id);
    return param != nullptr && param->isEnabled();
}

float ParameterWalks::floatValue(std::int32_t id) const {
    const PFloat* number = model_.findFloat(id);
    return number != nullptr ? number->value() : 0.0f;
}

void ParameterWalks::copyOut(const TreeEntry& entry, Param& param) {
    // Fields of the record and of the web settings take the parameter's value
    // as their class holds it; an enumeration gives its selected value.
    auto store = [&](auto& field) {
        using Field = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<Field, bool>) {
            field = static_cast<PBool&>(param).value();
        } else if constexpr (std::is_same_v<Field, std::int32_t>) {
            if (entry.kind == ParamKind::Enum) {
                field = static_cast<PEnum&>(param).selectedValue();
            } else {
                field = static_cast<std::int32_t>(static_cast<PInt&>(param).value());
            }
        } else if constexpr (std::is_same_v<Field, float>) {
            field = static_cast<PFloat&>(param).value();
        } else {
            field = static_cast<PString&>(param).text();
        }
    };
    std::visit(
        [&](const auto& source) {
            using Source = std::decay_t<decltype(source)>;
            if constexpr (std::is_member_object_pointer_v<Source>) {
                using Owner = std::conditional_t<std::is_invocable_v<Source, SettingsRecord&>, SettingsRecord, CommonBase>;
                Owner* owner = nullptr;
                if constexpr (std::is_same_v<Owner, SettingsRecord>) {
                    owner = context_.settings;
                } else {
                    owner = context_.web;
                }
                if (owner != nullptr) store(owner->*source);
            } else if constexpr (std::is_same_v<Source, GpsReadoutRef>) {
                ParameterModel::GpsReadouts& gps = model_.gpsReadouts();
                if (source.slot >= 0 && source.slot < 5) {
                    auto& slot = gps.slots[static_cast<std::size_t>(source.slot)];
                    if (entry.kind == ParamKind::Bool) {
                        slot.flag = static_cast<PBool&>(param).value();
                    } else {
                        copyBounded(slot.text, static_cast<PString&>(param).text(), ParameterModel::kGpsTextLength);
                    }
                } else if (source.slot == 5 || source.slot == 6) {
                    copyBounded(gps.texts[static_cast<std::size_t>(source.slot - 5)].data(),
                                static_cast<PString&>(param).text(), ParameterModel::kGpsTextLength);
                }
            }
        },
        entry.value);
}

void ParameterWalks::copyToSettings(WalkState& state) {
    walk(state, [&](const TreeEntry& entry, Param& param) {
        std::string keyBefore;
        const bool keyStep = entry.action == TreeAction::StreamKeyHandOver && context_.settings != nullptr;
        if (keyStep) keyBefore = context_.settings->streamHashKey.substr(0, SettingsRecord::kKeyTextLength);
        copyOut(entry, param);
        actions_.perform(entry, param);
        if (keyStep) {
            const std::string& key = context_.settings->streamHashKey;
            // The host applies the settings at once, before the rest of this walk has copied its fields.
            if (key.substr(0, SettingsRecord::kKeyTextLength) != keyBefore && context_.setStringSetting) {
                context_.setStringSetting(key);
            }
        }
    });
}

void ParameterWalks::copyToSettings() {
    WalkState state;
    copyToSettings(state);
}

void ParameterWalks::readStatus(WalkState& state) {
    walk(state, [&](const TreeEntry& entry, Param& param) { actions_.perform(entry, param); });
}

void ParameterWalks::readStatus() {
    WalkState state;
    readStatus(state);
}

void ParameterWalks::refreshLive(WalkState& state) {
    walk(state, [&](const TreeEntry& entry, Param& param) {
        actions_.perform(entry, param);
        if (entry.action != TreeAction::ScaleByWindowClamped) return;
        // Only an edit of this threshold is clamped; lowering the other one is not.
        if (!param.takeClientChanged(kWalkColumn)) return;
        auto& offBelow = static_cast<PFloat&>(param);
        const float onAbove = floatValue(entry.clampRef);
        if (!(onAbove > offBelow.value())) offBelow.setValue(onAbove);
        // The clamp itself is no new edit.
        param.takeClientChanged(kWalkColumn);
    });
}

void ParameterWalks::refreshLive() {
    WalkState state;
    refreshLive(state);
}

void ParameterWalks::updateVisibility(WalkState& state) {
    bool decoderOn = false;
    bool backupOn = false;
    bool dropsOn = false;
    bool gpsOn = false;
    const SettingsRecord* settings = context_.settings;
    walk(state, [&](const TreeEntry& entry, Param& param) {
        actions_.perform(entry, param);
        bool enabled = true;
        switch (entry.enable) {
            case EnableRule::Unset: return;
            case EnableRule::Always: enabled = true; break;
            case EnableRule::WhenOn: enabled = isOn(entry.enableRef); break;
            case EnableRule::WhenEnabled: enabled = isEnabled(entry.enableRef); break;
            case EnableRule::Decoder: enabled = decoderOn; break;
            case EnableRule::DecoderBackup: enabled = decoderOn && backupOn; break;
            case EnableRule::Drops: enabled = dropsOn; break;
            case EnableRule::MeasuredLoss:
                enabled = decoderOn && floatValue(tree_ids::kDropOnAbove) > 0.0f &&
                          floatValue(tree_ids::kDropOffBelow) > 0.0f;
                break;
            case EnableRule::Gps: enabled = gpsOn; break;
            case EnableRule::GpsWhenOn: enabled = gpsOn && isOn(entry.enableRef); break;
            case EnableRule::GpsWhenOff: enabled = gpsOn && !isOn(entry.enableRef); break;
            case EnableRule::GpsOtherInput: {
                const auto* port = dynamic_cast<const PEnum*>(model_.find(entry.enableRef));
                enabled = gpsOn && port != nullptr && port->selectedValue() == -1;
                break;
            }
            case EnableRule::ProtectSwitch: enabled = decoderOn && settings != nullptr && settings->streamKeyPresent; break;
            case EnableRule::PasswordTyped: enabled = settings != nullptr && !settings->newPassword.empty(); break;
            case EnableRule::HashTyped: enabled = settings != nullptr && !settings->newHashKey.empty(); break;
        }
        param.setEnabled(enabled);
        switch (entry.computes) {
            case RunningValue::DecoderOn: decoderOn = isOn(entry.id); break;
            case RunningValue::BackupOn:
                backupOn = static_cast<PString&>(param).text()[0] != '\0' && isOn(tree_ids::kBackupEnabled);
                break;
            case RunningValue::DropsOn: dropsOn = isOn(entry.id) && decoderOn && backupOn; break;
            case RunningValue::GpsOn: gpsOn = isOn(entry.id); break;
            case RunningValue::None: break;
        }
    });
}

void ParameterWalks::refreshVisibility() {
    WalkState state;
    for (int pass = 0; pass < 3; ++pass) updateVisibility(state);
}

void ParameterWalks::applyToRunning(const std::function<void()>& applySettings) {
    copyToSettings();
    if (applySettings) applySettings();
}
