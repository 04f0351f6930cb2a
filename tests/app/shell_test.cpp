/*
 * Tests how the shell starts, runs and stops, first through its console handler and message queue
 * alone, then as whole runs in a temporary home folder. A whole run goes from createApplication to
 * runShell on a second thread; the fake startWebServer service marks the end of start-up and
 * copies what the tests want to know into the fixture. The test thread then asks for a stop, waits
 * for runShell's result and checks the settings file and the log. Services and fixture flags are
 * set before the application is created, because the running shell calls and reads them from its
 * own thread.
 */
#include "app/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "app/decoder_host.h"
#include "app/quendrix_parameters.h"
#include "common/log_capture.h"
#include "common/wait.h"
#include "params/message_list.h"
#include "runtime/support/log_test_support.h"

namespace {

using app::ShellState;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConsoleHandler, HandledEventsLogAndRequestAStopOthersAreDeclined) {
    struct Case {
        std::uint32_t event;
        bool handled;
    };
    // Codes 0, 1, 2 and 6 count as stop signals; 3, 4 and 5 must leave the flag, the event, the
    // queue and the log untouched.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{6, true}, Case{3, false},
                         Case{4, false}, Case{5, false}}) {
        // A fresh shell for each case, since a stop flag or wake-up left by one event would
        // falsify the checks for the next.
        ShellState shell;
        auto sink = std::make_shared<qxtest::RecordingSink>();
        {
            // The logger lives only inside this block, so the shell's pointer to it is cleared
            // before it goes. The sink is shared and stays readable afterwards.
            QuendrixLogger::Logger logger;
            logger.addSink(sink);
            logger.enable();
            shell.logger = &logger;
            EXPECT_EQ(app::handleConsoleEvent(shell, c.event), c.handled) << c.event;
            shell.logger = nullptr;
            logger.shutdown();
        }
        EXPECT_EQ(shell.stopRequested.load(), c.handled) << c.event;
        // A wait of 0 ms only asks whether the event is set, so a declined event makes the test
        // fail or pass at once instead of blocking.
        EXPECT_EQ(shell.stopEvent.waitFor(0), c.handled) << c.event;
        // The process thread's loop gets a wake-up.
        EXPECT_EQ(shell.messages.pending(), c.handled ? 1u : 0u) << c.event;
        const std::vector<std::string> expected =
            c.handled ? std::vector<std::string>{"Received interrupt signal, shutting down\n"} : std::vector<std::string>{};
        std::vector<std::string> texts;
        for (const auto& record : sink->records()) texts.emplace_back(record.text);
        EXPECT_EQ(texts, expected) << c.event;
    }
}

// No logger is ever attached to this shell, as in the last part of a shutdown, so the handler has
// to cope with a null one and still report the event as handled.
TEST(ConsoleHandler, AnEventAfterTheLoggerIsGoneStillStopsWithoutLogging) {
    ShellState shell;
    EXPECT_TRUE(app::handleConsoleEvent(shell, 0));
    EXPECT_TRUE(app::handleConsoleEvent(shell, 0));
    EXPECT_TRUE(shell.stopRequested.load());
    // Two stop requests leave one pending wake-up for the main thread.
    EXPECT_TRUE(shell.stopEvent.waitFor(0));
    // The wait above used up the signal although two requests had set it: the event holds one
    // wake-up and does not count them.
    EXPECT_FALSE(shell.stopEvent.waitFor(0));
}

// get() returns 1 for an ordinary message, the null wake-up included, and 0 for the quit message,
// so a loop can run for as long as the result is not 0. The messages come from another thread, so
// get() may be called before the first one is there and has to wait for it.
TEST(ShellMessageQueue, DeliversInOrderAndAQuitMessageEndsTheLoop) {
    app::ShellMessageQueue queue;
    std::thread poster([&] {
        queue.post({0x0111, 30978, 0});
        queue.post({app::kMessageNull, 0, 0});
        queue.post({app::kMessageQuit, 0, 0});
    });
    app::ShellMessage m;
    EXPECT_EQ(queue.get(m), 1);
    EXPECT_EQ(m.message, 0x0111u);
    EXPECT_EQ(m.wParam, 30978u);
    EXPECT_EQ(queue.get(m), 1);
    EXPECT_EQ(m.message, app::kMessageNull);
    EXPECT_EQ(queue.get(m), 0);
    // Plain EXPECTs above let a failed check still reach this join; destroying a thread that was
    // not joined would end the whole test program.
    poster.join();
    // Nothing pending shows that the quit message was taken off the queue as well, not just looked
    // at.
    EXPECT_EQ(queue.pending(), 0u);
}

// --- the whole shell, in a temporary home folder ---

class FakeWebServer final : public app::ShellWebServer {
public:
    // Holds a reference to the counter, so the counter must outlive the server. An empty onStop
    // means a stop that returns at once.
    FakeWebServer(bool changed, std::atomic<int>& alive, std::function<void()> onStop = {})
        : changed_(changed), alive_(alive), onStop_(std::move(onStop)) {
        ++alive_;
    }
    // Destroying the server is what stops it. The hook runs before the count drops, so a server
    // whose stop hangs still counts as alive.
    ~FakeWebServer() override {
        if (onStop_) onStop_();
        --alive_;
    }
    // The answer decides whether the shell saves the settings at shutdown: with false the tests
    // find the file untouched, with true they find it written.
    bool settingsChanged() const override { return changed_; }

private:
    bool changed_;
    std::atomic<int>& alive_;
    std::function<void()> onStop_;
};

// A sink pair that plays nowhere: the shell's runs do not depend on the
// machine's sound cards.
class SilentStream final : public AudioCallbackProvider {};
class SilentOutput final : public MPXSoundcardOutput {
public:
    std::int64_t audioCallback(const float*, float*, std::uint32_t) override { return 0; }
};

// Fixture for one run of the whole shell. The started_ promise can be fulfilled once and its
// future fetched once, so a test makes a single run with it.
class ShellRun : public ::testing::Test {
protected:
    ShellRun() {
        // The ids are 0 and 3 rather than 0 and 1, so a test that expects 3 can tell a device id
        // from a position in the list.
        shell_.services.outputDevices = [](QuendrixInstanceConfig&) {
            return std::vector<ParameterModel::DeviceEntry>{{0, "Speakers", "Speakers (ALSA)"},
                                                            {3, "Headphones", "Headphones (ALSA)"}};
        };
        // Runs on the shell's thread once the model and parameters exist. The values are copied
        // here because both are gone when runShell returns, too late for a test to ask them.
        shell_.services.startWebServer = [this](app::AppObject& app, std::int32_t port, const std::string& list) {
            webPort_ = port;
            whiteList_ = list;
            QuendrixParameters& params = *app.params;
            fmDevice_ = params.settings().fmDevice;
            // The setting and the device the decoder host applied are kept apart, so a test can
            // see that a choice was also carried out.
            appliedDevice_ = params.decoderHost().applied().fmDevice;
            deviceText_ = app.model->find(tree_ids::kFmDevice)->valueText(0);
            udpPort_ = params.settings().udpPort;
            settingsLoaded_ = params.settingsLoaded.load();
            std::array<PKorvanKoekError::Message, PKorvanKoekError::kSlots> messages;
            app.model->messageList()->copyMessages(messages);
            // Without a settings file the stream port is the default one, which a
            // test or decoder running beside this one may hold: whether it binds
            // is not what these tests look at.
            for (const auto& m : messages) {
                // The view points into the local array; emplace_back makes the string that
                // outlives it. Slots with a count of 0 hold no message and are skipped.
                const std::string_view text(m.text);
                if (m.count != 0 && text.find("Could not bind socket for port ") == std::string_view::npos) {
                    messages_.emplace_back(text);
                }
            }
            // Comes after the fields are filled, so the waiting thread sees them complete. The
            // server has not been handed back yet, so a stop can already arrive while start-up is
            // finishing.
            started_.set_value();
            return std::make_unique<FakeWebServer>(serverChanged_, serversAlive_, serverStop_);
        };
    }

    std::string settingsPath() const { return home_ / "Quendrix_Decoder.ini"; }
    void writeSettings(const std::string& text) {
        // Binary mode keeps the \r\n line ends as given, which the byte-for-byte comparison with
        // the original text relies on.
        std::ofstream out(settingsPath(), std::ios::binary);
        out << text;
    }
    // Joins the files of the log folder, so a test need not know the name of the log file.
    std::string logText() const {
        std::string text;
        const auto folder = home_.path() / "Quendrix_Decoder.log";
        for (const std::string& name : logtest::filesIn(folder)) text += logtest::readFile(folder / name);
        return text;
    }

    // The application on the test's home folder, playing to no sound card.
    void createApplication() {
        app::createApplication(shell_, app_, [this] {
            QuendrixParameters::Options options;
            options.environment = AppPaths::Environment{home_.path().string(), (home_ / "common"), "", {}};
            options.instance.notificationFolder = [path = home_.path().string()] { return path; };
            // Replaces the real sound output with the silent pair, whichever device the settings
            // name.
            options.controller.buildSink = [](QuendrixInstanceConfig*, const std::shared_ptr<PlayoutPlayer>&,
                                              QuendrixReceiver&, std::int32_t, bool) {
                return CompositeSink{std::make_unique<SilentStream>(), std::make_unique<SilentOutput>()};
            };
            // A single loopback adapter keeps the adapter list independent of the machine's
            // network.
            options.adapters = [](std::vector<ListEntry>& out) {
                out = {{"lo", "127.0.0.1", "::1", 1}};
                return 0;
            };
            // release() gives up the first pointer's ownership, so the object has one owner, the
            // pointer returned here.
            return platform::AlignedPtr<QuendrixParameters>(platform::alignedNew<ModelCommon>(std::move(options)).release());
        });
    }

    // Runs the shell until the web server is up, then stops it with an interrupt.
    void runUntilStarted() {
        createApplication();
        // runShell returns only after a stop, so it needs a thread of its own while this one waits
        // for start-up and sends the event.
        auto result = std::async(std::launch::async, [this] { return app::runShell(shell_); });
        ASSERT_EQ(started_.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        app::handleConsoleEvent(shell_, 0);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        // By the time runShell returns it must have taken down the server, the parameters and the
        // model, and cleared its own pointer to the parameters.
        EXPECT_EQ(serversAlive_.load(), 0);
        EXPECT_EQ(app_.params, nullptr);
        EXPECT_EQ(app_.model, nullptr);
        EXPECT_EQ(shell_.params, nullptr);
    }

    // Runs the shell with a browser's change pending and a web server whose
    // stop hangs until the process would have ended, and stops it: with a
    // second signal once the shutdown hangs, or by the stop's patience alone.
    // Returns runShell's result and the code given to the exit service.
    std::pair<int, int> runWithHangingStop(bool secondSignal) {
        serverChanged_ = true;
        // Shared, because std::function needs a callable it can copy and a promise can only be
        // moved; the shared_future below serves the same end.
        auto exited = std::make_shared<std::promise<void>>();
        std::shared_future<void> release = exited->get_future().share();
        // The server's stop hangs until the exit service is called. The 20-second limit lets the
        // run end even if that call never comes.
        serverStop_ = [release] { (void)release.wait_for(std::chrono::seconds(20)); };
        int exitCode = -1;
        // Stands in for ending the process, but returns. That releases the server's stop, and
        // runShell can go on to its own return.
        shell_.services.exitProcess = [&exitCode, exited](int code) {
            exitCode = code;
            exited->set_value();
        };
        // 60 seconds is longer than the waits in this function, so with a second signal the
        // patience cannot be what ends the run; 300 ms is the 0.3 seconds the log reports.
        shell_.stopPatienceMs = secondSignal ? 60'000 : 300;
        createApplication();
        auto result = std::async(std::launch::async, [this] { return app::runShell(shell_); });
        EXPECT_EQ(started_.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        app::handleConsoleEvent(shell_, 0);
        if (secondSignal) {
            // The log names the step the shutdown waits for, so the second signal is held back
            // until that step is the web server. The step may still be null before then, and a
            // string must not be built from null.
            qxtest::waitUntil(
                [&] {
                    const char* step = shell_.shutdownStep.load();
                    return step != nullptr && std::string(step) == "the web server";
                },
                std::chrono::seconds(20));
            // A different event from the first: the second signal need not be of the same kind.
            app::handleConsoleEvent(shell_, 6);
        }
        EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        // Braced values are evaluated left to right, so get() has waited for runShell before
        // exitCode is read.
        return {result.get(), exitCode};
    }

    // Declared before the shell and the application, so the folder is removed after both are
    // destroyed.
    logtest::TempFolder home_;
    ShellState shell_;
    app::AppObject app_;
    std::promise<void> started_;
    bool serverChanged_ = false;
    std::function<void()> serverStop_;  // runs when the server is taken down
    std::atomic<int> serversAlive_{0};
    std::int32_t webPort_ = 0;
    std::string whiteList_;
    // -100 is neither a listed device nor the placeholder's -1, so a value that was never filled
    // in shows up in a failed check.
    std::int32_t fmDevice_ = -100;
    std::int32_t appliedDevice_ = -100;
    std::string deviceText_;
    std::int32_t udpPort_ = 0;
    bool settingsLoaded_ = false;
    std::vector<std::string> messages_;
};

TEST_F(ShellRun, StartsFromTheSettingsFileAndLeavesItUnwrittenWhenNothingChanged) {
    const std::string original =
        "[Korvan Quendrix Decoder]\r\nKorvan Quendrix Port=38123\r\n[Web interface]\r\nPort=8181\r\n";
    writeSettings(original);
    runUntilStarted();
    EXPECT_TRUE(settingsLoaded_);
    EXPECT_EQ(udpPort_, 38123);
    EXPECT_EQ(webPort_, 8181);
    // The settings file names no white list, so this is the value the shell uses without one.
    EXPECT_EQ(whiteList_, "/0");
    EXPECT_EQ(logtest::readFile(settingsPath()), original);
    EXPECT_FALSE(std::filesystem::exists(settingsPath() + ".NEW"));
    EXPECT_FALSE(std::filesystem::exists(settingsPath() + ".bak"));

    const std::string log = logText();
    EXPECT_THAT(log, ::testing::ContainsRegex("info: Starting Quendrix 4\\.0\\.1 / build [0-9a-f]{8}\n"));
    EXPECT_THAT(log, HasSubstr("info: Now listening on port 38123\n"));
    EXPECT_THAT(log, HasSubstr("info: Received interrupt signal, shutting down\n"));
    EXPECT_THAT(log, HasSubstr("info: Quendrix stopping.\n"));
    // Both texts were found above, so neither position is npos and the comparison really is about
    // order.
    EXPECT_LT(log.find("Received interrupt signal"), log.find("Quendrix stopping."));
}

TEST_F(ShellRun, SavesTheSettingsAtShutdownWhenABrowserChangedOne) {
    serverChanged_ = true;
    // The file has no web section, so finding one afterwards proves that the settings were written
    // out in full and not left as they were.
    writeSettings("[Korvan Quendrix Decoder]\r\nKorvan Quendrix Port=38124\r\n");
    runUntilStarted();
    const std::string saved = logtest::readFile(settingsPath());
    EXPECT_THAT(saved, HasSubstr("[Korvan Quendrix Decoder]\r\n"));
    EXPECT_THAT(saved, HasSubstr("Korvan Quendrix Port=38124\r\n"));
    EXPECT_THAT(saved, HasSubstr("[Web interface]\r\n"));
    EXPECT_FALSE(std::filesystem::exists(settingsPath() + ".NEW"));
}

// A decoder that ends itself for its service to start it again stops as a
// stop does, its changed settings saved, and says so with its own exit code.
TEST_F(ShellRun, EndingForARestartSavesTheChangedSettingsAndExitsWithItsCode) {
    serverChanged_ = true;
    writeSettings("[Korvan Quendrix Decoder]\r\nKorvan Quendrix Port=38129\r\n");
    createApplication();
    auto result = std::async(std::launch::async, [this] { return app::runShell(shell_); });
    ASSERT_EQ(started_.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The reason given here becomes the start of the critical log line checked below.
    app::endForRestart(shell_, "The JACK server is back");
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), app::kRestartWantedExitCode);
    EXPECT_THAT(logtest::readFile(settingsPath()), HasSubstr("[Web interface]\r\n"));
    const std::string log = logText();
    EXPECT_THAT(log, HasSubstr("critical: The JACK server is back: Quendrix ends with exit code 4, for its service "
                               "to start it again\n"));
    EXPECT_LT(log.find("Quendrix ends with exit code 4"), log.find("Quendrix stopping."));
}

TEST_F(ShellRun, WithoutASettingsFileTheDefaultSoundcardBecomesTheDevice) {
    shell_.services.findDefaultOutput = [](QuendrixInstanceConfig&) { return std::optional<std::int32_t>(3); };
    runUntilStarted();
    EXPECT_EQ(fmDevice_, 3);
    // The device was picked by the shell and not changed by a browser, so the choice is not
    // written to a file.
    EXPECT_FALSE(std::filesystem::exists(settingsPath()));
    EXPECT_THAT(messages_, ::testing::IsEmpty());
}

TEST_F(ShellRun, NoUsableSoundcardIsReportedInTheMessageListAndTheLog) {
    // An id of -1 is the finder's way to say that it found no usable device; the run still starts
    // and ends with 0.
    shell_.services.findDefaultOutput = [](QuendrixInstanceConfig&) { return std::optional<std::int32_t>(-1); };
    runUntilStarted();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_THAT(messages_[0], ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} "
                                                      "Cannot retrieve default soundcard"));
    EXPECT_THAT(logText(), HasSubstr("   error: Cannot retrieve default soundcard\n"));
}

// With an empty device list the parameter still has an entry to show: id -1 with a text that says
// there are no cards.
TEST_F(ShellRun, WithNoSoundcardAtAllThePlaceholderEntryIsTheDevice) {
    shell_.services.outputDevices = [](QuendrixInstanceConfig&) { return std::vector<ParameterModel::DeviceEntry>{}; };
    shell_.services.findDefaultOutput = [](QuendrixInstanceConfig&) { return std::optional<std::int32_t>(-1); };
    runUntilStarted();
    EXPECT_EQ(fmDevice_, -1);
    EXPECT_EQ(appliedDevice_, -1);
    EXPECT_EQ(deviceText_, "No sound cards found");
}

TEST_F(ShellRun, APlaceholderAnEarlierVersionSavedIsNoChoiceAndTheDefaultSoundcardBecomesTheDevice) {
    shell_.services.findDefaultOutput = [](QuendrixInstanceConfig&) { return std::optional<std::int32_t>(3); };
    // The saved text is the one the placeholder shows, not the name of a device, so the finder's 3
    // is used and also applied.
    writeSettings("[FM output sound card]\r\nDevice ID=No sound cards found\r\n"
                  "[Korvan Quendrix Decoder]\r\nKorvan Quendrix Port=38137\r\n");
    runUntilStarted();
    EXPECT_EQ(fmDevice_, 3);
    EXPECT_EQ(appliedDevice_, 3);
    EXPECT_EQ(deviceText_, "Headphones (ALSA)");
}

TEST_F(ShellRun, AStopRequestedDuringStartUpEndsTheRunRightAfterIt) {
    // Takes the place of the fixture's hook, so started_ is never fulfilled and the test waits for
    // the result alone.
    shell_.services.startWebServer = [this](app::AppObject&, std::int32_t, const std::string&) {
        app::requestStop(shell_);
        return std::make_unique<FakeWebServer>(false, serversAlive_);
    };
    std::vector<app::ShellMessage> dispatched;
    shell_.services.dispatch = [&](ShellState&, const app::ShellMessage& m) { dispatched.push_back(m); };
    // Queued before the run, so a loop that was entered by mistake would have a message to
    // dispatch and the check below would fail.
    shell_.messages.post({0x0111, 30977, 0});
    createApplication();
    auto result = std::async(std::launch::async, [this] { return app::runShell(shell_); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    // The loop was never entered.
    EXPECT_TRUE(dispatched.empty());
    EXPECT_THAT(logText(), HasSubstr("info: Quendrix stopping.\n"));
    // requestStop was called directly, without a console event, so the log must not speak of an
    // interrupt.
    EXPECT_THAT(logText(), Not(HasSubstr("Received interrupt signal")));
}

TEST_F(ShellRun, TheLoopDispatchesEveryMessageButTheWakeUp) {
    std::vector<std::uint32_t> dispatched;
    shell_.services.dispatch = [&](ShellState& shell, const app::ShellMessage& m) {
        // Recorded before the stop is requested, so the Exit message is counted too. Of the three
        // posted messages, the null one is dropped and 30977 and 30978 arrive, which gives 0x0111
        // twice.
        dispatched.push_back(m.message);
        // The tray menu's Exit: a stop from inside the loop, no wake-up needed.
        if (m.wParam == 30978) app::requestStop(shell);
    };
    shell_.services.startWebServer = [this](app::AppObject&, std::int32_t, const std::string&) {
        shell_.messages.post({app::kMessageNull, 0, 0});
        shell_.messages.post({0x0111, 30977, 0});
        shell_.messages.post({0x0111, 30978, 0});
        return std::make_unique<FakeWebServer>(false, serversAlive_);
    };
    createApplication();
    auto result = std::async(std::launch::async, [this] { return app::runShell(shell_); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(dispatched, (std::vector<std::uint32_t>{0x0111, 0x0111}));
    EXPECT_THAT(logText(), Not(HasSubstr("Received interrupt signal")));
}

// A shutdown that hangs (here the web server's stop) is cut short by a second
// stop signal or by the time a stop may take: the settings a browser changed
// are saved all the same, the log says what the shutdown waited for, and the
// exit code says it did not finish.
TEST_F(ShellRun, ASecondStopSignalCutsAHangingShutdownShortAndTheChangedSettingsAreSaved) {
    const std::string original = "[Web interface]\r\nPort=8181\r\n";
    writeSettings(original);
    const auto [result, exitCode] = runWithHangingStop(true);
    EXPECT_EQ(exitCode, app::kStopCutShortExitCode);
    // The exit service of the test returns, so runShell gets to return as well, and it must give
    // the same code.
    EXPECT_EQ(result, app::kStopCutShortExitCode);
    // The original holds nothing but the web port, so a full save cannot leave the same text.
    EXPECT_NE(logtest::readFile(settingsPath()), original);
    EXPECT_THAT(logText(), HasSubstr("critical: Second stop signal: exiting while the shutdown still waits for the web "
                                     "server\n"));
}

TEST_F(ShellRun, AShutdownStillHangingAfterItsPatienceIsCutShort) {
    const std::string original = "[Web interface]\r\nPort=8181\r\n";
    writeSettings(original);
    // Only one stop signal is sent, so the 300 ms patience alone has to end the wait.
    const auto [result, exitCode] = runWithHangingStop(false);
    EXPECT_EQ(exitCode, app::kStopCutShortExitCode);
    EXPECT_EQ(result, app::kStopCutShortExitCode);
    EXPECT_NE(logtest::readFile(settingsPath()), original);
    EXPECT_THAT(logText(), HasSubstr("critical: Shutdown not finished after 0.3 seconds: exiting while it still waits "
                                     "for the web server\n"));
}

}  // namespace
