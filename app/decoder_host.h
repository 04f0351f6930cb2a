#pragma once
// DecoderHost: how the application parameters object runs the decoder. It
// sets up logging before anything else can log, owns the decoder controller,
// owns the two display histories of the web interface's waveforms (with the
// sample hooks through which the output path fills them), and applies edited
// settings to the running parts.
//
// Construction: logging (calls before this are dropped), the applier's start
// values, the controller (start banner, FFT tables, player, receiver), its
// processing thread, the histories and hooks. Destruction: the controller
// first (it takes the whole decoding chain down and joins its thread), then
// the logger is shut down (what was queued is written), then the histories.

#include <cstdint>
#include <memory>
#include <string>

#include "app/decoder_controller.h"
#include "app/settings_applier.h"

class DisplayHistory;
class QuendrixInstanceConfig;
struct AppPaths;
struct SettingsRecord;

class DecoderHost final : private ApplierActions {
public:
    DecoderHost(SettingsRecord* settings, const AppPaths& paths, QuendrixInstanceConfig* config,
                QuendrixStandaloneDecoderController::Options controllerOptions = {});
    ~DecoderHost() override;
    DecoderHost(const DecoderHost&) = delete;
    DecoderHost& operator=(const DecoderHost&) = delete;

    // Brings every changed setting of the record to the running parts. The
    // caller holds the model's settings lock (ParameterModel::lockSettings),
    // as it does for the walk that filled the record: one lock keeps two
    // appliers, a save and a parameter change apart.
    void applySettings();
    // Makes `key` the pending stream key, then applies the settings; called
    // from a walk, under the same lock.
    void setStringSetting(const std::string& key);

    QuendrixStandaloneDecoderController& controller() const { return *controller_; }
    const AppliedSettings& applied() const { return applier_.applied(); }
    DisplayHistory* playerHistory() const { return playerHistory_.get(); }
    DisplayHistory* outputHistory() const { return outputHistory_.get(); }

private:
    // Attaches the log sinks when built and shuts the logger down when it
    // goes. Declared last: it is built before the constructor's body creates
    // the controller, and goes right after the destructor's body released it.
    class Logging {
    public:
        Logging(QuendrixInstanceConfig* config, const std::string& logFolder);
        ~Logging();
        Logging(const Logging&) = delete;
        Logging& operator=(const Logging&) = delete;

    private:
        QuendrixInstanceConfig* config_;
    };

    void setSoundcard(std::int32_t device) override;
    void setListeningPort(std::int32_t port) override;
    void stopListening() override;
    bool waitingForPort() override;
    void setMulticast(const std::string& group, const std::string& interfaceAddress) override;
    void requestDecoding(bool on) override;

    QuendrixInstanceConfig* config_;
    std::shared_ptr<DisplayHistory> playerHistory_;
    std::shared_ptr<DisplayHistory> outputHistory_;
    SettingsApplier applier_;
    std::shared_ptr<QuendrixStandaloneDecoderController> controller_;
    SettingsRecord* settings_;
    Logging logging_;
};
