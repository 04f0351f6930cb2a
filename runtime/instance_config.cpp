#include "runtime/instance_config.h"

#include "platform/folders.h"

namespace {
FileEventNotifier::FolderSource notificationFolderOf(QuendrixInstanceConfig::Options& options) {
    if (options.notificationFolder) return std::move(options.notificationFolder);
    return [] { return platform::userProfileFolder(); };
}
}  // namespace

QuendrixInstanceConfig::QuendrixInstanceConfig() : QuendrixInstanceConfig(Options{}) {}

QuendrixInstanceConfig::QuendrixInstanceConfig(Options options)
    : logger(options.singleThreaded ? QuendrixLogger::Delivery::kInPlace : QuendrixLogger::Delivery::kConsumerThread),
      statusMessages(options.messageClock != nullptr ? *options.messageClock : platform::systemClock()),
      notifier(logger, notificationFolderOf(options), !options.singleThreaded) {}

QuendrixInstanceConfig::~QuendrixInstanceConfig() = default;

platform::Thread QuendrixInstanceConfig::startWorkerThread(std::string name, std::function<void()> body,
                                                           std::int32_t priority,
                                                           platform::Scheduling scheduling) const {
    return platform::startThread(std::move(name), std::move(body), priority, affinityMask, scheduling);
}

bool QuendrixInstanceConfig::postStreamNotification(FileEventNotifier::Event event) {
    const std::int32_t index = event == FileEventNotifier::kStreamLost ? noStreamNotifyIndex : streamOkNotifyIndex;
    const std::atomic<bool>* enabled = settings.switchAt(index);
    if (enabled == nullptr || !enabled->load()) return false;
    return notifier.post(event);
}
