#include "params/param.h"

#include <cstring>

#include "params/param_text.h"
#include "params/parameter_model.h"

void copyBounded(char* target, const char* source, std::size_t limit) {
    std::size_t length = 0;
    if (source != nullptr) {
        while (length < limit && source[length] != '\0') ++length;
        // A text the limit cuts ends before the character it cuts.
        if (length == limit && source[length] != '\0') {
            length = utf8_text::utf8Prefix({source, length + 1}, limit);
        }
        std::memcpy(target, source, length);
    }
    target[length] = '\0';
}

TextRecord makeTextRecord(const char* text) {
    TextRecord record;
    if (text != nullptr) {
        record.count = 1;
        copyBounded(record.primary, text, kRecordTextLength);
    }
    return record;
}

NameList makeNameList(const char* name1, const char* name2, const char* name3) {
    NameList list;
    const char* given[] = {name1, name2, name3};
    for (int i = 0; i < 3; ++i) {
        if (given[i] == nullptr) continue;
        copyBounded(list.names[i], given[i], kRecordTextLength);
        list.count = i + 1;
    }
    return list;
}

ShortCode makeShortCode(const char* code) {
    ShortCode shortCode;
    copyBounded(shortCode.text, code, kShortCodeLength);
    return shortCode;
}

Param::Param(const ParamHeader& header, std::int32_t typeCode)
    : owner_(header.owner), id_(header.id), typeCode_(typeCode), texts_(header.texts) {
    setNames(header.names);
    shortCode_ = makeShortCode(header.shortCode.text);
    sectionRecord_ = header.section;
    keyRecord_ = header.key;
    // The records may come from anywhere; make sure every text is terminated.
    sectionRecord_.primary[kRecordTextLength] = sectionRecord_.alternative[kRecordTextLength] = '\0';
    keyRecord_.primary[kRecordTextLength] = keyRecord_.alternative[kRecordTextLength] = '\0';
    copyBounded(sectionText_, sectionRecord_.effective(), kRecordTextLength);
    copyBounded(keyText_, keyRecord_.effective(), kRecordTextLength);
}

void Param::setNames(const NameList& names) {
    names_ = NameList{};
    names_.count = names.count < 0 ? 0 : (names.count > kMaxDisplayNames ? kMaxDisplayNames : names.count);
    for (int i = 0; i < names_.count; ++i) copyBounded(names_.names[i], names.names[i], kRecordTextLength);
}

void Param::applyMode(std::int32_t mode) {
    if (takesModes_) setState(mode);
}

bool Param::take(ChangeBytes& bytes, int column) {
    if (column < 0 || column >= kChangeColumns) return false;
    return bytes[static_cast<std::size_t>(column)].exchange(0, std::memory_order_acq_rel) != 0;
}

void Param::setAll(ChangeBytes& bytes) {
    for (auto& byte : bytes) byte.store(1, std::memory_order_release);
}

bool Param::takeClientChanged(int column) { return take(valueChanged_, column); }

bool Param::valueChangedFor(int column) const {
    if (column < 0 || column >= kChangeColumns) return false;
    return valueChanged_[static_cast<std::size_t>(column)].load(std::memory_order_acquire) != 0;
}

const char* Param::key(int) const { return keyText_; }

const TextRecord& Param::keyRecord(int) const { return keyRecord_; }

const char* Param::valueText(int) { return nullptr; }

void Param::setValueText(int, const char*) {}

float Param::valueAsFloat(int) const { return -1.0f; }

bool Param::setValueFromFloat(int, float) { return false; }

const char* Param::displayText() { return ""; }

const char* Param::name(int n) const {
    if (n < 0 || n >= names_.count) return nullptr;
    return names_.names[n];
}

std::string_view Param::label() const { return param_text::labelPart(name(0)); }

char* Param::labelArea(int column) const { return texts_ != nullptr ? texts_->labelArea(column) : nullptr; }

char* Param::numberArea(int column) const { return texts_ != nullptr ? texts_->numberArea(column) : nullptr; }

char* Param::labelTarget(int column, int nameIndex) const {
    if (name(nameIndex) == nullptr) return nullptr;
    return labelArea(column);
}

const char* Param::labelText(int column, int nameIndex) {
    char* out = labelTarget(column, nameIndex);
    if (out == nullptr) return nullptr;
    copyBounded(out, name(nameIndex), ClientTextBuffers::kMaxTextLength);
    return out;
}

void Param::reportToOwner() {
    // Read-outs, status messages and layout change all the time; only what the
    // settings file holds makes the settings differ from the file.
    if (!isSaved() || !persistent()) return;
    if (owner_ == nullptr || !owner_->modelReady() || id_ == -1) return;
    const ParameterModel* model = owner_->model();
    if (model != nullptr && model->find(id_) != nullptr) owner_->markSettingsChanged();
}

void Param::markChanged() {
    setAll(valueChanged_);
    reportToOwner();
    setState(kStateChanged);
}

void Param::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    markChanged();
    setAll(enabledChanged_);
}

void Param::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    setAll(enabledChanged_);
}

void Param::setEditable(bool editable) {
    if (editable == editable_) return;
    editable_ = editable;
    setAll(editableChanged_);
}

Param& Param::hide() {
    visible_ = false;
    return *this;
}
