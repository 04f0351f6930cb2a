#include "app/decoder_host.h"

#include "runtime/instance_config.h"
#include "app/plug_points.h"
#include "params/app_paths.h"
#include "params/settings_record.h"
#include "platform/aligned.h"
#include "runtime/logging_setup.h"

DecoderHost::Logging::Logging(QuendrixInstanceConfig* config, const std::string& logFolder) : config_(config) {
    QuendrixLogger::setupLogging(config_->logger, logFolder, config_->constants.logFolderLimitMiB);
}

DecoderHost::Logging::~Logging() { config_->logger.shutdown(); }

DecoderHost::DecoderHost(SettingsRecord* settings, const AppPaths& paths, QuendrixInstanceConfig* config,
                         QuendrixStandaloneDecoderController::Options controllerOptions)
    : config_(config), applier_(config->settings, *this, &config->logger), settings_(settings), logging_(config, paths.logFolder) {
    controller_ = platform::alignedShared<QuendrixStandaloneDecoderController>(config_, std::move(controllerOptions));
    controller_->startProcessingThread();

    DisplayHistories histories = createDisplayHistories(config_);
    playerHistory_ = std::move(histories.player);
    outputHistory_ = std::move(histories.output);
    config_->playerHook.set(std::move(histories.playerHook));
    config_->outputHook.set(std::move(histories.outputHook));
}

DecoderHost::~DecoderHost() {
    // The only owner: the whole decoding chain goes here, before the logger.
    controller_.reset();
}

void DecoderHost::applySettings() { applier_.apply(*settings_); }

void DecoderHost::setStringSetting(const std::string& key) {
    config_->settings.setText(RuntimeSettings::kPendingStreamKey, key);
    applySettings();
}

void DecoderHost::setSoundcard(std::int32_t device) { controller_->setSoundcard(device); }

void DecoderHost::setListeningPort(std::int32_t port) {
    QuendrixReceiver& receiver = controller_->receiver();
    receiver.transport().setSourcePort(receiver.transport().firstDestinationId(), port);
}

void DecoderHost::stopListening() {
    QuendrixReceiver& receiver = controller_->receiver();
    receiver.transport().closeSource(receiver.transport().firstDestinationId());
}

bool DecoderHost::waitingForPort() { return controller_->receiver().transport().waitingForPort(); }

void DecoderHost::setMulticast(const std::string& group, const std::string& interfaceAddress) {
    QuendrixReceiver& receiver = controller_->receiver();
    receiver.transport().setSourceMulticast(receiver.transport().firstDestinationId(), group, interfaceAddress);
}

void DecoderHost::requestDecoding(bool on) { controller_->requestEnabled(on); }
