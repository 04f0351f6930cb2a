/*
 * Keeps the parameters in one ordered list, with an array beside it that turns an id into a list
 * position. The choice lists come first, then the parameters are appended, and finishBuild freezes
 * the set and hands the model to its owner. Groups have no child pointers: their extent and their
 * children are worked out from list order and header depth. A timed mutex guards the settings, and
 * two atomic flags let a settings load and a live refresh exclude each other.
 */
#include "params/parameter_model.h"

#include <stdexcept>
#include <thread>

#include "params/message_list.h"
#include "params/param_display.h"
#include "params/param_values.h"
#include "runtime/log_limiter.h"
#include "platform/clock.h"

namespace {

EnumOption choice(std::int32_t value, const std::string& key, const std::string& label) {
    EnumOption option;
    option.value = value;
    option.key = key;
    option.label = label;
    return option;
}

EnumOption noSoundcard() {
    EnumOption option = choice(ParameterModel::kNoSoundcard, ParameterModel::kNoSoundcardText,
                               ParameterModel::kNoSoundcardText);
    option.placeholder = true;
    return option;
}

}  // namespace

ParameterModel::ParameterModel(ParamOwner& owner) : owner_(owner) {
    // Position 0 belongs to the first parameter, so an unused id has to be marked with -1 rather
    // than zero.
    positionById_.fill(-1);
    // Until the network and sound-card lists are built they hold their placeholders.
    networkChoices_.push_back(choice(-1, "Automatic", "Automatic"));
    outputDeviceChoices_.push_back(noSoundcard());
}

ParameterModel::~ParameterModel() {
    // Detaches only if the owner still points here, so a model that was never finished, or was
    // replaced, leaves the owner's pointer alone.
    if (owner_.model() == this) owner_.attachModel(nullptr);
    // Members are destroyed in reverse order of declaration, which would remove the choice lists
    // and text buffers before the parameters that point to them. Releasing the parameters here
    // keeps those targets alive until the last one is gone.
    for (auto& param : params_) param.reset();
}

ParamHeader ParameterModel::header(std::int32_t id, const NameList& names, const ShortCode& shortCode,
                                   const TextRecord& section, const TextRecord& key) {
    ParamHeader header;
    header.owner = &owner_;
    header.texts = &texts_;
    header.id = id;
    header.names = names;
    header.shortCode = shortCode;
    header.section = section;
    header.key = key;
    return header;
}

void ParameterModel::buildNetworkChoices(std::span<const std::string> adapterNames) {
    if (!params_.empty()) throw std::logic_error("network choices are built before the parameter tree");
    networkChoices_.clear();
    networkChoices_.reserve(adapterNames.size() + 1);
    networkChoices_.push_back(choice(-1, "Automatic", "Automatic"));
    // An adapter's value is its place in the given list, so two adapters yield the values -1, 0
    // and 1, with -1 for the automatic entry.
    std::int32_t index = 0;
    for (const std::string& name : adapterNames) networkChoices_.push_back(choice(index++, name, name));
}

void ParameterModel::buildOutputDeviceChoices(std::span<const DeviceEntry> devices,
                                              const std::function<void(std::span<EnumOption>)>& sortByLabel) {
    if (!params_.empty()) throw std::logic_error("sound-card choices are built before the parameter tree");
    outputDeviceChoices_.clear();
    if (devices.empty()) {
        outputDeviceChoices_.push_back(noSoundcard());
        return;
    }
    outputDeviceChoices_.reserve(devices.size());
    for (const DeviceEntry& device : devices) {
        outputDeviceChoices_.push_back(choice(device.deviceIndex, device.matchKey, device.label));
    }
    // The callback gets a span: it can reorder the options but not add or drop any. It is not
    // called for the placeholder list.
    if (sortByLabel) sortByLabel(std::span<EnumOption>(outputDeviceChoices_));
}

void ParameterModel::addParam(std::unique_ptr<Param> param) {
    if (built_) throw std::logic_error("parameters are added only while the tree is built");
    if (!param) throw std::logic_error("a parameter of the tree is missing");
    const std::int32_t id = param->id();
    // Taken before the append, so it equals the index the parameter is about to get.
    const auto position = static_cast<std::int32_t>(params_.size());
    // Such a parameter is still appended and takes part in walks by position; only the lookup by
    // id misses it.
    if (id >= kIdLimit) {
        QuendrixLogger::Logger* logger = owner_.logger();
        if (logger != nullptr) logger->error("Parameter id {} is not below {} and cannot be found by id", id, kIdLimit);
    }
    // A link carries the id of another element. Indexing it would make find return the link
    // instead of its target.
    if (id >= 0 && id < kIdLimit && param->typeCode() != kTypeLink) positionById_[static_cast<std::size_t>(id)] = position;
    params_.push_back(std::move(param));
}

void ParameterModel::finishBuild() {
    parameterCount_ = static_cast<std::int32_t>(params_.size());
    built_ = true;
    owner_.attachModel(this);
}

std::int32_t ParameterModel::positionOf(std::int32_t id) const {
    if (id < 0 || id >= kIdLimit) return -1;
    return positionById_[static_cast<std::size_t>(id)];
}

Param* ParameterModel::find(std::int32_t id) const {
    const std::int32_t position = positionOf(id);
    return position < 0 ? nullptr : params_[static_cast<std::size_t>(position)].get();
}

PFloat* ParameterModel::findFloat(std::int32_t id) const { return dynamic_cast<PFloat*>(find(id)); }

PWave* ParameterModel::findMainWave() const { return dynamic_cast<PWave*>(find(kMainWaveId)); }

PKorvanKoekError* ParameterModel::messageList() const {
    return dynamic_cast<PKorvanKoekError*>(find(PKorvanKoekError::kId));
}

bool ParameterModel::subtreeRange(std::int32_t rootId, std::int32_t& first, std::int32_t& end) const {
    if (rootId == kWholeTreeId) {
        first = 0;
        end = parameterCount_;
        return true;
    }
    // A failed call leaves an empty range, so a caller that loops over it regardless visits
    // nothing.
    first = end = 0;
    const auto* header = dynamic_cast<const PSubLevel*>(find(rootId));
    if (header == nullptr || header->typeCode() != kTypeSubLevel) return false;
    const std::int32_t depth = header->depth();
    first = positionOf(rootId) + 1;
    end = parameterCount_;
    for (std::int32_t i = first; i < parameterCount_; ++i) {
        const Param& param = *params_[static_cast<std::size_t>(i)];
        if (param.typeCode() != kTypeSubLevel) continue;
        // A header of equal or smaller depth closes the group. The depth 2 group 11796 ends at
        // 11792, also depth 2, while the depth 1 group 11030 runs on over both.
        if (static_cast<const PSubLevel&>(param).depth() <= depth) {
            end = i;
            break;
        }
    }
    // Before finishBuild the count is still 0, which would put first behind end.
    if (first > end) first = end;
    return true;
}

Param* ParameterModel::findNextLinked(std::int32_t groupId, std::int32_t afterId, std::int32_t& cursor) const {
    const std::int32_t groupAt = positionOf(groupId);
    const std::int32_t afterAt = positionOf(afterId);
    if (groupAt < 0 || afterAt < 0) return nullptr;
    const Param& group = *params_[static_cast<std::size_t>(groupAt)];
    if (group.typeCode() != kTypeSubLevel) return nullptr;
    const std::int32_t depth = static_cast<const PSubLevel&>(group).depth();
    // After a hit through a link the search must resume behind the link, which the cursor
    // remembers; the target's own position may lie elsewhere in the list.
    for (std::size_t i = static_cast<std::size_t>(cursor >= 0 ? cursor : afterAt) + 1; i < params_.size(); ++i) {
        const Param& element = *params_[i];
        const bool link = element.typeCode() == kTypeLink;
        Param* candidate = link ? find(element.id()) : params_[i].get();
        if (candidate == nullptr || candidate->typeCode() != kTypeSubLevel) continue;
        const std::int32_t candidateDepth = static_cast<const PSubLevel&>(*candidate).depth();
        if (candidateDepth <= depth) return nullptr;
        if (candidateDepth == depth + 1 && element.isActive()) {
            cursor = link ? static_cast<std::int32_t>(i) : -1;
            return candidate;
        }
    }
    return nullptr;
}

ParameterModel::SettingsLock ParameterModel::lockSettings(std::chrono::milliseconds timeout) {
    SettingsLock lock(modelMutex_, std::defer_lock);
    if (!lock.try_lock_for(timeout)) reportBusy(timeout);
    return lock;
}

void ParameterModel::reportBusy(std::chrono::milliseconds timeout) {
    QuendrixLogger::Logger* logger = owner_.logger();
    if (logger == nullptr) return;
    // Every waiting request would say it again (many of them come from browsers): once a second at most.
    const std::int64_t now = platform::systemSteadyClock().nanoseconds();
    std::int64_t last = lastBusyReportNs_.load();
    // The start value is half the smallest 64-bit number, so the subtraction cannot overflow and
    // the first report passes. Of several threads that read the same time, the exchange lets one
    // log and the others are counted.
    if (now - last < LogLimiter::kIntervalNs || !lastBusyReportNs_.compare_exchange_strong(last, now)) {
        busyReportsLeftOut_.fetch_add(1);
        return;
    }
    if (const std::uint32_t leftOut = busyReportsLeftOut_.exchange(0); leftOut != 0) {
        logger->error("The settings are busy; gave up waiting after {} ms ({} repeats left out)", timeout.count(),
                      leftOut);
    } else {
        logger->error("The settings are busy; gave up waiting after {} ms", timeout.count());
    }
}

void ParameterModel::beginLoading() {
    // Each side raises its own flag before it reads the other's. Whatever the timing, either this
    // wait sees the refresh or beginRefresh sees the load; testing first and marking later would
    // let both proceed.
    loading_.store(true);
    // A live refresh is one bounded walk; a load never applies the file alongside it.
    for (int waits = 0; refreshing_.load(); ++waits) {
        // Equality makes this a single warning, after at least 100 ms of sleeping; the wait itself
        // has no limit.
        if (waits == 100) {
            QuendrixLogger::Logger* logger = owner_.logger();
            if (logger != nullptr) logger->warning("Settings load is still waiting for the live refresh to end");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool ParameterModel::beginRefresh() {
    // The flag stays up even when false is returned, so a refused refresh without endRefresh would
    // hold the load in its wait.
    refreshing_.store(true);
    return !loading_.load();
}
