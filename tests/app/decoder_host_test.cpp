/*
 * Runs a DecoderHost against real UDP sockets and a real log folder. The fixture owns the
 * temporary folder, the instance configuration and the settings record; the host is given pointers
 * to the last two, so a test edits the record in place and calls applySettings(). Effects are read
 * back from the controller, the configuration and a probe that tries to bind the same port. What
 * depends on the receive thread is polled with waitUntil. Log text is read only after the host and
 * then the configuration are gone.
 */
#include "app/decoder_host.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/wait.h"
#include "output/old_samples.h"
#include "output/sample_hook.h"
#include "params/app_paths.h"
#include "params/settings_record.h"
#include "platform/support/free_ports.h"
#include "runtime/instance_config.h"
#include "runtime/support/log_test_support.h"

namespace {

// A UDP port nobody listens on right now.
int freeUdpPort() { return testports::freeUdpPort(); }

// Whether a plain socket can take the port: not while the decoder listens there.
bool portTaken(int port) {
    const int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    // The probe sets no address-reuse option, so the bind fails while another socket holds the
    // port. Any other bind failure also reads as taken.
    const bool taken = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(s);
    return taken;
}

std::string logFileText(const std::filesystem::path& folder) {
    std::string text;
    for (const std::string& name : logtest::filesIn(folder)) text += logtest::readFile(folder / name);
    return text;
}

// Members are destroyed in reverse order, so the folder outlives the configuration that logs into
// it. A host lives in the test body and is gone before the members it points to.
class DecoderHostTest : public ::testing::Test {
protected:
    DecoderHostTest() {
        QuendrixInstanceConfig::Options options;
        options.notificationFolder = [path = folder_.path().string()] { return path; };
        config_ = std::make_unique<QuendrixInstanceConfig>(options);
        // Despite the ending this names a folder: logFileText() lists the files inside it.
        paths_.logFolder = folder_ / "Quendrix_Decoder.log";
    }

    std::unique_ptr<DecoderHost> makeHost() {
        QuendrixStandaloneDecoderController::Options options;
        options.receiver.runArrivalTimer = false;
        return std::make_unique<DecoderHost>(&settings_, paths_, config_.get(), std::move(options));
    }

    logtest::TempFolder folder_;
    std::unique_ptr<QuendrixInstanceConfig> config_;
    AppPaths paths_;
    SettingsRecord settings_;
};

TEST_F(DecoderHostTest, LoggingComesFirstAndTheLoggerGoesWithTheHost) {
    config_->logger.log(QuendrixLogger::kCritical, "before the host");
    auto host = makeHost();
    EXPECT_TRUE(config_->logger.enabled());
    EXPECT_TRUE(host->controller().processingThreadRunning());
    // Both display histories, each filled through the hook in its slot.
    ASSERT_NE(host->playerHistory(), nullptr);
    ASSERT_NE(host->outputHistory(), nullptr);
    EXPECT_EQ(host->playerHistory()->length(), 52'672);
    EXPECT_EQ(host->playerHistory()->sampleRate(), 192'000.0f);
    // Blocks of 100 and 30 samples differ so that swapped hooks would show: column 0 must then be
    // anchored at 100 in one history and at 30 in the other.
    const std::vector<float> block(100, 0.5f);
    config_->playerHook.get()->process(block.data(), 100);
    config_->outputHook.get()->process(block.data(), 30);
    EXPECT_EQ(static_cast<OldSamples*>(host->playerHistory())->anchorColumn(0), 100);
    EXPECT_EQ(static_cast<OldSamples*>(host->outputHistory())->anchorColumn(0), 30);
    EXPECT_TRUE(static_cast<OldSamples*>(host->playerHistory())->waitingEnabled());
    EXPECT_FALSE(static_cast<OldSamples*>(host->outputHistory())->waitingEnabled());
    // The configuration still owns the logger, but destroying the host stops it, so the next
    // message must leave no line in the file.
    host.reset();
    EXPECT_TRUE(config_->logger.stopped());
    config_->logger.log(QuendrixLogger::kCritical, "after the host");

    config_.reset();  // closes the log file
    const std::string text = logFileText(folder_.path() / "Quendrix_Decoder.log");
    EXPECT_THAT(text, ::testing::ContainsRegex("info: Starting Quendrix 4\\.0\\.1 / build [0-9a-f]{8}\n"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("before the host")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("after the host")));
}

TEST_F(DecoderHostTest, AppliedSettingsOpenThePortAndDecodingFollowsTheSwitch) {
    auto host = makeHost();
    QuendrixReceiver& receiver = host->controller().receiver();
    const int port = freeUdpPort();
    settings_.udpPort = port;
    host->applySettings();
    // Checked without waiting, so the socket must be bound when applySettings() returns; the
    // running flag may follow later and is polled.
    EXPECT_TRUE(portTaken(port));
    EXPECT_TRUE(host->controller().hasSinkMode());
    EXPECT_TRUE(qxtest::waitUntil([&] { return receiver.transport().running(); }));

    // Off: the receiver stops and lets its sources go; on again: the port is
    // opened anew.
    settings_.decoderEnabled = false;
    host->applySettings();
    EXPECT_TRUE(qxtest::waitUntil([&] { return !receiver.transport().running(); }));
    EXPECT_TRUE(qxtest::waitUntil([&] { return !portTaken(port); }));
    // The port number has not changed since it was first applied, yet switching on must bind it
    // again.
    settings_.decoderEnabled = true;
    host->applySettings();
    EXPECT_TRUE(portTaken(port));
    EXPECT_TRUE(qxtest::waitUntil([&] { return receiver.transport().running(); }));

    // A new port moves the listener.
    const int second = freeUdpPort();
    settings_.udpPort = second;
    host->applySettings();
    EXPECT_TRUE(portTaken(second));
    // The receive thread's wait holds the closed socket until it wakes.
    EXPECT_TRUE(qxtest::waitUntil([&] { return !portTaken(port); }));

    host.reset();
    EXPECT_TRUE(qxtest::waitUntil([&] { return !portTaken(second); }));
    config_.reset();  // closes the log file
    const std::string text = logFileText(folder_.path() / "Quendrix_Decoder.log");
    // The closing newline makes the whole number match: without it port 4000 would also be found
    // in 40001.
    EXPECT_THAT(text, ::testing::HasSubstr("info: Now listening on port " + std::to_string(port) + "\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("info: Now listening on port " + std::to_string(second) + "\n"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("without setting sink mode")));
}

TEST_F(DecoderHostTest, ANewStreamKeyBecomesThePendingKeyAndIsAppliedAtOnce) {
    auto host = makeHost();
    settings_.udpPort = freeUdpPort();
    settings_.streamProtected = true;
    host->applySettings();
    // Protection is asked for in the record, but with no key yet the run-time flag stays off.
    EXPECT_FALSE(config_->settings.streamProtected.load());
    // No applySettings() follows here, so the flags below show that handing over the key applies
    // the settings itself.
    host->setStringSetting("000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(config_->settings.pendingStreamKey(), "000102030405060708090a0b0c0d0e0f");
    EXPECT_TRUE(settings_.streamKeyPresent);
    EXPECT_TRUE(config_->settings.streamProtected.load());
}

}  // namespace
