// The display producers against real display histories: the colour levels,
// the column read-out, spectrum frames checked against an independent
// numerical peer, waveform scrolling, levels, and readers beside a writer
// that makes the history grow.

#include "web/display_producers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/old_samples.h"
#include "params/param_display.h"
#include "params/param_owner.h"
#include "params/parameter_model.h"
#include "web/level_readout.h"
#include "web/level_tables.h"

namespace {

using web::DisplayProducers;
using web::LevelTables;

constexpr double kPi = 3.14159265358979323846;

// Writes `count` samples of `signal(n)` (full scale 1.0) in blocks, continuing at `next`.
template <typename Signal>
void feed(OldSamples& history, std::int64_t& next, std::int64_t count, Signal signal) {
    // Splits the count into blocks of at most 1,024: 2,500 samples go out as 1,024, 1,024 and 452.
    // `next` is the caller's running sample number, so a later call continues the signal without a
    // jump in phase.
    std::vector<float> block(1024);
    for (std::int64_t done = 0; done < count;) {
        const auto piece = static_cast<std::int32_t>(std::min<std::int64_t>(1024, count - done));
        for (std::int32_t i = 0; i < piece; ++i) block[static_cast<std::size_t>(i)] = signal(next + i);
        history.write(block.data(), piece);
        next += piece;
        done += piece;
    }
}

class DisplayFixture : public ::testing::Test {
protected:
    DisplayFixture() : model_(owner_) {}

    ParamOwner owner_;
    ParameterModel model_;
    DisplayProducers producers_;
};

TEST(LevelTablesTest, ColourLevelsFollowTheWeightRule) {
    const char* printed[8][8] = {
        {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
        {"3000", "3000", "3100", "3100", "2200", "1300", "1300", "0300"},
        {"3010", "3010", "3110", "2100", "2200", "1200", "1301", "0301"},
        {"3010", "3010", "2010", "2110", "2211", "1201", "0201", "0301"},
        {"2020", "2020", "2020", "2121", "2222", "1212", "0202", "0202"},
        {"1030", "1030", "1020", "1021", "1122", "0112", "0102", "0103"},
        {"1030", "1030", "1031", "0021", "0022", "0012", "0113", "0103"},
        {"0030", "0030", "0031", "0031", "0022", "0013", "0013", "0003"},
    };
    const web::ColourLevelTable table = web::makeColourLevelTable();
    for (int ry = 0; ry < 8; ++ry) {
        for (int cx = 0; cx < 8; ++cx) {
            std::string entry;
            for (const std::uint8_t level : table[ry][cx]) entry += static_cast<char>('0' + level);
            EXPECT_EQ(entry, printed[ry][cx]) << "row " << ry << " column " << cx;
        }
    }
}

TEST(LevelTablesTest, ColumnReadOutFillsLevelsACoulmnLacks) {
    struct Case {
        std::vector<std::array<int, 3>> marks;  // level, top row, bottom row
        std::array<std::uint16_t, 6> words;
    };
    // Words 0 to 2 are the top rows of levels 1, 2 and 3; words 3 to 5 are the rows just past the
    // bottom of levels 3, 2 and 1. A missing value repeats the word before it, and a missing word
    // 3 is word 2 plus one. With level 1 alone on rows 10 to 20 the tops become 10, 10, 10, then
    // come 10 + 1 = 11, 11 again and 20 + 1 = 21. With no marks the tops are 9999 and the ends
    // 10000.
    const std::vector<Case> cases = {
        {{}, {9999, 9999, 9999, 10000, 10000, 10000}},
        {{{3, 40, 42}}, {9999, 9999, 40, 43, 43, 43}},
        {{{1, 10, 20}}, {10, 10, 10, 11, 11, 21}},
        {{{1, 10, 20}, {2, 12, 18}, {3, 14, 16}}, {10, 12, 14, 17, 19, 21}},
    };
    for (const Case& c : cases) {
        LevelTables tables;
        tables.clear(8);
        for (const auto& [level, top, bottom] : c.marks) {
            tables.mark(level, 5, top);
            tables.mark(level, 5, bottom);
        }
        EXPECT_EQ(tables.columnWords(5, false), c.words);
    }
    // A point on a pixel corner marks that pixel alone, at level 3.
    LevelTables tables;
    tables.stamp(7.0f, 30.0f);
    EXPECT_EQ(tables.top(3, 7), 30);
    EXPECT_EQ(tables.bottom(3, 7), 30);
    EXPECT_EQ(tables.top(1, 8), LevelTables::kNoTop);
    // Wave pictures hold every value to 0..32767 first.
    tables.mark(1, 9, 40000);
    // Word 5 is one past the bottom row of level 1: 40000 is held to 32767, and one more gives
    // 32768.
    EXPECT_EQ(tables.columnWords(9, true)[5], 32768);
}

// history_ must stay declared before display_, which is built with its address; model_ comes from
// the base class and is ready before both.
class SpectrumTest : public DisplayFixture {
protected:
    SpectrumTest() : history_(192000.0f, true), display_(model_.header(10251), &history_) {}

    // The frame after `count` samples of `signal`.
    template <typename Signal>
    int frame(int width, int height, Signal signal) {
        std::int64_t next = 0;
        feed(history_, next, 24000, signal);
        history_.anchorColumn(3);
        return producers_.readSpectrum(3, width, height, display_, history_);
    }

    OldSamples history_;
    PMpx display_;
};

TEST_F(SpectrumTest, SilenceMarksOnlyTheBottomRow) {
    const int columns = frame(1024, 50, [](std::int64_t) { return 0.0f; });
    EXPECT_EQ(columns, 1024);
    const LevelTables& tables = producers_.tables();
    for (int x = 0; x < columns; ++x) {
        for (int level = 1; level <= 3; ++level) {
            if (tables.top(level, x) == LevelTables::kNoTop) continue;
            EXPECT_EQ(tables.top(level, x), 49) << x;
            EXPECT_EQ(tables.bottom(level, x), 49) << x;
        }
    }
    // The loop skips levels without marks, so this line proves that at least one mark was made;
    // row 49 is the last of 50.
    EXPECT_EQ(tables.top(3, 0), 49);
}

TEST_F(SpectrumTest, AToneLandsWhereAnIndependentTransformPutsIt) {
    const double amplitude = 0.1;  // -20 dBFS
    // Width and height are written out again in the script below as w and h; change both places
    // together.
    const int width = 1024;
    const int height = 300;
    const int columns = frame(width, height, [&](std::int64_t n) {
        return static_cast<float>(amplitude * std::sin(2.0 * kPi * 19000.0 * static_cast<double>(n) / 192000.0));
    });
    ASSERT_EQ(columns, 1024);
    const LevelTables& tables = producers_.tables();
    int peakColumn = 0;
    int peakRow = height;
    for (int x = 0; x < columns; ++x) {
        for (int level = 1; level <= 3; ++level) {
            // Rows count downwards, so the smallest top is the highest point of the trace. The
            // strict comparison keeps the first column of a tie, as numpy's argmin does.
            if (tables.top(level, x) < peakRow) {
                peakRow = tables.top(level, x);
                peakColumn = x;
            }
        }
    }
    // The peer: numpy's transform of the same tone, windowed and scaled as the display's rule says.
    const std::string script =
        "import numpy as np\n"
        "n = 8192; h = 300.0; w = 1024\n"
        "x = 0.1 * 32768 * np.sin(2 * np.pi * 19000 * np.arange(n) / 192000)\n"
        "j = np.arange(n // 2) / n\n"
        "half = 0.3635819 - 0.4891775 * np.cos(2*np.pi*j) + 0.1365995 * np.cos(4*np.pi*j) - 0.0106411 * np.cos(6*np.pi*j)\n"
        "v = 0.5 * np.abs(np.fft.rfft(x * np.concatenate([half, half[::-1]])))\n"
        "b = int(n * 62000 / 192000)\n"
        "v = v[:b]\n"
        "s = v + np.concatenate([[0], v[:-1]]) + np.concatenate([[0, 0], v[:-2]])\n"
        "t = -20 / (90 * np.log(10)) * np.log(s / 1.1e8 + 1e-35)\n"
        "y = np.minimum(h - 1.1, h * np.clip(t, 0, 2))\n"
        "i = int(np.argmin(y))\n"
        "print(i * (w - 1) / b, y[i])\n";
    // The shell takes the script between single quotes, so the script itself must not contain one.
    const std::string command = "/usr/bin/python3 -c '" + script + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    double column = 0.0;
    double row = 0.0;
    const int read = std::fscanf(pipe, "%lf %lf", &column, &row);
    ::pclose(pipe);
    // popen starts a shell, so its pipe can be valid even when Python or numpy is not there; the
    // failure shows here, when fewer than two numbers were read.
    ASSERT_EQ(read, 2);
    // 19 kHz lies at bin 19000 * 8192 / 192000 = 810.7. The sum over each bin and the two below it
    // peaks at bin 812, which with 2,645 bins spread over 1,023 steps is column 314.
    EXPECT_NEAR(peakColumn, column, 1.0);
    EXPECT_NEAR(peakRow, row, 1.0);
}

TEST(WaveWindow, FollowsTheTimeBaseOrItsMaster) {
    ParamOwner owner;
    ParameterModel model(owner);
    OldSamples history(192000.0f, false);
    PWave master(model.header(10172), &history, nullptr, false, 0.025f, true);
    PWave linked(model.header(10173), &history, &master, false, 1.0f, true);
    PWave counted(model.header(10252), &history, nullptr, false, -1000.0f, false);
    // 0.025 s at 192 kHz is 4,800 samples. The linked wave takes its master's window over its own
    // 1.0 s, and a negative time base is a sample count: -1000 gives 1,000 samples.
    EXPECT_EQ(web::windowSamples(master, 192000.0f), 4800);
    EXPECT_EQ(web::windowSamples(linked, 192000.0f), 4800);
    EXPECT_EQ(web::windowSamples(counted, 192000.0f), 1000);
}

TEST_F(DisplayFixture, AnUntriggeredWaveScrollsByItsNewSamples) {
    // A 1 kHz history and a window of 1,000 samples: one second, too long for the trigger.
    OldSamples history(1000.0f, false);
    PWave display(model_.header(10252), &history, nullptr, false, -1000.0f, false);
    std::int64_t next = 0;
    const auto ramp = [](std::int64_t n) { return static_cast<float>(n % 1000) * 0.0003f; };
    web::WavePicture picture;
    // The history grows to hold the window with its margin first.
    for (int attempt = 0; attempt < 50; ++attempt) {
        feed(history, next, 4096, ramp);
        history.anchorColumn(0);
        picture = producers_.readWave(0, 101, 60, display, history, false);
        if (history.length() >= 1000 + 65536) break;
    }
    ASSERT_GE(history.length(), 1000 + 65536);
    // This write and read set a known starting picture, so exactly 100 new samples lie between it
    // and the next.
    feed(history, next, 100, ramp);
    history.anchorColumn(0);
    producers_.readWave(0, 101, 60, display, history, false);
    feed(history, next, 100, ramp);
    history.anchorColumn(0);
    picture = producers_.readWave(0, 101, 60, display, history, false);
    // 101 columns are 100 steps for 1,000 samples, ten samples a step, so 100 new samples scroll
    // by 10. The first column to draw is 97 - 10 = 87, 97 being the scroll of a whole picture.
    EXPECT_EQ(picture.scroll, 10);
    EXPECT_EQ(picture.firstColumn, 87);
    // A forced picture is drawn whole.
    picture = producers_.readWave(0, 101, 60, display, history, true);
    // Nothing was written since the last picture, so the flag alone brings the whole redraw.
    EXPECT_EQ(picture.firstColumn, 0);
    EXPECT_EQ(picture.scroll, 97);
}

TEST(LevelReadOut, FullScaleAndSilence) {
    const auto text = [](const web::Level& level) {
        char out[64];
        std::snprintf(out, sizeof out, "%f/%f", static_cast<double>(level.value), static_cast<double>(level.decibels));
        return std::string(out);
    };
    // Levels are on the 16-bit scale, 32768 being 1.0 or 0 dB; silence stops at -120 dB, where a
    // logarithm of zero would be minus infinity.
    EXPECT_EQ(text(web::levelOf(32768.0f)), "1.000000/0.000000");
    EXPECT_EQ(text(web::levelOf(0.0f)), "0.000000/-120.000000");
    OldSamples history(192000.0f, false);
    std::int64_t next = 0;
    // One sample of -1.0 sits 700 before the end: its magnitude gives 32768 against 8192 for 0.25.
    // After 2,048 more samples it lies 2,748 back and must no longer count.
    feed(history, next, 8192, [](std::int64_t n) { return n == 8192 - 700 ? -1.0f : 0.25f; });
    EXPECT_EQ(web::peakLevel(history, 0), 32768.0f);
    feed(history, next, 2048, [](std::int64_t) { return 0.25f; });
    EXPECT_EQ(web::peakLevel(history, 0), 8192.0f);
}

TEST(DisplayReaders, TenReadersBesideAGrowingHistory) {
    ParamOwner owner;
    ParameterModel model(owner);
    OldSamples history(192000.0f, true);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::int64_t next = 0;
        // 192 kHz in blocks of 1,024: one block each 5.3 ms.
        while (!stop.load()) {
            feed(history, next, 1024, [](std::int64_t n) { return static_cast<float>(n % 512) * 0.001f; });
            std::this_thread::sleep_for(std::chrono::microseconds(5333));
        }
    });
    std::vector<std::thread> readers;
    for (int column = 0; column < 10; ++column) {
        readers.emplace_back([&, column] {
            // Each reader is one browser column with displays of its own; the longer windows make the history grow.
            DisplayProducers producers;
            // Odd columns ask for 0.5 s, 96,000 samples, even ones for 4,800. History and model
            // are shared by the threads; the producers and displays are not.
            PWave wave(model.header(10252), &history, nullptr, false, column % 2 == 0 ? 0.025f : 0.5f, true);
            PMpx spectrum(model.header(10251), &history);
            for (int round = 0; round < 12; ++round) {
                history.waitForSamples(column, 150);
                history.anchorColumn(column);
                producers.readWave(column, 400, 100, wave, history, round % 3 == 0);
                producers.readSpectrum(column, 400, 100, spectrum, history);
                web::peakLevel(history, column);
            }
        });
    }
    // The readers wait for samples, so the writer must run until they have all ended; stopping it
    // first would leave them without new ones.
    for (std::thread& reader : readers) reader.join();
    stop.store(true);
    writer.join();
    EXPECT_GE(history.length(), 96000 + 65536);
}

}  // namespace
