#pragma once
// QuendrixParameters: the root of the running system. Its constructor builds
// every running part in a fixed order: the application paths, the web
// interface's defaults, the instance configuration (logger, notifier), the
// status object, the sound-card library's wrapper thread, the settings record,
// the decoder host (logging, decoder controller) and the network-interface
// list. The main thread, the tray, the dialog and the web interface reach
// those parts through it. Its destructor takes them down: the decoder host
// first (controller, then the logger), the instance configuration late.
//
// The web interface's own settings (enabled, port, white list) are the
// `CommonBase` part; the parameter walk copies them back there.
//
// Objects of this class are allocated 64-byte aligned and zero-filled
// (platform::alignedNew); the process creates one `ModelCommon`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/decoder_controller.h"
#include "runtime/instance_config.h"
#include "params/app_paths.h"
#include "params/network_interfaces.h"
#include "params/parameter_tree.h"
#include "params/settings_record.h"
#include "platform/aligned.h"

class DecoderHost;
class QuendrixStatus;

class QuendrixParameters : public CommonBase {
public:
    struct Options {
        // Where the paths come from; the system's environment when unset.
        std::optional<AppPaths::Environment> environment;
        QuendrixInstanceConfig::Options instance;
        QuendrixStandaloneDecoderController::Options controller;
        // The network adapters; the system's when empty.
        NetworkInterfaceList::Enumerator adapters;
    };

    QuendrixParameters() : QuendrixParameters(Options{}) {}
    explicit QuendrixParameters(Options options);
    virtual ~QuendrixParameters();
    QuendrixParameters(const QuendrixParameters&) = delete;
    QuendrixParameters& operator=(const QuendrixParameters&) = delete;

    // Takes the decoding chain down (decoder host, then the sound-card
    // library's thread) ahead of the rest, which the destructor releases; the
    // decoder host is gone afterwards. The destructor does it when nobody did.
    void stopDecoder();

    // The network adapters, enumerated on the first count.
    virtual std::int32_t networkInterfaceCount();
    // A copy of entry `index` (the placeholder entry outside the list).
    virtual ListEntry networkInterface(std::int32_t index);

    const AppPaths& paths() const { return *paths_; }
    SettingsRecord& settings() const { return *settings_; }
    DecoderHost& decoderHost() const { return *decoderHost_; }
    QuendrixInstanceConfig& config() const { return *config_; }
    const std::shared_ptr<QuendrixStatus>& status() const { return status_; }
    NetworkInterfaceList& networkInterfaces() const { return *networkInterfaces_; }
    // What the parameter tree and its walks reach: the settings record, the web
    // settings, the adapters, the instance's live values, the display
    // histories and the stream-key hand-over to the decoder host.
    TreeContext& treeContext() { return treeContext_; }

    // Set by the main thread once the settings file was loaded; the web
    // server's autosave writes the file only after that.
    std::atomic<bool> settingsLoaded{false};

private:
    // Members in construction order; the destructor takes them down in its own order.
    std::unique_ptr<AppPaths> paths_;
    std::shared_ptr<QuendrixInstanceConfig> config_;
    std::shared_ptr<QuendrixStatus> status_;
    platform::AlignedPtr<SettingsRecord> settings_;
    std::unique_ptr<DecoderHost> decoderHost_;
    std::unique_ptr<NetworkInterfaceList> networkInterfaces_;
    TreeContext treeContext_;
};

// The class the process creates.
class ModelCommon final : public QuendrixParameters {
public:
    using QuendrixParameters::QuendrixParameters;
};
