#include "app/decoder_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logged_instance.h"
#include "common/wait.h"
#include "platform/real_fft.h"
#include "player/quendrix_player.h"
#include "runtime/instance_config.h"
#include "runtime/support/log_test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Everything the fake sink pairs do, in order, across threads.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        out.swap(entries_);
        return out;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

class FakeStream final : public AudioCallbackProvider {
public:
    FakeStream(Journal& journal, std::string name, bool soundcard)
        : journal_(journal), name_(std::move(name)), soundcard_(soundcard) {}
    ~FakeStream() override { journal_.add(name_ + " destroyed"); }
    void start() override { journal_.add(name_ + " start"); }
    void stop() override { journal_.add(name_ + " stop"); }
    bool isSoundcardStream() const override { return soundcard_; }
    void setFailureMode(bool exit) override { journal_.add(name_ + (exit ? " exit on failure" : " reinit on failure")); }
    void changeDevice(std::int32_t index) override { journal_.add(name_ + " device " + std::to_string(index)); }

private:
    Journal& journal_;
    std::string name_;
    bool soundcard_;
};

class FakeOutput final : public MPXSoundcardOutput {
public:
    FakeOutput(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    ~FakeOutput() override { journal_.add(name_ + " destroyed"); }
    void start() override { journal_.add(name_ + " start"); }
    void stop() override { journal_.add(name_ + " stop"); }
    std::int64_t audioCallback(const float*, float*, std::uint32_t) override { return 0; }

private:
    Journal& journal_;
    std::string name_;
};

class ControllerTest : public ::testing::Test {
protected:
    ~ControllerTest() override { controller_.reset(); }

    static QuendrixInstanceConfig::Options inFolder(const logtest::TempFolder& folder) {
        QuendrixInstanceConfig::Options options;
        options.notificationFolder = [path = folder.path().string()] { return path; };
        return options;
    }

    // A controller whose sound-card switch builds fake pairs, numbered from 1.
    void build(bool soundcardStreams = true) {
        QuendrixStandaloneDecoderController::Options options;
        options.receiver.runArrivalTimer = false;
        options.buildSink = [this, soundcardStreams](QuendrixInstanceConfig*, const std::shared_ptr<PlayoutPlayer>&,
                                                     QuendrixReceiver&, std::int32_t device, bool gps) {
            const std::string n = std::to_string(++pairs_);
            journal_.add("build " + n + " for device " + std::to_string(device) + (gps ? " gps" : ""));
            return CompositeSink{std::make_unique<FakeStream>(journal_, "stream" + n, soundcardStreams),
                                 std::make_unique<FakeOutput>(journal_, "output" + n)};
        };
        controller_ = std::make_unique<QuendrixStandaloneDecoderController>(config_, std::move(options));
    }

    // The log so far; stops the logger.
    std::vector<std::pair<int, std::string>> logged() {
        std::vector<std::pair<int, std::string>> out;
        for (auto& e : instance_.drainLog()) out.emplace_back(e.level, std::move(e.text));
        return out;
    }
    std::size_t countLogged(const std::string& text) const {
        return static_cast<std::size_t>(qxtest::countLines(instance_.recordedLog(), text));
    }
    // Posts a request and waits until the processing thread has dealt with it.
    void request(bool on, std::size_t journalEntriesExpected) {
        controller_->requestEnabled(on);
        ASSERT_TRUE(qxtest::waitUntil([&] { return journal_.size() >= journalEntriesExpected; }));
    }

    logtest::TempFolder folder_;
    qxtest::LoggedInstance instance_{inFolder(folder_)};
    QuendrixInstanceConfig* const config_ = &instance_.config;
    Journal journal_;
    int pairs_ = 0;
    std::unique_ptr<QuendrixStandaloneDecoderController> controller_;
};

TEST_F(ControllerTest, BuildingLogsTheBannerPreparesTheTablesAndRegistersTheProcessingPart) {
    build();
    EXPECT_EQ(config_->processingControl.load(), static_cast<ProcessingThreadControl*>(controller_.get()));
    EXPECT_TRUE(platform::RealFft::isPrepared(1));
    EXPECT_TRUE(platform::RealFft::isPrepared(16));
    EXPECT_GT(platform::RealFft::workSize(), 0u);
    // The program plays what it decodes: its player regenerates the composite.
    ASSERT_NE(dynamic_cast<QuendrixPlayer*>(controller_->player().get()), nullptr);
    EXPECT_FALSE(controller_->hasSinkMode());
    controller_.reset();
    EXPECT_EQ(config_->processingControl.load(), nullptr);
    EXPECT_FALSE(platform::RealFft::isPrepared(16));
    const auto lines = logged();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().first, QuendrixLogger::kInfo);
    EXPECT_THAT(lines.front().second, ::testing::MatchesRegex("Starting Quendrix 4\\.0\\.1 / build [0-9a-f]{8}"));
}

TEST_F(ControllerTest, ASecondControllerSharesTheTablesAndTheLastOneReleasesThem) {
    build();
    QuendrixStandaloneDecoderController::Options options;
    options.receiver.runArrivalTimer = false;
    auto second = std::make_unique<QuendrixStandaloneDecoderController>(config_, std::move(options));
    controller_.reset();
    EXPECT_TRUE(platform::RealFft::isPrepared(12));
    second.reset();
    EXPECT_FALSE(platform::RealFft::isPrepared(12));
}

TEST_F(ControllerTest, WithoutASinkModeEnableAndDisableOnlyComplain) {
    build();
    controller_->enable();
    controller_->disable();
    controller_->setSoundcardFailureMode(true);
    EXPECT_FALSE(controller_->receiver().transport().running());
    // Once more from the destructor.
    controller_.reset();
    EXPECT_THAT(logged(), ::testing::IsSupersetOf({
                              std::pair<int, std::string>{5, "Attempt to enable Quendrix without setting sink mode!"},
                              std::pair<int, std::string>{5, "Attempt to disable Quendrix without setting sink mode!"},
                              std::pair<int, std::string>{
                                  5, "Attempt to change soundcard failure mode without setting sink mode!"},
                          }));
    EXPECT_EQ(countLogged("Attempt to disable Quendrix without setting sink mode!"), 2u);
}

TEST_F(ControllerTest, TheProcessingThreadActsOnlyOnChangesOfTheRequest) {
    build();
    controller_->setSoundcard(0);
    EXPECT_THAT(journal_.take(), ElementsAre("build 1 for device 0"));
    controller_->startProcessingThread();
    EXPECT_TRUE(controller_->processingThreadRunning());

    request(true, 2);
    EXPECT_THAT(journal_.take(), ElementsAre("stream1 start", "output1 start"));
    EXPECT_TRUE(qxtest::waitUntil([&] { return controller_->receiver().transport().running(); }));

    // The same value again: no call. A later change proves the thread has
    // looked at the repeats before it.
    controller_->requestEnabled(true);
    controller_->requestEnabled(true);
    request(false, 2);
    EXPECT_THAT(journal_.take(), ElementsAre("stream1 stop", "output1 stop"));
    EXPECT_TRUE(qxtest::waitUntil([&] { return !controller_->receiver().transport().running(); }));

    controller_->requestEnabled(false);
    request(true, 2);
    EXPECT_THAT(journal_.take(), ElementsAre("stream1 start", "output1 start"));

    // Teardown: the chain stops in order, the stream goes before its output.
    controller_.reset();
    EXPECT_THAT(journal_.take(),
                ElementsAre("stream1 stop", "output1 stop", "stream1 destroyed", "output1 destroyed"));
    EXPECT_EQ(countLogged("Attempt to disable Quendrix without setting sink mode!"), 0u);
}

TEST_F(ControllerTest, TheSoundcardSwitchMovesTheStreamOrRebuildsThePairWhenTheGpsModeChanges) {
    build();
    controller_->setSoundcard(2);
    EXPECT_THAT(journal_.take(), ElementsAre("build 1 for device 2"));

    controller_->setSoundcard(4);
    EXPECT_THAT(journal_.take(), ElementsAre("stream1 device 4"));

    // GPS on while the decoder is off: the new pair is built, not started.
    config_->settings.gpsMode.store(true);
    controller_->setSoundcard(4);
    EXPECT_THAT(journal_.take(), ElementsAre("stream1 stop", "stream1 destroyed", "output1 stop", "output1 destroyed",
                                             "build 2 for device 4 gps"));
    EXPECT_TRUE(controller_->builtForGps());

    // With decoding running the new pair starts at once, stream first.
    controller_->startProcessingThread();
    request(true, 2);
    EXPECT_THAT(journal_.take(), ElementsAre("stream2 start", "output2 start"));
    config_->settings.gpsMode.store(false);
    controller_->setSoundcard(4);
    EXPECT_THAT(journal_.take(), ElementsAre("stream2 stop", "stream2 destroyed", "output2 stop", "output2 destroyed",
                                             "build 3 for device 4", "stream3 start", "output3 start"));
    EXPECT_FALSE(controller_->builtForGps());

    controller_->setSoundcardFailureMode(true);
    EXPECT_THAT(journal_.take(), ElementsAre("stream3 exit on failure"));
    const auto lines = logged();
    EXPECT_THAT(lines, ::testing::Contains(std::pair<int, std::string>{2, "Changing soundcard to index 4"}));
}

TEST_F(ControllerTest, APairRebuiltBetweenAnEnableRequestAndTheWakeUpStartsOnce) {
    build();
    controller_->setSoundcard(2);
    // Decoding is requested, and before the processing thread looks the GPS
    // mode changes and the pair is rebuilt.
    controller_->requestEnabled(true);
    config_->settings.gpsMode.store(true);
    controller_->setSoundcard(2);
    controller_->startProcessingThread();
    ASSERT_TRUE(qxtest::waitUntil([&] { return controller_->receiver().transport().running(); }));
    EXPECT_THAT(journal_.take(), ElementsAre("build 1 for device 2", "stream1 stop", "stream1 destroyed", "output1 stop",
                                             "output1 destroyed", "build 2 for device 2 gps", "stream2 start",
                                             "output2 start"));
}

TEST_F(ControllerTest, AStreamThatIsNoSoundcardRefusesDeviceAndFailureModeChanges) {
    build(false);
    controller_->setSoundcard(0);
    journal_.take();
    controller_->setSoundcard(1);
    controller_->setSoundcardFailureMode(false);
    EXPECT_THAT(journal_.take(), IsEmpty());
    const auto lines = logged();
    EXPECT_THAT(lines, ::testing::IsSupersetOf({
                           std::pair<int, std::string>{5, "Attempt to change soundcard index when not using a soundcard!"},
                           std::pair<int, std::string>{5, "Attempt to set soundcard mode when not using a soundcard!"},
                       }));
}

TEST_F(ControllerTest, AGiveUpFromTheSoundcardEndsTheProcessingThread) {
    build();
    controller_->startProcessingThread();
    config_->processingControl.load()->stopProcessingThread();
    EXPECT_FALSE(controller_->processingThreadRunning());
    // Requests find nobody; the destructor still joins and tears down.
    controller_->setSoundcard(0);
    controller_->requestEnabled(true);
    controller_.reset();
    EXPECT_THAT(journal_.take(), ElementsAre("build 1 for device 0", "stream1 stop", "output1 stop",
                                             "stream1 destroyed", "output1 destroyed"));
}

}  // namespace
