#include "app/quendrix_parameters.h"

#include <clocale>

#include "app/decoder_host.h"
#include "app/plug_points.h"
#include "runtime/quendrix_status.h"

namespace {
// Every number the program formats or parses, in any thread, uses a point as
// its decimal separator, whatever the user's regional settings: the locale is
// fixed before anything runs.
const bool cLocaleSet = std::setlocale(LC_ALL, "C") != nullptr;
}  // namespace

QuendrixParameters::QuendrixParameters(Options options) {
    (void)cLocaleSet;
    paths_ = std::make_unique<AppPaths>();
    if (options.environment) {
        paths_->init(*options.environment);
    } else {
        paths_->init();
    }
    // The web defaults are CommonBase's own: enabled, port 8080, white list "/0".

    // The notification files sit beside the settings file when a redirect moved it.
    if (!options.instance.notificationFolder) {
        options.instance.notificationFolder = [folder = paths_->userFolder] { return folder; };
    }
    config_ = std::make_shared<QuendrixInstanceConfig>(std::move(options.instance));
    status_ = std::make_shared<StandaloneQuendrixStatus>(config_->statusTargets());
    config_->setStatus(status_);

    startSoundcardLibrary(config_.get());

    settings_ = platform::alignedNew<SettingsRecord>();
    decoderHost_ = std::make_unique<DecoderHost>(settings_.get(), *paths_, config_.get(), std::move(options.controller));
    networkInterfaces_ = options.adapters
                             ? std::make_unique<NetworkInterfaceList>(&config_->logger, std::move(options.adapters))
                             : std::make_unique<NetworkInterfaceList>(&config_->logger);

    treeContext_.settings = settings_.get();
    treeContext_.web = this;
    treeContext_.networks = networkInterfaces_.get();
    treeContext_.attachInstance(*config_);
    treeContext_.firstHistory = decoderHost_->playerHistory();
    treeContext_.secondHistory = decoderHost_->outputHistory();
    treeContext_.setStringSetting = [this](const std::string& key) { decoderHost_->setStringSetting(key); };
}

QuendrixParameters::~QuendrixParameters() {
    stopDecoder();
    settings_.reset();
    networkInterfaces_.reset();
    // Its notifier stops here, and the display hooks go.
    config_.reset();
    status_.reset();
    paths_.reset();
}

void QuendrixParameters::stopDecoder() {
    if (!decoderHost_) return;
    // The decoding chain stops and the logger writes what was queued.
    decoderHost_.reset();
    // Every stream is gone with the controller; the library's thread ends
    // while the configuration it reports through still exists.
    stopSoundcardLibrary();
}

std::int32_t QuendrixParameters::networkInterfaceCount() { return networkInterfaces_->count(); }

ListEntry QuendrixParameters::networkInterface(std::int32_t index) { return networkInterfaces_->get(index); }
