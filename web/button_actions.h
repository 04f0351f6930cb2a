#pragma once
// The actions of the web interface's push buttons: the two stream-key
// buttons. A key derived from the typed password, or a typed key that is
// valid, becomes the pending stream key, is shown as the active key, and the
// typed field is cleared; without a new key the field keeps what was typed.
// Other buttons have no action.

class Param;
class ParameterModel;
class QuendrixInstanceConfig;

namespace web {

// Does nothing for a disabled button or without an instance.
void runButtonAction(Param& button, ParameterModel& model, QuendrixInstanceConfig* instance);

}  // namespace web
