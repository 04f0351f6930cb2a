/*
 * Carries out a press of one of the two stream-key buttons: the texts of the fields change only
 * after a new key exists, so a failed attempt leaves them as they were.
 */
#include "web/button_actions.h"

#include <string>

#include "net/stream_key.h"
#include "params/param_values.h"
#include "params/parameter_model.h"
#include "params/parameter_tree.h"
#include "runtime/instance_config.h"

namespace web {

namespace {

// The type code is compared before the downcast, so an id that is absent or belongs to another
// kind of parameter gives null.
PString* textParam(ParameterModel& model, std::int32_t id) {
    Param* param = model.find(id);
    return param != nullptr && param->typeCode() == kTypeString ? static_cast<PString*>(param) : nullptr;
}

}  // namespace

void runButtonAction(Param& button, ParameterModel& model, QuendrixInstanceConfig* instance) {
    if (!button.isEnabled() || instance == nullptr) return;
    PString* active = textParam(model, tree_ids::kStreamHashKey);
    if (button.id() == tree_ids::kPasswordButton) {
        PString* password = textParam(model, tree_ids::kNewPassword);
        if (password == nullptr) return;
        const std::string key = deriveStreamKey(password->text(), instance);
        // No key made (reported already): the password stays to be tried again.
        if (key.empty()) return;
        if (active != nullptr) active->setText(key.c_str());
        password->setText("");
    } else if (button.id() == tree_ids::kHashButton) {
        PString* typed = textParam(model, tree_ids::kNewHashKey);
        if (typed == nullptr) return;
        if (activateTypedKey(typed->text(), instance)) {
            // Copied before the typed field is cleared, because afterwards the field no longer
            // holds the key.
            if (active != nullptr) active->setText(typed->text());
            typed->setText("");
        }
    }
}

}  // namespace web
