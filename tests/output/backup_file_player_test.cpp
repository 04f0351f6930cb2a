// The backup file player against the system's libsndfile, loaded at run time:
// the loader's load rules, the file holder's error texts, playback with its
// cross-fades across the file's loop seam, the rewind rule, files that cannot
// play (the stream stays on air), the path watch, and start/stop cycles racing
// the reader thread.

#include "output/backup_file_player.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logged_instance.h"
#include "common/wait.h"
#include "dsp/support/composite_values.h"
#include "output/backup_sound_file.h"
#include "output/sndfile_loader.h"
#include "output/support/backup_files.h"
#include "platform/clock.h"
#include "platform/support/thread_cpu.h"
#include "runtime/instance_config.h"
#include "runtime/support/fake_message_list.h"
#include "runtime/support/log_test_support.h"

namespace {

using outtest::kSecond;
using outtest::rampFrame;
using namespace std::chrono_literals;

// The player's threads get ten seconds unless a test says otherwise.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return qxtest::waitUntil(condition, limit);
}

// ---------------------------------------------------------------- the loader

// Builds a stand-in library that exports the named libsndfile functions (and
// nothing else); empty when no C compiler is at hand.
std::string buildStubLibrary(const std::filesystem::path& folder, const std::string& name,
                             const std::vector<std::string>& functions) {
    const std::filesystem::path source = folder / (name + ".c");
    {
        std::ofstream out(source);
        for (const std::string& f : functions) out << "void* " << f << "(void) { return 0; }\n";
    }
    const std::filesystem::path library = folder / (name + ".so");
    const std::string command =
        "cc -shared -fPIC -o '" + library.string() + "' '" + source.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return library.string();
}

TEST(SndfileLoader, LoadsOnFirstUseAndRetriesOnlyAMissingLibrary) {
    outtest::BackupFiles files;
    const std::string wav = files.make("ramp.wav", "ramp", 100);

    {
        LibsndFileLoaderImplementation loader;
        EXPECT_FALSE(loader.isAvailable());  // nothing loaded yet
        std::FILE* f = std::fopen(wav.c_str(), "rb");
        SF_VIRTUAL_IO io = sndfile_vio::table();
        SF_INFO info{};
        SNDFILE* handle = loader.sfOpenVirtual(&io, SFM_READ, &info, f);
        ASSERT_NE(handle, nullptr);
        EXPECT_TRUE(loader.isAvailable());
        EXPECT_EQ(info.frames, 100);
        EXPECT_EQ(loader.sfClose(handle), 0);
        std::fclose(f);
    }
    {
        LibsndFileLoaderImplementation loader("libsndfile-absent.so.9");
        SF_VIRTUAL_IO io = sndfile_vio::table();
        SF_INFO info{};
        EXPECT_EQ(loader.sfOpenVirtual(&io, SFM_READ, &info, nullptr), nullptr);
        EXPECT_EQ(loader.sfOpenVirtual(&io, SFM_READ, &info, nullptr), nullptr);
        EXPECT_EQ(loader.loadAttempts(), 2);  // a library installed meanwhile would be found
        EXPECT_FALSE(loader.isAvailable());
        // Calls meant for an open handle fail rather than call nowhere.
        EXPECT_EQ(loader.sfSeek(nullptr, 0, SEEK_SET), -1);
        EXPECT_STREQ(loader.sfStrerror(nullptr), "Libsndfile not available");
    }

    const std::vector<std::string> needed = {"sf_open_virtual", "sf_close", "sf_strerror", "sf_readf_float"};
    std::vector<std::string> withoutOpen = needed;
    withoutOpen.push_back("sf_seek");
    const std::string noSeek = buildStubLibrary(files.folder(), "noseek", needed);
    const std::string noOpen = buildStubLibrary(files.folder(), "noopen", withoutOpen);
    if (noSeek.empty() || noOpen.empty()) GTEST_SKIP() << "no C compiler for the stand-in libraries";
    {
        LibsndFileLoaderImplementation loader(noSeek);
        SF_VIRTUAL_IO io = sndfile_vio::table();
        SF_INFO info{};
        EXPECT_EQ(loader.sfOpenVirtual(&io, SFM_READ, &info, nullptr), nullptr);
        EXPECT_EQ(loader.sfOpenVirtual(&io, SFM_READ, &info, nullptr), nullptr);
        EXPECT_EQ(loader.loadAttempts(), 1);  // loaded once; it lacks sf_seek for good
        EXPECT_FALSE(loader.isAvailable());
    }
    {
        LibsndFileLoaderImplementation loader(noOpen);
        EXPECT_EQ(loader.sfOpen("x", SFM_READ, nullptr), nullptr);
        EXPECT_TRUE(loader.isAvailable());  // sf_open is not needed
    }
}

TEST(SndfileLoader, VirtualIoOverACStream) {
    outtest::BackupFiles files;
    const std::string wav = files.make("ramp.wav", "ramp", 1000);
    std::FILE* f = std::fopen(wav.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 10, SEEK_SET);
    EXPECT_EQ(sndfile_vio::getFileLength(f), 44 + 2000);
    EXPECT_EQ(sndfile_vio::tell(f), 10);  // the position stays
    EXPECT_EQ(sndfile_vio::seek(-100, SEEK_SET, f), -1);
    EXPECT_EQ(sndfile_vio::seek(36, SEEK_SET, f), 36);
    char bytes[8];
    EXPECT_EQ(sndfile_vio::read(bytes, 8, f), 8);
    EXPECT_EQ(std::string(bytes, 4), "data");
    std::fclose(f);

    EXPECT_EQ(sndfile_vio::getFileLength(nullptr), 0);
    EXPECT_EQ(sndfile_vio::seek(0, SEEK_SET, nullptr), -1);
    EXPECT_EQ(sndfile_vio::read(bytes, 8, nullptr), 0);
    EXPECT_EQ(sndfile_vio::write(bytes, 8, nullptr), 0);
    EXPECT_EQ(sndfile_vio::tell(nullptr), 0);
}

TEST(BackupSoundFile, ErrorTexts) {
    outtest::BackupFiles files;
    const std::string ramp = files.make("ramp.wav", "ramp", 100);
    const std::string cut = files.make("cut.wav", "headercut");
    const std::string fifo = files.fifo("pipe.wav");
    std::filesystem::create_directory(files.path("folder.wav"));

    struct Case {
        std::string path;
        std::string library;
        std::string text;  // empty: libsndfile's own text, whatever it says
    };
    const std::string absent = "libsndfile-absent.so.9";
    const std::string system = LibsndFileLoaderImplementation::kDefaultLibrary;
    const Case cases[] = {
        {files.path("missing.wav"), system, "No such file or directory"},
        {files.path("missing.wav"), absent, "No such file or directory"},  // the file's own error goes first
        {files.path("folder.wav"), system, "Not a regular file"},
        {fifo, system, "Not a regular file"},  // opened without waiting for a writer
        {ramp, absent, "Libsndfile not available"},
        {cut, system, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " with " + c.library);
        BackupSoundFile file(c.library);
        EXPECT_FALSE(file.open(c.path));
        EXPECT_FALSE(file.isOpen());
        if (c.text.empty()) {
            EXPECT_FALSE(file.errorText().empty());
            EXPECT_NE(file.errorText(), "Libsndfile not available");
        } else {
            EXPECT_EQ(file.errorText(), c.text);
        }
    }

    BackupSoundFile fresh;
    EXPECT_EQ(fresh.errorText(), "Libsndfile not available");  // tried nothing yet
    ASSERT_TRUE(fresh.open(ramp));
    EXPECT_EQ(fresh.channels(), 1);
    EXPECT_EQ(fresh.samplerate(), 192000);
    EXPECT_TRUE(fresh.close());
    EXPECT_EQ(fresh.channels(), 0);
}

// ---------------------------------------------------------------- the player

// The player's clock shows the fixture's `clock` and counts the reads the
// watch thread makes, by which a test knows a watch pass has begun.
class WatchCountingClock final : public platform::SteadyClock {
public:
    WatchCountingClock(const std::atomic<std::int64_t>& now, std::atomic<int>& watchReads)
        : now_(now), watchReads_(watchReads) {}
    std::int64_t nanoseconds() const override {
        char name[16] = {};
        ::prctl(PR_GET_NAME, name);
        if (std::string_view(name) == "BackupWatch") watchReads_.fetch_add(1);
        return now_.load();
    }

private:
    const std::atomic<std::int64_t>& now_;
    std::atomic<int>& watchReads_;
};

class BackupPlayerTest : public ::testing::Test {
protected:
    BackupPlayerTest() {
        config.statusMessages.attach(&messages);
        config.settings.backupEnabled.store(true);
        config.settings.backupRewindSeconds.store(0);
    }
    ~BackupPlayerTest() override { player.reset(); }

    void make(const std::string& path, BackupFilePlayer::Options options = {}) {
        config.settings.setText(RuntimeSettings::kBackupFile, path);
        if (options.watchPeriod == 1000ms) options.watchPeriod = 10ms;
        player = std::make_unique<BackupFilePlayer>(&config, options, steadyClock);
    }

    // Mixes one block of constant stream output once the player has a whole block.
    std::vector<float> mixReady(std::uint32_t n, float stream) {
        EXPECT_TRUE(waitUntil([&] { return player->buffered() >= n; }));
        std::vector<float> block(n, stream);
        player->mix(block.data(), n);
        return block;
    }

    // Mixes one block of constant stream output when a sound card would ask
    // for it: a block's playing time after the last one it mixed, whatever the
    // reader has buffered meanwhile.
    std::vector<float> mixAtCardPace(std::uint32_t n, float stream) {
        std::this_thread::sleep_until(nextCardBlock_);
        std::vector<float> block(n, stream);
        player->mix(block.data(), n);
        nextCardBlock_ =
            std::chrono::steady_clock::now() + std::chrono::microseconds(std::int64_t{n} * 1'000'000 / 192'000);
        return block;
    }

    // The same, but giving up after two seconds: false when the reader gave nothing.
    bool mixWithin(std::vector<float>& block, std::uint32_t n, float stream) {
        if (!waitUntil([&] { return player->buffered() >= n; }, 2s)) return false;
        block.assign(n, stream);
        player->mix(block.data(), n);
        return true;
    }

    // Names `path` while the backup plays, and plays on until the reader says
    // it crosses over to it (once).
    bool nameWhilePlaying(const std::string& path) {
        config.settings.setText(RuntimeSettings::kBackupFile, path);
        const std::string crossing = "Backup file changed to '" + path + "' while the backup plays: crossing over to it";
        if (!waitForWatchPass()) return false;
        clock += 2 * kSecond;
        for (int b = 0; b < 2000 && logged(crossing) == 0; ++b) {
            mixReady(4096, 0.0f);
            std::this_thread::sleep_for(1ms);
        }
        return logged(crossing) == 1;
    }

    // The player posts its start and stop as callback events; the test drains them.
    int logged(const std::string& text) {
        drainCallbackEvents(config);
        return qxtest::countLines(instance.recordedLog(), text);
    }
    // Lines that hold `fragment` anywhere.
    int loggedContaining(const std::string& fragment) {
        drainCallbackEvents(config);
        int n = 0;
        for (const auto& e : instance.recordedLog()) n += e.text.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }
    int posted(const std::string& text) {
        drainCallbackEvents(config);
        int n = 0;
        for (const auto& line : messages.lines()) {
            std::string body = line.text.size() >= 20 ? line.text.substr(20) : line.text;
            if (!body.empty() && body.back() == '\n') body.pop_back();
            if (body == text) n += line.count;
        }
        return n;
    }
    bool waitLogged(const std::string& text, int count = 1) {
        return waitUntil([&] { return logged(text) >= count; });
    }
    // Waits until every line logged before the call has reached the sink: the
    // logger hands lines over in order, so a marker line logged now comes last.
    bool waitForEarlierLines() {
        const std::string marker = "test marker " + std::to_string(++markers_);
        config.logger.log(QuendrixLogger::kInfo, "{}", marker);
        return waitLogged(marker);
    }
    // Waits until the watch thread has begun a pass after the call, and so has
    // read the settings as they are now. A pass reads the clock once or twice:
    // three more reads take in at least one pass that began later.
    bool waitForWatchPass() {
        const int before = watchClockReads.load();
        return waitUntil([&] { return watchClockReads.load() >= before + 3; });
    }

    qxtest::LoggedInstance instance;
    QuendrixInstanceConfig& config = instance.config;
    rttest::FakeMessageList messages;
    std::atomic<std::int64_t> clock{kSecond};
    std::atomic<int> watchClockReads{0};  // the watch thread's reads of `clock`
    WatchCountingClock steadyClock{clock, watchClockReads};
    outtest::BackupFiles files;
    std::unique_ptr<BackupFilePlayer> player;

private:
    int markers_ = 0;
    std::chrono::steady_clock::time_point nextCardBlock_{};
};

TEST_F(BackupPlayerTest, IdlePlayerLeavesTheBlockAlone) {
    make(files.make("ramp.wav", "ramp", 50'000));
    std::vector<float> block(4096);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(static_cast<float>(i));
    const std::vector<float> before = block;
    player->mix(block.data(), 4096);
    EXPECT_EQ(block, before);
    EXPECT_EQ(player->buffered(), 0u);
}

// Fade-in over one second, the file bit for bit across its loop seam, then a
// fade back to the stream and an idle player.
TEST_F(BackupPlayerTest, FadesInPlaysTheFileAcrossItsSeamAndFadesOut) {
    constexpr std::int64_t kFrames = 250'000;
    make(files.make("ramp.wav", "ramp", kFrames));
    const float stream = 0.25f;
    constexpr std::uint32_t kBlock = 4096;

    player->start();
    EXPECT_TRUE(player->playing());
    std::int64_t played = 0;
    int mismatches = 0;
    while (played < 300'000) {
        const std::vector<float> block = mixReady(kBlock, stream);
        for (std::uint32_t i = 0; i < kBlock; ++i, ++played) {
            const float b = rampFrame(played % kFrames);
            float expected = b;
            if (played < BackupFilePlayer::kFadeLength) {
                const float g = static_cast<float>(played) / 192000.0f;
                expected = b * g + stream * (1.0f - g);
            }
            if (block[i] != expected && ++mismatches < 5) {
                ADD_FAILURE() << "sample " << played << ": " << block[i] << " instead of " << expected;
            }
        }
        EXPECT_EQ(player->onBackup(), played >= 192'000);
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(player->onBackup());
    EXPECT_EQ(posted("Started backup file player"), 1);

    player->stop();
    player->stop();  // not playing any more: silent
    EXPECT_EQ(posted("Stopped backup file player"), 1);
    EXPECT_TRUE(waitLogged("Stopped backup file player"));
    std::int64_t faded = 0;
    while (player->onBackup()) {
        const std::vector<float> block = mixReady(kBlock, stream);
        for (std::uint32_t i = 0; i < kBlock; ++i, ++faded, ++played) {
            const float g = static_cast<float>(std::min<std::int64_t>(faded, 192'000)) / 192000.0f;
            const float expected = rampFrame(played % kFrames) * (1.0f - g) + stream * g;
            if (block[i] != expected && ++mismatches < 5) ADD_FAILURE() << "fade-out sample " << faded;
        }
    }
    EXPECT_EQ(faded, 192'512);
    EXPECT_EQ(mismatches, 0);
    std::vector<float> block(kBlock, stream);
    player->mix(block.data(), kBlock);
    EXPECT_EQ(block, std::vector<float>(kBlock, stream));
}

// A file replaced in place while it plays: nothing of it is read through the
// old format; what was buffered plays out, then the stream; once it has
// stayed as it is for the settle time it is checked again (a stereo file is
// refused by name), and a good file at the path then fades in from its start.
TEST_F(BackupPlayerTest, AFileReplacedInPlaceIsCheckedAgainOnceItStopsChanging) {
    constexpr std::uint32_t kBlock = 4096;
    constexpr float kStream = 0.25f;
    const std::string path = files.make("onair.wav", "ramp", 50'000);
    const std::string stereo = files.make("stereo.wav", "stereo", 50'000);
    const std::string other = files.make("other.wav", "ramp", 30'000);
    make(path);
    player->start();
    std::int64_t played = 0;
    while (!player->onBackup()) {
        mixReady(kBlock, kStream);
        played += kBlock;
    }
    // Played at a card's pace, the reader keeps the ring full.
    ASSERT_TRUE(waitUntil(
        [&] { return player->buffered() + BackupFilePlayer::kReadFrames > BackupFilePlayer::kRingCapacity; }));

    std::filesystem::copy_file(stereo, path, std::filesystem::copy_options::overwrite_existing);
    const std::string changed =
        "Backup file '" + path + "' changed while it played: it is checked again once it stops changing";
    // The old file goes on as it was while the ring holds it, fading out to
    // its last buffered sample, then the stream alone: never a sample of the
    // stereo file read as mono. With a stream at 0.25, each sample tells the
    // file's weight; it falls and never rises, and ends at 0.
    bool streamOnly = false;
    float weight = 1.0f;
    std::int64_t fading = 0;
    for (int b = 0; b < 400 && !(streamOnly && logged(changed) == 1); ++b) {
        const std::vector<float> block = mixAtCardPace(kBlock, kStream);
        for (std::uint32_t i = 0; i < kBlock; ++i, ++played) {
            const float file = rampFrame(played % 50'000);
            const bool apart = std::abs(file - kStream) > 0.05f;  // where the weight shows
            streamOnly = streamOnly || (apart && block[i] == kStream);
            if (streamOnly) {
                ASSERT_EQ(block[i], kStream) << b << " " << i;
            } else if (apart) {
                const float w = (block[i] - kStream) / (file - kStream);
                ASSERT_LE(w, weight + 1e-3f) << "the file's weight rose at " << b << " " << i;
                ASSERT_GE(w, -1e-3f) << b << " " << i;
                if (w < 0.999f) ++fading;
                weight = w;
            }
        }
    }
    ASSERT_TRUE(streamOnly);
    ASSERT_EQ(logged(changed), 1);
    EXPECT_LT(weight, 0.1f) << "the file was cut off, not faded out";
    EXPECT_GT(fading, 1000) << "the buffered end was not faded";

    const std::string refused = "Unsupported format for backup file '" + path +
                                "', please provide a single-channel file at 192kHz samplerate (provided: 2 ch 192000 Hz)";
    clock += 2 * kSecond;
    ASSERT_TRUE(waitUntil([&] {
        clock += kSecond / 10;  // the reader looks ten times a second until the file has settled
        return player->hasError();
    }));
    EXPECT_TRUE(waitLogged(refused));

    std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(waitUntil([&] {
        clock += kSecond / 10;
        return !player->hasError() && player->buffered() >= kBlock;
    }));
    played = 0;
    while (played < 250'000) {
        const std::vector<float> mixed = mixReady(kBlock, kStream);
        for (std::uint32_t i = 0; i < kBlock; ++i, ++played) {
            if (played < BackupFilePlayer::kFadeLength) continue;
            ASSERT_EQ(mixed[i], rampFrame(played % 30'000)) << played;  // from its first frame on
        }
    }
    EXPECT_TRUE(player->onBackup());
    ASSERT_TRUE(waitForEarlierLines());
    EXPECT_EQ(logged(refused), 1);  // the watch thread does not check again what the reader refused
    EXPECT_EQ(logged("Backup file '" + path + "' accepted"), 1);  // the good file copied over the refused one
}

// A new path named while the backup plays is crossed into once the watch
// thread has found it valid: after the cross only the new file plays (its
// frames, below 30,000, stay under every ramp value the old one reaches).
TEST_F(BackupPlayerTest, ANewFileNamedWhileTheBackupPlaysIsCrossedInto) {
    constexpr std::uint32_t kBlock = 4096;
    const std::string next = files.make("next.wav", "ramp", 30'000);
    make(files.make("first.wav", "ramp", 50'000));
    player->start();
    while (!player->onBackup()) mixReady(kBlock, 0.0f);

    ASSERT_TRUE(nameWhilePlaying(next));
    // The ring's half second of the old file, then the one-second cross.
    for (int b = 0; b < 80; ++b) mixReady(kBlock, 0.0f);
    for (int b = 0; b < 10; ++b) {
        const std::vector<float> block = mixReady(kBlock, 0.0f);
        for (std::uint32_t i = 0; i < kBlock; ++i) ASSERT_LE(block[i], rampFrame(29'999)) << b << " " << i;
        for (std::uint32_t i = 1; i < kBlock; ++i) {
            if (block[i] != rampFrame(0)) ASSERT_EQ(block[i] - block[i - 1], 1.0f / 32768.0f) << b << " " << i;
        }
    }
    EXPECT_TRUE(player->onBackup());
}

// The settings name the file after the player is built, as at start-up: the
// backup plays it, and when the watch thread has checked it, it plays on,
// never crossed into itself; the check says once that it was accepted.
TEST_F(BackupPlayerTest, AtStartUpTheFileThatPlaysIsNotCrossedIntoItself) {
    constexpr std::uint32_t kBlock = 4096;
    constexpr std::int64_t kFrames = 250'000;
    const std::string path = files.make("onair.wav", "ramp", kFrames);
    config.settings.backupEnabled.store(false);
    make("");
    config.settings.setText(RuntimeSettings::kBackupFile, path);
    config.settings.backupEnabled.store(true);
    player->start();
    std::int64_t played = 0;
    int mismatches = 0;
    const auto play = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            const std::vector<float> block = mixReady(kBlock, 0.0f);
            for (std::uint32_t i = 0; i < kBlock; ++i, ++played) {
                if (played >= BackupFilePlayer::kFadeLength && block[i] != rampFrame(played % kFrames) &&
                    ++mismatches < 5) {
                    ADD_FAILURE() << "frame " << played << ": " << block[i];
                }
            }
        }
    };
    play(50);
    ASSERT_TRUE(player->onBackup());
    ASSERT_TRUE(waitForWatchPass());
    clock += 2 * kSecond;
    const std::string accepted = "Backup file '" + path + "' accepted";
    for (int b = 0; b < 200 && logged(accepted) == 0; ++b) {
        play(1);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(logged(accepted), 1);
    play(100);  // the ring's half second and more than a cross's second
    ASSERT_TRUE(waitForEarlierLines());
    EXPECT_EQ(loggedContaining("while the backup plays: crossing over to it"), 0);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(logged(accepted), 1);
}

// A new file named while the backup plays, and the old one deleted while the
// cross runs: the cross goes on from the old file's open descriptor, the new
// file plays, nothing is refused, and the next outage plays it again.
TEST_F(BackupPlayerTest, TheOldFileDeletedDuringTheCrossLeavesTheNewOneOnAir) {
    constexpr std::uint32_t kBlock = 4096;
    const std::string first = files.make("first.wav", "ramp", 50'000);
    const std::string next = files.make("next.wav", "ramp", 30'000);
    make(first);
    player->start();
    while (!player->onBackup()) mixReady(kBlock, 0.0f);

    ASSERT_TRUE(nameWhilePlaying(next));
    std::filesystem::remove(first);
    // A block once the ring holds one; a reader that gave up fails the test at once.
    std::vector<float> block(kBlock);
    const auto mixNext = [&] {
        if (!waitUntil([&] { return player->buffered() >= kBlock; }, 2s)) return false;
        std::fill(block.begin(), block.end(), 0.0f);
        player->mix(block.data(), kBlock);
        return true;
    };
    for (int b = 0; b < 80; ++b) ASSERT_TRUE(mixNext()) << b;  // the ring's old file, then the cross
    for (int b = 0; b < 40; ++b) {
        ASSERT_TRUE(mixNext()) << b;
        for (std::uint32_t i = 0; i < kBlock; ++i) ASSERT_LE(block[i], rampFrame(29'999)) << b << " " << i;
    }
    EXPECT_TRUE(player->onBackup());
    EXPECT_FALSE(player->hasError());

    player->stop();
    while (player->onBackup()) ASSERT_TRUE(mixNext());
    clock += 10 * kSecond;
    player->start();  // the second outage
    ASSERT_TRUE(player->playing());
    for (int b = 0; b < 50; ++b) ASSERT_TRUE(mixNext()) << b;  // the fade-in
    for (int b = 0; b < 20; ++b) {
        ASSERT_TRUE(mixNext()) << b;
        for (std::uint32_t i = 0; i < kBlock; ++i) ASSERT_LE(block[i], rampFrame(29'999)) << b << " " << i;
    }
    EXPECT_TRUE(player->onBackup());
    ASSERT_TRUE(waitForEarlierLines());
    EXPECT_EQ(loggedContaining("Failed to open backup file"), 0);
    EXPECT_EQ(loggedContaining("cannot start because player encountered an error before"), 0);
    EXPECT_EQ(loggedContaining("changed while it played"), 0);
}

// What changes the file's metadata only (permissions, a hard link beside it,
// a modification time over the same bytes) is no change: the file plays on
// frame for frame. New bytes of the same size are a change.
TEST_F(BackupPlayerTest, OnlyAChangeOfWhatTheFileHoldsCounts) {
    constexpr std::uint32_t kBlock = 4096;
    constexpr std::int64_t kFrames = 50'000;
    const std::string path = files.make("onair.wav", "ramp", kFrames);
    const std::string other = files.make("other.wav", "pilot", kFrames);  // the same size
    ASSERT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(other));
    make(path);
    player->start();
    std::int64_t played = 0;
    while (!player->onBackup()) {
        mixReady(kBlock, 0.0f);
        played += kBlock;
    }
    const std::string changed = "Backup file '" + path + "' changed while it played";
    const auto playsOn = [&](const char* what) {
        SCOPED_TRACE(what);
        int mismatches = 0;
        std::vector<float> block;
        for (int b = 0; b < 60; ++b) {  // more than the ring: read after the change
            if (!mixWithin(block, kBlock, 0.0f)) {
                ADD_FAILURE() << "the file went off air at block " << b;
                return;
            }
            for (std::uint32_t i = 0; i < kBlock; ++i, ++played) {
                if (block[i] != rampFrame(played % kFrames) && ++mismatches < 3) ADD_FAILURE() << "frame " << played;
            }
        }
        EXPECT_EQ(mismatches, 0);
        EXPECT_TRUE(player->onBackup());
    };
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    playsOn("chmod");
    const auto later = std::filesystem::last_write_time(path) + std::chrono::seconds(5);
    std::filesystem::last_write_time(path, later);
    playsOn("touch");
    std::filesystem::create_hard_link(path, path + ".bak");
    playsOn("a hard link");
    ASSERT_TRUE(waitForEarlierLines());
    EXPECT_EQ(loggedContaining(changed), 0);

    std::filesystem::copy_file(other, path, std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(waitUntil([&] {
        std::vector<float> block(kBlock, 0.0f);
        player->mix(block.data(), kBlock);
        return loggedContaining(changed) == 1;
    }));
}

// A file beyond full scale is said once, with its peak, however often it
// loops or opens again.
TEST_F(BackupPlayerTest, AFileBeyondFullScaleIsSaidOnceWithItsPeak) {
    const std::string path = files.make("loud.wav", "loud", 20'000);
    make(path);
    const std::string said =
        "Backup file '" + path + "' goes beyond full scale (peak 1.500): it is held at full scale on air";
    for (int outage = 0; outage < 2; ++outage) {
        player->start();
        for (int b = 0; b < 60; ++b) mixReady(4096, 0.0f);  // the file looped a dozen times
        EXPECT_TRUE(waitLogged(said));
        clock += 2 * kSecond;
        player->stop();
        while (player->onBackup()) mixReady(4096, 0.0f);
        ASSERT_TRUE(waitUntil([&] { return player->lastCloseTime() == clock.load(); }));  // closed
    }
    ASSERT_TRUE(waitForEarlierLines());
    EXPECT_EQ(logged(said), 1);
    EXPECT_EQ(posted(said), 1);
}

// A block far longer than the mixer's scratch is taken in pieces, each faded
// whole or, when the ring cannot fill it, left to the stream.
TEST_F(BackupPlayerTest, LongBlocksAreMixedInPieces) {
    make(files.make("ramp.wav", "ramp", 50'000));
    player->start();
    ASSERT_TRUE(waitUntil([&] { return player->buffered() + 1024 > BackupFilePlayer::kRingCapacity; }));
    std::vector<float> block(BackupFilePlayer::kRingCapacity + 1, 0.5f);
    player->mix(block.data(), static_cast<std::uint32_t>(block.size()));
    EXPECT_GE(player->fadePosition(), 24u * 4096u);
    EXPECT_EQ(block[0], 0.5f);  // weight 0
    EXPECT_NE(block[1], 0.5f);
}

// The output's own pilot block by block, from a phase (cycles) on, and the
// pilot each block holds once mixed: its lowest level against the output's
// and its widest phase error, in degrees, over the blocks judged.
class OutputPilot {
public:
    static constexpr double kStep = 19'000.0 / 192'000.0;  // cycles per sample
    static constexpr double kLevel = 0.09;

    explicit OutputPilot(double phase) : phase_(phase) {}
    double phase() const { return phase_; }

    // The next `n` samples of the output: its pilot alone.
    std::vector<float> block(std::uint32_t n) const {
        std::vector<float> out(n);
        for (std::uint32_t i = 0; i < n; ++i) out[i] = static_cast<float>(kLevel * std::sin(2 * M_PI * at(i)));
        return out;
    }
    // Judges the block as mixed (whole pilot periods), then moves on past it.
    void judge(const std::vector<float>& mixed) {
        double re = 0.0, im = 0.0;
        for (std::uint32_t i = 0; i < mixed.size(); ++i) {
            re += mixed[i] * std::sin(2 * M_PI * at(i));
            im += mixed[i] * std::cos(2 * M_PI * at(i));
        }
        lowest = std::min(lowest, 2.0 * std::hypot(re, im) / static_cast<double>(mixed.size()) / kLevel);
        widest = std::max(widest, std::abs(std::atan2(im, re)) * 180.0 / M_PI);
        skip(static_cast<std::uint32_t>(mixed.size()));
    }
    void skip(std::uint32_t n) {
        phase_ += n * kStep;
        phase_ -= std::floor(phase_);
    }

    double lowest = 1.0;
    double widest = 0.0;

private:
    double at(std::uint32_t i) const { return phase_ + i * kStep; }
    double phase_;
};

// The file's pilot joins the output's in phase: whatever the output's phase
// when the fade-in begins, the pilot keeps its level and phase through it and
// through the fade-out (blocks of 20 pilot periods, judged each as a whole).
TEST_F(BackupPlayerTest, FadesKeepThePilotInPhase) {
    constexpr std::uint32_t kBlock = 20 * BackupFilePlayer::kPilotPeriod;
    make(files.make("pilot.wav", "pilot", 96'000));
    for (const double outputPhase : {0.0, 0.25, 0.61}) {
        SCOPED_TRACE(outputPhase);
        player->start();
        ASSERT_TRUE(waitUntil([&] { return player->buffered() >= kBlock + BackupFilePlayer::kPilotPeriod; }));
        OutputPilot pilot(outputPhase);
        bool stopped = false;
        for (int block = 0; block < 120; ++block) {
            if (block == 60) {
                player->stop();
                stopped = true;
            }
            std::vector<float> out = pilot.block(kBlock);
            ASSERT_TRUE(waitUntil([&] { return player->buffered() >= kBlock || (stopped && !player->onBackup()); }));
            player->mix(out.data(), kBlock, pilot.phase());
            pilot.judge(out);
        }
        EXPECT_FALSE(player->onBackup());  // both fades are over
        EXPECT_GT(pilot.lowest, 0.97);
        EXPECT_LT(pilot.widest, 2.0);
    }
}

// A stop during the fade-in turns the fade round from the weight it reached,
// back to the stream at the crossfade's pace; a stop before anything of the
// file was blended returns to the stream at once.
TEST_F(BackupPlayerTest, AStopDuringTheFadeInTurnsTheFadeRound) {
    constexpr std::int64_t kFrames = 250'000;
    constexpr std::uint32_t kBlock = 4096;
    constexpr float kStream = 0.5f;
    constexpr float kLength = static_cast<float>(BackupFilePlayer::kFadeLength);
    make(files.make("ramp.wav", "ramp", kFrames));
    player->start();
    player->stop();  // nothing blended yet
    EXPECT_FALSE(player->onBackup());
    std::vector<float> untouched(kBlock, kStream);
    player->mix(untouched.data(), kBlock);
    EXPECT_EQ(untouched, std::vector<float>(kBlock, kStream));

    player->start();
    std::int64_t played = 0;
    for (int b = 0; b < 25; ++b, played += kBlock) mixReady(kBlock, kStream);
    const std::uint32_t reached = player->fadePosition();
    ASSERT_EQ(reached, 25u * kBlock);
    player->stop();
    EXPECT_FALSE(player->playing());
    EXPECT_TRUE(player->onBackup());  // fading out
    std::int64_t back = 0;
    int mismatches = 0;
    while (player->onBackup() && back < 2 * kFrames) {
        const std::vector<float> block = mixReady(kBlock, kStream);
        for (std::uint32_t i = 0; i < kBlock; ++i, ++back, ++played) {
            const float g = static_cast<float>(std::min<std::int64_t>(BackupFilePlayer::kFadeLength - reached + back,
                                                                      BackupFilePlayer::kFadeLength)) /
                            kLength;
            const float expected = rampFrame(played % kFrames) * (1.0f - g) + kStream * g;
            if (block[i] != expected && ++mismatches < 5) {
                ADD_FAILURE() << "sample " << back << " of the way back: " << block[i] << " instead of " << expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GE(back, reached);  // as long back as it had come
    EXPECT_LT(back, reached + kBlock);
    std::vector<float> block(kBlock, kStream);
    player->mix(block.data(), kBlock);
    EXPECT_EQ(block, std::vector<float>(kBlock, kStream));
}

// BaRestTm: 0 h rewinds at every start, 24 h always resumes, 1 h resumes when
// the file was closed less than an hour ago.
TEST_F(BackupPlayerTest, RewindRule) {
    const std::string path = files.make("ramp.wav", "ramp", 60'000);  // every frame value tells its place
    struct Case {
        std::int32_t rewindSeconds;
        std::int64_t idleSeconds;
        bool rewinds;
    };
    const Case cases[] = {{0, 0, true}, {3600, 3599, false}, {3600, 3600, true}, {86'400, 1'000'000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rewindSeconds) + " s, idle " + std::to_string(c.idleSeconds) + " s");
        config.settings.backupRewindSeconds.store(c.rewindSeconds);
        make(path);
        player->start();  // the first start plays from the first frame
        mixReady(4096, 0.0f);
        clock += 7 * kSecond;
        const std::int64_t closedAt = clock.load();
        player->stop();  // still fading in: the fade turns round, then the reader closes the file
        mixReady(4096, 0.0f);
        EXPECT_FALSE(player->onBackup());
        ASSERT_TRUE(waitUntil([&] { return player->lastCloseTime() == closedAt; }));
        clock += c.idleSeconds * kSecond;
        player->start();
        // With a silent stream, sample i of the fade is frame * i / 192000.
        const std::vector<float> block = mixReady(4096, 0.0f);
        const float frameValue = block[1000] / (1000.0f / 192000.0f);
        const long frame = std::lround(frameValue * 32768.0f) + 32768 - 1000;
        // Resuming goes on after what was buffered before the stop (the
        // file's frame 0 only by a chance of one in 60,000).
        if (c.rewinds) {
            EXPECT_EQ(frame, 0);
        } else {
            EXPECT_NE(frame, 0);
        }
        player.reset();
    }
}

// Files that cannot play: the constructor's check and the reader report them,
// the reader latches, a second start is refused once, and the stream stays on
// air.
// A file found unusable at the start-up check is known to be: a start is
// refused (once until the next stop) and not announced, and the stream stays.
TEST_F(BackupPlayerTest, UnusableFilesKeepTheStreamOnAir) {
    std::filesystem::create_directory(files.path("folder.wav"));
    struct Case {
        std::string path;
        std::string checked;  // what the constructor's check says, naming the file
    };
    const std::string refused =
        "Backup player start requested, but cannot start because player encountered an error before (see log)";
    const auto unsupported = [](const std::string& path, const char* provided) {
        return "Unsupported format for backup file '" + path +
               "', please provide a mono file at 192kHz samplerate (provided: " + provided + ")";
    };
    // A failure to open names the file, a control byte of its name shown escaped.
    const auto failed = [](const std::string& shownPath, const char* reason) {
        return "Failed to open backup file '" + shownPath + "': " + reason;
    };
    const std::string missing =
        failed(files.path("M\xC3\xBCsik caf\xC3\xA9 \xE2\x82\xAC\\x01.wav"), "No such file or directory");
    const auto notRegular = [&](const std::string& path) { return failed(path, "Not a regular file"); };
    const std::string emptyPath = files.make("empty.wav", "empty");
    const Case cases[] = {
        {files.path("M\xC3\xBCsik caf\xC3\xA9 \xE2\x82\xAC\x01.wav"), missing},
        {files.make("stereo.wav", "stereo"), unsupported(files.path("stereo.wav"), "2 ch 192000 Hz")},
        {files.make("48k.wav", "rate48k"), unsupported(files.path("48k.wav"), "1 ch 48000 Hz")},
        {emptyPath, "Backup file '" + emptyPath + "' holds no audio frames"},
        {files.path("folder.wav"), notRegular(files.path("folder.wav"))},
        {files.fifo("pipe.wav"), notRegular(files.path("pipe.wav"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int checkedBefore = posted(c.checked);
        const int refusedBefore = posted(refused);
        make(c.path);
        EXPECT_EQ(posted(c.checked), checkedBefore + 1);
        EXPECT_TRUE(player->hasError());
        player->start();
        player->start();
        player->stop();  // the next refusal is reported again
        player->start();
        player->start();
        EXPECT_EQ(posted(refused), refusedBefore + 2);
        EXPECT_FALSE(player->playing());
        std::vector<float> block(4096, 0.125f);
        player->mix(block.data(), 4096);
        EXPECT_EQ(block, std::vector<float>(4096, 0.125f));
        player.reset();
    }
    ASSERT_TRUE(waitForEarlierLines());
    EXPECT_EQ(logged(refused), 12);
    EXPECT_EQ(posted("Started backup file player"), 0);
}

TEST_F(BackupPlayerTest, AFileCutShortReportsLibsndfilesText) {
    make(files.make("cut.wav", "headercut"));
    ASSERT_EQ(messages.lines().size(), 1u);
    const std::string body = messages.bodies()[0];
    const std::string head = "Failed to open backup file '" + files.path("cut.wav") + "': ";
    EXPECT_EQ(body.rfind(head, 0), 0u) << body;
    EXPECT_GT(body.size(), head.size() + 1);
    EXPECT_EQ(body.find("Libsndfile not available"), std::string::npos);
}

// A file whose data stops before its header says plays what it holds, in a loop.
TEST_F(BackupPlayerTest, AFileWhoseDataIsCutPlaysWhatItHolds) {
    make(files.make("datacut.wav", "datacut", 3000));
    EXPECT_TRUE(messages.lines().empty());
    player->start();
    std::int64_t played = 0;
    int mismatches = 0;
    while (played < 200'000) {
        const std::vector<float> block = mixReady(4096, 0.0f);
        for (std::uint32_t i = 0; i < 4096; ++i, ++played) {
            if (played >= BackupFilePlayer::kFadeLength && block[i] != rampFrame(played % 3000)) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(BackupPlayerTest, SamplesThatAreNotNumbersPlayAsSilence) {
    make(files.make("nan.wav", "floatnan", 4096));
    player->start();
    std::vector<float> block;
    for (int i = 0; i < 48; ++i) block = mixReady(4096, 0.0f);  // past the fade: frames 0 to 4095
    for (int i = 0; i < 16; ++i) {
        const float expected = i == 5 || i == 7 || i == 9 ? 0.0f : static_cast<float>(i) / 65536.0f;
        EXPECT_EQ(block[i], expected) << i;
    }
    player.reset();  // the warning comes once per opening, not per loop
    EXPECT_TRUE(waitLogged("Backup file holds samples that are not numbers; they play as silence"));
    ASSERT_TRUE(waitForEarlierLines());
    EXPECT_EQ(logged("Backup file holds samples that are not numbers; they play as silence"), 1);
}

TEST_F(BackupPlayerTest, WithoutLibsndfileTheDecoderRunsOn) {
    BackupFilePlayer::Options options;
    options.sndfileLibrary = "libsndfile-absent.so.9";
    make(files.make("ramp.wav", "ramp"), options);
    const std::string unavailable = "Failed to open backup file '" + files.path("ramp.wav") + "': Libsndfile not available";
    EXPECT_EQ(posted(unavailable), 1);
    EXPECT_TRUE(player->hasError());
    player->start();
    EXPECT_FALSE(player->playing());
    std::vector<float> block(4096, 0.25f);
    player->mix(block.data(), 4096);
    EXPECT_EQ(block, std::vector<float>(4096, 0.25f));
}

// A changed path is checked once, after it has stayed put for more than the
// settle time; a good new file lifts the latch.
TEST_F(BackupPlayerTest, WatchChecksASettledNewPath) {
    const std::string good = files.make("good.wav", "ramp", 50'000);
    const std::string stereo = files.make("stereo.wav", "stereo");
    const std::string wide = files.make("wide.wav", "rate48k");
    make(files.path("missing.wav"));
    player->start();
    ASSERT_TRUE(waitUntil([&] { return player->hasError(); }));

    const std::string stereoText = "Unsupported format for backup file '" + stereo +
                                   "', please provide a mono file at 192kHz samplerate (provided: 2 ch 192000 Hz)";
    const std::string wideText = "Unsupported format for backup file '" + wide +
                                 "', please provide a mono file at 192kHz samplerate (provided: 1 ch 48000 Hz)";
    config.settings.setText(RuntimeSettings::kBackupFile, stereo);
    ASSERT_TRUE(waitForWatchPass());
    config.settings.setText(RuntimeSettings::kBackupFile, wide);
    ASSERT_TRUE(waitForWatchPass());
    ASSERT_TRUE(waitForEarlierLines());
    EXPECT_EQ(logged(wideText), 0);  // the settle time has not passed on the player's clock
    clock += kSecond + 1;
    EXPECT_TRUE(waitLogged(wideText));
    ASSERT_TRUE(waitForWatchPass());
    ASSERT_TRUE(waitForEarlierLines());
    EXPECT_EQ(logged(stereoText), 0);  // only the path seen last
    EXPECT_EQ(logged(wideText), 1);
    EXPECT_TRUE(player->hasError());

    config.settings.backupEnabled.store(false);  // not followed while the backup is off
    config.settings.setText(RuntimeSettings::kBackupFile, good);
    clock += 2 * kSecond;
    // While the backup is off a pass of the watch thread reads nothing that
    // could be counted, so five of its 10 ms periods stand in.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(player->hasError());
    config.settings.backupEnabled.store(true);
    ASSERT_TRUE(waitForWatchPass());  // seen now, checked a settle time later
    EXPECT_TRUE(player->hasError());
    clock += 2 * kSecond;
    ASSERT_TRUE(waitUntil([&] { return !player->hasError(); }));
    player->stop();
    player->start();
    EXPECT_TRUE(player->playing());
    mixReady(4096, 0.0f);
}

// A start during the fade-out goes on with the file where it is and fades back
// in from the mix it had reached, whatever the rewind setting says.
TEST_F(BackupPlayerTest, AStartDuringTheFadeOutFadesBackInFromWhereItIs) {
    constexpr std::int64_t kFrames = 250'000;
    config.settings.backupRewindSeconds.store(3600);
    make(files.make("ramp.wav", "ramp", kFrames));
    constexpr std::uint32_t kBlock = 4096;
    constexpr float kLength = static_cast<float>(BackupFilePlayer::kFadeLength);
    player->start();
    std::int64_t played = 0;
    while (!player->onBackup()) {
        mixReady(kBlock, 0.0f);
        played += kBlock;
    }
    player->stop();
    std::uint32_t faded = 0;
    for (int i = 0; i < 10; ++i, faded += kBlock, played += kBlock) mixReady(kBlock, 0.0f);
    clock += 2 * 3600 * kSecond;

    player->start();
    EXPECT_TRUE(player->playing());
    EXPECT_FALSE(player->onBackup());  // fading in again, not cut over
    // With a silent stream a sample is its frame times the backup's weight:
    // the frame after the last one played, at the weight the fade-out reached.
    const std::vector<float> block = mixReady(kBlock, 0.0f);
    int mismatches = 0;
    for (std::uint32_t i = 0; i < kBlock; ++i) {
        const float g = static_cast<float>(BackupFilePlayer::kFadeLength - faded + i) / kLength;
        const float expected = rampFrame((played + i) % kFrames) * g;
        if (block[i] != expected && ++mismatches < 5) {
            ADD_FAILURE() << "sample " << i << ": " << block[i] << " instead of " << expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
    std::uint32_t fadedIn = kBlock;
    while (!player->onBackup() && fadedIn < BackupFilePlayer::kFadeLength) {
        mixReady(kBlock, 0.0f);
        fadedIn += kBlock;
    }
    EXPECT_TRUE(player->onBackup());
    EXPECT_GE(fadedIn, faded);  // the way back is as long as the way out was
    EXPECT_LT(fadedIn, faded + kBlock);
    EXPECT_EQ(posted("Started backup file player"), 2);
}

// A loader whose reads wait while the test holds them: a file on a slow disk.
class HeldReads final : public LibsndFileLoader {
public:
    struct Gate {
        std::atomic<bool> hold{false};
        std::atomic<bool> waiting{false};
    };
    explicit HeldReads(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    SNDFILE* sfOpen(const char* path, int mode, SF_INFO* info) override { return real_.sfOpen(path, mode, info); }
    SNDFILE* sfOpenVirtual(SF_VIRTUAL_IO* io, int mode, SF_INFO* info, void* user) override {
        return real_.sfOpenVirtual(io, mode, info, user);
    }
    int sfClose(SNDFILE* handle) override { return real_.sfClose(handle); }
    const char* sfStrerror(SNDFILE* handle) override { return real_.sfStrerror(handle); }
    sf_count_t sfSeek(SNDFILE* handle, sf_count_t frames, int whence) override {
        return real_.sfSeek(handle, frames, whence);
    }
    sf_count_t sfReadfFloat(SNDFILE* handle, float* buffer, sf_count_t frames) override {
        while (gate_->hold.load()) {
            gate_->waiting.store(true);
            std::this_thread::sleep_for(1ms);
        }
        gate_->waiting.store(false);
        return real_.sfReadfFloat(handle, buffer, frames);
    }
    bool isAvailable() const override { return real_.isAvailable(); }

private:
    std::shared_ptr<Gate> gate_;
    LibsndFileLoaderImplementation real_;
};

// The callback's calls never wait for the reader, not even while a read of
// the file hangs.
TEST_F(BackupPlayerTest, TheCallbackNeverWaitsForAFileRead) {
    auto gate = std::make_shared<HeldReads::Gate>();
    BackupFilePlayer::Options options;
    options.makeLoader = [gate] { return std::make_unique<HeldReads>(gate); };
    make(files.make("ramp.wav", "ramp", 50'000), options);
    gate->hold.store(true);
    player->start();
    ASSERT_TRUE(waitUntil([&] { return gate->waiting.load(); }));  // the reader is inside a read

    std::atomic<bool> done{false};
    std::thread callback([&] {
        player->stop();
        player->start();
        std::vector<float> block(4096, 0.0f);
        player->mix(block.data(), 4096);
        player->stop();
        done.store(true);
    });
    const bool prompt = waitUntil([&] { return done.load(); }, 5s);
    gate->hold.store(false);
    callback.join();
    EXPECT_TRUE(prompt) << "the callback waited for the held read";
    EXPECT_EQ(posted("Stopped backup file player"), 2);
}

// A fade-in the reader falls behind holds still: the blocks the ring cannot
// fill pass with the output's pilot alone, in steps that are no whole number
// of pilot periods, as a card's are. Once the reader is back the fade goes on
// with the file's pilot in phase with the output's (blocks of 20 pilot
// periods judged as in the test above).
TEST_F(BackupPlayerTest, AFadeInHeldUpByTheReaderGoesOnInPhase) {
    constexpr std::uint32_t kBlock = 20 * BackupFilePlayer::kPilotPeriod;
    constexpr std::uint32_t kHeldBlock = 1000;
    auto gate = std::make_shared<HeldReads::Gate>();
    BackupFilePlayer::Options options;
    options.makeLoader = [gate] { return std::make_unique<HeldReads>(gate); };
    make(files.make("pilot.wav", "pilot", 96'000), options);
    player->start();
    ASSERT_TRUE(waitUntil([&] { return player->buffered() >= 4 * kBlock; }));

    OutputPilot pilot(0.3);
    int passed = 0;  // blocks that passed with the output's pilot alone
    const auto mixBlock = [&](std::uint32_t n, bool judged) {
        std::vector<float> out = pilot.block(n);
        const std::vector<float> alone = out;
        player->mix(out.data(), n, pilot.phase());
        if (out == alone) ++passed;
        if (judged) {
            pilot.judge(out);
        } else {
            pilot.skip(n);
        }
    };
    // The reader stops in its next read, which a full ring waits for until a
    // block is mixed; then what the ring held, and three held blocks.
    gate->hold.store(true);
    mixBlock(kBlock, true);
    ASSERT_TRUE(waitUntil([&] { return gate->waiting.load(); }));
    while (player->buffered() >= kBlock) mixBlock(kBlock, true);
    while (passed < 3) mixBlock(kHeldBlock, false);
    const std::uint32_t held = player->fadePosition();
    ASSERT_GT(held, 0u);
    ASSERT_LT(held, BackupFilePlayer::kFadeLength);
    gate->hold.store(false);
    for (int block = 0; block < 60; ++block) {
        ASSERT_TRUE(waitUntil([&] { return player->buffered() >= kBlock + BackupFilePlayer::kPilotPeriod; }));
        mixBlock(kBlock, true);
    }
    EXPECT_TRUE(player->onBackup());  // the fade went on and is over
    EXPECT_GT(pilot.lowest, 0.97);
    EXPECT_LT(pilot.widest, 2.0);
}

// Start and stop race the reader: every start that rewinds plays the file's
// first frame first, never a sample buffered before it.
TEST_F(BackupPlayerTest, StartStopCyclesAgainstTheReader) {
    make(files.make("ramp.wav", "ramp", 20'000));
    int faded = 0;
    for (int cycle = 0; cycle < 10'000; ++cycle) {
        player->start();
        // Now and then the reader is let in first, so that some starts are
        // heard through, however the two threads happen to be scheduled.
        if (cycle % 1000 == 0) ASSERT_TRUE(waitUntil([&] { return player->buffered() >= 64; })) << cycle;
        std::vector<float> block(64, 0.0f);
        player->mix(block.data(), 64);
        if (block[1] != 0.0f) {
            ++faded;
            const float g = 1.0f / 192000.0f;
            EXPECT_NEAR(block[1] / g, rampFrame(1), 1e-3) << cycle;
            EXPECT_NEAR(block[2] / (2 * g), rampFrame(2), 1e-3) << cycle;
        }
        player->stop();
        // A fade that began turns round; the next start is from idle once it is over.
        for (int b = 0; player->onBackup() && b < 1000; ++b) {
            std::vector<float> back(64, 0.0f);
            player->mix(back.data(), 64);
            if (player->onBackup()) std::this_thread::sleep_for(100us);
        }
        ASSERT_FALSE(player->onBackup()) << cycle;
        if (cycle % 1000 == 0) std::this_thread::sleep_for(2ms);
    }
    EXPECT_GT(faded, 0);
}

// An unusable file leaves the reader waiting, not spinning.
TEST(BackupPlayerIdle, ReaderOfAnUnusableFileWaits) {
    outtest::BackupFiles files;
    std::filesystem::create_directory(files.path("folder.wav"));
    const std::string paths[] = {files.make("empty.wav", "empty"), files.path("folder.wav"), files.fifo("pipe.wav")};
    std::vector<std::unique_ptr<QuendrixInstanceConfig>> configs;
    std::vector<std::unique_ptr<BackupFilePlayer>> players;
    for (const std::string& path : paths) {
        configs.push_back(std::make_unique<QuendrixInstanceConfig>());
        configs.back()->settings.setText(RuntimeSettings::kBackupFile, path);
        players.push_back(std::make_unique<BackupFilePlayer>(configs.back().get()));
        players.back()->start();
    }
    for (auto& p : players) ASSERT_TRUE(waitUntil([&] { return p->hasError(); }));
    // Only the readers are measured: the watch threads wake by design, and a
    // sanitizer's own threads bill the process too. A spinning reader would
    // take some 200 ticks in the two seconds; three waiting ones take none,
    // give or take a tick the sampling lands on them.
    const auto before = platformtest::threadCpuTicks();
    std::this_thread::sleep_for(2s);
    const auto after = platformtest::threadCpuTicks();
    ASSERT_EQ(before.count("BackupReader"), 1u);
    EXPECT_LE(after.at("BackupReader") - before.at("BackupReader"), 3);
}

}  // namespace
