/*
 * Builds the whole parameter object in a temporary home folder and checks that its parts are the
 * ones its configuration and tree context point to. The wiring checks compare addresses, not
 * values, so a copy in place of the shared object would fail. Adapter lists are supplied by the
 * test, which keeps the machine's own interfaces out of the results. In the first test the object
 * is destroyed before its log is read; the second writes a settings file first, since the paths
 * are settled during construction.
 */
#include "app/quendrix_parameters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/decoder_host.h"
#include "common/wait.h"
#include "runtime/support/log_test_support.h"

namespace {

// Callers declare the temporary folder before the result, so the object is destroyed first, while
// its folder still exists.
std::unique_ptr<ModelCommon> makeParams(const logtest::TempFolder& home) {
    QuendrixParameters::Options options;
    options.environment = AppPaths::Environment{home.path().string(), home / "common", "", {}};
    options.instance.notificationFolder = [path = home.path().string()] { return path; };
    options.controller.receiver.runArrivalTimer = false;
    options.adapters = [](std::vector<ListEntry>& out) {
        out = {{"lo", "127.0.0.1", "::1", 1}, {"eth0", "192.168.1.10", "", 2}};
        return 0;
    };
    return std::make_unique<ModelCommon>(std::move(options));
}

TEST(QuendrixParameters, BuildsEveryRunningPartAndWiresThemTogether) {
    logtest::TempFolder home;
    auto params = makeParams(home);

    EXPECT_TRUE(params->webEnabled);
    EXPECT_EQ(params->webPort, 8080);
    EXPECT_EQ(params->webWhiteList, "/0");
    EXPECT_EQ(params->paths().settingsPath, home / "Quendrix_Decoder.ini");
    EXPECT_EQ(params->paths().logFolder, home / "Quendrix_Decoder.log");
    EXPECT_FALSE(params->settingsLoaded.load());
    EXPECT_EQ(params->settings(), SettingsRecord{});

    QuendrixInstanceConfig& config = params->config();
    EXPECT_EQ(config.status(), params->status());
    EXPECT_TRUE(config.logger.enabled());
    // The controller is converted to the interface type before the comparison, because converting
    // to a base class may change the address.
    EXPECT_EQ(config.processingControl.load(),
              static_cast<ProcessingThreadControl*>(&params->decoderHost().controller()));
    EXPECT_TRUE(params->decoderHost().controller().processingThreadRunning());

    EXPECT_EQ(params->networkInterfaceCount(), 2);
    EXPECT_EQ(params->networkInterface(1), (ListEntry{"eth0", "192.168.1.10", "", 2}));
    // With two adapters the valid indexes are 0 and 1; the first one past them gives a placeholder
    // entry.
    const ListEntry outside = params->networkInterface(2);
    EXPECT_EQ(outside.name, "Invalid index");
    EXPECT_EQ(outside.ipv4, "0.0.0.0");
    EXPECT_EQ(outside.ipv6, "::0");

    TreeContext& context = params->treeContext();
    EXPECT_EQ(context.settings, &params->settings());
    EXPECT_EQ(context.web, static_cast<CommonBase*>(params.get()));
    EXPECT_EQ(context.networks, &params->networkInterfaces());
    EXPECT_EQ(context.packetHistory, &config.packetHistory);
    EXPECT_EQ(context.measuredLoss, &config.backupDropoutShare);

    // The stream-key hand-over of the walks reaches the decoder host (which
    // applies the settings; a port it will not open keeps this test off the network).
    ASSERT_TRUE(context.setStringSetting);
    params->settings().udpPort = 0;
    context.setStringSetting("000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(config.settings.pendingStreamKey(), "000102030405060708090a0b0c0d0e0f");
    EXPECT_TRUE(params->settings().streamKeyPresent);

    params.reset();
    // The log file holds the controller's banner: logging came first.
    const auto names = logtest::filesIn(home.path() / "Quendrix_Decoder.log");
    // An assertion that ends the test, because names[0] is read next.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(logtest::readFile(home.path() / "Quendrix_Decoder.log" / names[0]),
                ::testing::HasSubstr("info: Starting Quendrix 4.0.1 / build "));
}

TEST(QuendrixParameters, NotificationFilesFollowARedirectedSettingsFile) {
    logtest::TempFolder home;
    const std::string elsewhere = home / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directories(home / "common");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // parameters read it. The carriage return must not end up in the path checked below.
    std::ofstream(home / "common/Quendrix_Decoder.ini") << "UserPath=" << elsewhere << "/Station.ini\r\n";

    // Unlike makeParams(), this leaves the notification folder unset, so it has to follow the
    // redirected settings path.
    QuendrixParameters::Options options;
    options.environment = AppPaths::Environment{home.path().string(), home / "common", "", {}};
    options.controller.receiver.runArrivalTimer = false;
    options.adapters = [](std::vector<ListEntry>& out) {
        out.clear();
        return 0;
    };
    auto params = std::make_unique<ModelCommon>(std::move(options));
    EXPECT_EQ(params->paths().settingsPath, elsewhere + "/Station.ini");

    params->config().settings.notifyOnDrop.store(true);
    ASSERT_TRUE(params->config().postStreamNotification(FileEventNotifier::kStreamLost));
    // The event may be handled after the post has returned, so the handled count is polled before
    // looking for the file.
    EXPECT_TRUE(qxtest::waitUntil([&] { return params->config().notifier.handledCount() == 1; }));
    EXPECT_TRUE(std::filesystem::exists(elsewhere + "/quendrix_receiving_no_stream.notify"));
    EXPECT_FALSE(std::filesystem::exists(home / "quendrix_receiving_no_stream.notify"));
}

}  // namespace
