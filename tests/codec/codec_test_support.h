#pragma once
// Helpers of the codec tests: an instance configuration whose log records and
// status messages land in memory, and a runner for the Python payload writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/logged_instance.h"
#include "runtime/status_messages.h"

namespace codectest {

// The lines a reference process writes to `pipe` (from popen) until it ends;
// it must end with status 0.
inline std::vector<std::string> pipeLines(FILE* pipe) {
    std::vector<std::string> lines;
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    EXPECT_EQ(::pclose(pipe), 0);
    return lines;
}

class RecordingMessageList : public StatusMessageList {
public:
    struct Message {
        std::int32_t type;
        std::string text;
    };
    void addMessage(std::int32_t type, std::int32_t, std::string_view text) override {
        std::lock_guard lock(mutex_);
        messages_.push_back({type, std::string(text)});
    }
    bool replaceKeyedMessage(std::int32_t, std::int32_t, std::string_view) override { return false; }
    std::vector<Message> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<Message> messages_;
};

// An instance configuration that records what the code under test logs and posts.
class TestInstance : public qxtest::LoggedInstance {
public:
    explicit TestInstance(bool logging = true, QuendrixInstanceConfig::Options options = {})
        : qxtest::LoggedInstance(std::move(options), logging) {
        config.statusMessages.attach(&messages_);
    }

    std::vector<std::string> drainTexts(int minLevel = 0) {
        std::vector<std::string> out;
        for (auto& e : drainLog()) {
            if (e.level >= minLevel) out.push_back(e.text);
        }
        return out;
    }
    bool waitForLog(std::string_view text, std::size_t count = 1) {
        return sink->waitFor(text, count, std::chrono::seconds(5));
    }
    // Texts of the status messages, without their time prefix and line feed.
    std::vector<std::string> statusTexts() {
        std::vector<std::string> out;
        for (auto& m : messages_.messages()) {
            std::string text = m.text;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            const auto space = text.find(' ', text.find(' ') + 1);  // after "YYYY/MM/DD hh:mm:ss"
            out.push_back(space == std::string::npos ? text : text.substr(space + 1));
        }
        return out;
    }
    std::size_t bitstreamErrors() {
        auto texts = statusTexts();
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(),
                                                   "Bitstream error - decoding failed. Check the log for details"));
    }

private:
    RecordingMessageList messages_;
};

inline bool contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Runs a Python script of tests/codec with `arguments` and returns its standard output.
inline std::string runScript(const std::string& script, const std::string& arguments) {
    const std::string command = std::string(QX_PYTHON) + " " + QX_TESTS_DIR + "/codec/" + script + " " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// Runs the payload writer with `arguments` and returns its standard output.
inline std::string runPayloadWriter(const std::string& arguments) { return runScript("payload_writer.py", arguments); }

// A reset block seed area (reset block bytes 5..40): 16 seeds, level byte and
// multiplier byte per channel.
inline std::vector<std::uint8_t> seedArea(std::uint8_t seed, std::uint8_t level, std::uint8_t multiplier) {
    std::vector<std::uint8_t> area(36, seed);
    area[16] = area[34] = level;
    area[17] = area[35] = multiplier;
    return area;
}

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

}  // namespace codectest
