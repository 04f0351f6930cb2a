// The settings lock: a save, an apply and a stream of parameter changes run
// from three threads at once. Each step holds the model's one settings lock,
// so under ThreadSanitizer no parameter, record field or text is touched by
// two of them together, and what is saved and applied is always a value that
// was set, never a mixture.

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/decoder_host.h"
#include "app/quendrix_parameters.h"
#include "app/shell.h"
#include "params/param_values.h"
#include "params/parameter_tree.h"
#include "params/settings_file.h"
#include "runtime/support/log_test_support.h"

namespace {

const std::string kFiles[] = {"/srv/backup/a.wav", "/srv/backup/a much longer file name.wav"};

class SettingsLockTest : public ::testing::Test {
protected:
    SettingsLockTest() {
        shell_.services.outputDevices = [](QuendrixInstanceConfig&) {
            return std::vector<ParameterModel::DeviceEntry>{{0, "Speakers", "Speakers (ALSA)"}};
        };
        app::createApplication(shell_, app_, [this] {
            QuendrixParameters::Options options;
            options.environment = AppPaths::Environment{home_.path().string(), home_ / "common", "", {}};
            options.controller.receiver.runArrivalTimer = false;
            options.adapters = [](std::vector<ListEntry>& out) {
                out = {{"lo", "127.0.0.1", "::1", 1}};
                return 0;
            };
            return platform::AlignedPtr<QuendrixParameters>(platform::alignedNew<ModelCommon>(std::move(options)).release());
        });
    }
    ~SettingsLockTest() override {
        // The main thread's shutdown order.
        {
            std::lock_guard lock(shell_.shellMutex);
            shell_.params = nullptr;
            shell_.logger = nullptr;
        }
        app_.params.reset();
        app_.walks.reset();
        app_.attachModel(nullptr);
        app_.model.reset();
    }

    template <typename T>
    T& param(std::int32_t id) {
        return dynamic_cast<T&>(*app_.model->find(id));
    }
    // One settings step: walk the parameters into the record and apply it.
    void walkAndApply() {
        const ParameterModel::SettingsLock lock = app_.model->lockSettings();
        ASSERT_TRUE(lock.owns_lock());
        app_.walks->copyToSettings();
        app_.params->decoderHost().applySettings();
    }

    logtest::TempFolder home_;
    app::ShellState shell_;
    app::AppObject app_;
};

TEST_F(SettingsLockTest, SaveApplyAndParameterChangesFromThreeThreadsTakeTurns) {
    ParameterModel& model = *app_.model;
    QuendrixParameters& params = *app_.params;
    const std::string path = home_ / "Quendrix_Decoder.ini";
    {
        // Decoding off keeps the test off the network; the backup player's
        // switch makes the applier read the file name each pass.
        const ParameterModel::SettingsLock lock = model.lockSettings();
        param<PBool>(tree_ids::kDecoderEnabled).setValue(false);
        param<PBool>(tree_ids::kBackupEnabled).setValue(true);
        param<PString>(tree_ids::kBackupFile).setText(kFiles[1].c_str());
    }
    walkAndApply();

    // The three start together: a thread that is slow to start must not find
    // the others done.
    constexpr int kRounds = 150;
    std::latch start(3);
    std::thread saver([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(saveSettings(model, path));
    });
    std::thread applier([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) walkAndApply();
    });
    std::thread changer([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            const ParameterModel::SettingsLock lock = model.lockSettings();
            ASSERT_TRUE(lock.owns_lock());
            param<PString>(tree_ids::kBackupFile).setText(kFiles[i % 2].c_str());
            param<PDec>(tree_ids::kUdpPort).setValue(5000 + i);
        }
    });
    saver.join();
    applier.join();
    changer.join();

    // Whatever the interleaving, each saved and applied text is one that was set.
    IniMap saved;
    ASSERT_TRUE(readIniFile(path, saved));
    const std::string savedFile = lookupIni(saved, "Korvan Quendrix Decoder", "Backup file");
    EXPECT_TRUE(savedFile == kFiles[0] || savedFile == kFiles[1]) << savedFile;
    walkAndApply();
    EXPECT_EQ(params.config().settings.backupFile(), kFiles[(kRounds - 1) % 2]);
    EXPECT_EQ(params.settings().udpPort, 5000 + kRounds - 1);
}

}  // namespace
