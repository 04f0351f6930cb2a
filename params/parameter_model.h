#pragma once
// ParameterModel: the one registry of every parameter. It owns the parameters
// in web-interface order (the order they are added), finds one by its numeric
// id in constant time, owns the per-column text buffers, holds the choice lists
// of the sound-card and network-interface enumerations, and carries the
// settings lock (see lockSettings) with the two flags that keep a settings load apart from the web
// interface's live refresh.
//
// The tree is added once, before any other thread runs; after finishBuild the
// set of parameters and the lists never change, so find and the lists are read
// without a lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "params/client_text_buffers.h"
#include "params/param.h"
#include "params/param_enum.h"
#include "params/param_owner.h"
#include "params/timed_mutex.h"

class PFloat;
class PWave;
class PKorvanKoekError;

class ParameterModel {
public:
    // Ids at or above this are never indexed.
    static constexpr std::int32_t kIdLimit = 13271;
    // The id that stands for the whole tree in a subtree range.
    static constexpr std::int32_t kWholeTreeId = 10387;
    // The display other displays take as their master.
    static constexpr std::int32_t kMainWaveId = 10172;
    static constexpr std::int32_t kWalkStartLevel = -1;
    static constexpr std::chrono::milliseconds kSettingsLockTimeout{10000};
    static constexpr std::size_t kGpsTextLength = 64;

    // One usable sound card, as the sound-card enumeration reports it.
    struct DeviceEntry {
        std::int32_t deviceIndex = -1;
        std::string label;
        std::string matchKey;
    };

    struct GpsReadout {
        bool flag = false;
        char text[kGpsTextLength + 1] = {};
    };
    // The GPS read-out values shared by the tree, the status refresh and the copy walk.
    struct GpsReadouts {
        std::array<GpsReadout, 5> slots{};
        std::array<std::array<char, kGpsTextLength + 1>, 2> texts{};
    };

    explicit ParameterModel(ParamOwner& owner);
    ~ParameterModel();
    ParameterModel(const ParameterModel&) = delete;
    ParameterModel& operator=(const ParameterModel&) = delete;

    ParamOwner& owner() const { return owner_; }
    // The constructor header of a parameter of this model.
    ParamHeader header(std::int32_t id, const NameList& names = {}, const ShortCode& shortCode = {},
                       const TextRecord& section = {}, const TextRecord& key = {});

    // The choice lists; built before the first parameter is added (enumerations
    // keep pointers into them). "Automatic" followed by the adapters' names.
    void buildNetworkChoices(std::span<const std::string> adapterNames);
    // The output sound cards, ordered by `sortByLabel`; a placeholder option
    // {-1, "No sound cards found"} when there is none.
    void buildOutputDeviceChoices(std::span<const DeviceEntry> devices,
                                  const std::function<void(std::span<EnumOption>)>& sortByLabel = {});
    std::span<const EnumOption> networkChoices() const { return networkChoices_; }
    std::span<const EnumOption> outputDeviceChoices() const { return outputDeviceChoices_; }
    // The value of the output list's placeholder entry, which stands alone
    // when there is no sound card at all.
    static constexpr std::int32_t kNoSoundcard = -1;
    static constexpr const char* kNoSoundcardText = "No sound cards found";
    bool hasNoSoundcards() const {
        return outputDeviceChoices_.size() == 1 && outputDeviceChoices_[0].value == kNoSoundcard;
    }

    // Appends a parameter and indexes its id (not -1, not a link, below 13,271;
    // a later parameter with the same id takes the index over). Only while the
    // tree is built: afterwards it throws std::logic_error.
    template <typename T>
    T& add(std::unique_ptr<T> param) {
        static_assert(std::is_base_of_v<Param, T>, "the model holds parameters only");
        T& added = *param;
        addParam(std::unique_ptr<Param>(std::move(param)));
        return added;
    }
    // Ends the build: fixes the parameter count and attaches the model to its
    // owner, so that changes are reported from now on.
    void finishBuild();
    bool built() const { return built_; }

    // Null for an id below 0 or at or above 13,271, or one no parameter has.
    Param* find(std::int32_t id) const;
    PFloat* findFloat(std::int32_t id) const;
    PWave* findMainWave() const;
    PKorvanKoekError* messageList() const;

    std::int32_t parameterCount() const { return parameterCount_; }
    std::size_t size() const { return params_.size(); }
    Param& at(std::size_t position) const { return *params_[position]; }

    // The positions below a group header (or of the whole tree for 10387): first
    // up to, not including, end. False for any other id.
    bool subtreeRange(std::int32_t rootId, std::int32_t& first, std::int32_t& end) const;
    // The next active direct child group of the group `groupId`: the first
    // group one level deeper after the element `afterId` (after the position
    // `cursor` instead, when that is 0 or more), or null once a group no
    // deeper than `groupId` or the end of the list comes first, and for an id
    // that names no element (or, for `groupId`, no group). A link element
    // stands for the element whose id it carries, and is the one asked whether
    // it is active; `cursor` becomes its position when the group was reached
    // through a link, else -1. The children in tree order: start with the
    // group's own id and a cursor of -1, then pass each group found with the
    // cursor handed back.
    Param* findNextLinked(std::int32_t groupId, std::int32_t afterId, std::int32_t& cursor) const;
    std::int32_t walkStartLevel() const { return kWalkStartLevel; }

    GpsReadouts& gpsReadouts() { return gps_; }

    // THE settings lock. Whoever sets a parameter, runs a walk, applies the
    // settings record to the running parts or loads or saves the settings file
    // holds it for the whole step: the start-up load with its first walk and
    // apply, the shutdown save, the autosave, the dialog, and every web worker
    // (the web server's request mutex is this lock). One lock, because those
    // steps read and write the same parameters, the same settings record and
    // its strings; two locks would let a save serialise a text that a web
    // worker is rewriting. Nothing else is taken while it is held except the
    // short locks of the running parts the applier writes into.
    //
    // The lock may come back without ownership after the time-out; the step
    // must then not run (it logs that the settings were busy).
    using SettingsLock = std::unique_lock<TimedMutex>;
    SettingsLock lockSettings(std::chrono::milliseconds timeout = kSettingsLockTimeout);
    // Marks a settings load and waits until a running live refresh has ended.
    void beginLoading();
    void endLoading() { loading_.store(false); }
    // Marks a live refresh; false while a settings load runs, in which case the
    // refresh is skipped. endRefresh follows either way.
    bool beginRefresh();
    void endRefresh() { refreshing_.store(false); }
    bool loading() const { return loading_.load(); }

private:
    void addParam(std::unique_ptr<Param> param);
    // The position of the element with that id, or -1.
    std::int32_t positionOf(std::int32_t id) const;

    ParamOwner& owner_;
    std::array<std::int32_t, kIdLimit> positionById_;
    std::vector<std::unique_ptr<Param>> params_;
    ClientTextBuffers texts_;
    std::int32_t parameterCount_ = 0;
    bool built_ = false;
    std::vector<EnumOption> outputDeviceChoices_;
    std::vector<EnumOption> networkChoices_;
    GpsReadouts gps_;
    void reportBusy(std::chrono::milliseconds timeout);

    TimedMutex modelMutex_;
    std::atomic<std::int64_t> lastBusyReportNs_{std::numeric_limits<std::int64_t>::min() / 2};
    std::atomic<std::uint32_t> busyReportsLeftOut_{0};
    std::atomic<bool> loading_{false};
    std::atomic<bool> refreshing_{false};
};
