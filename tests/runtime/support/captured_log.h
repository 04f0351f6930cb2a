#pragma once
// A logger whose records land in memory, for tests of code that logs.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/logger.h"
#include "runtime/support/log_test_support.h"

namespace rttest {

class CapturedLog {
public:
    CapturedLog() : sink_(std::make_shared<logtest::RecordingSink>(false)) {
        logger.addSink(sink_);
        logger.enable();
    }

    // Stops the logger once everything logged so far has reached the sink, and
    // returns the texts without their line feeds, with their levels.
    struct Entry {
        int level;
        std::string text;
    };
    std::vector<Entry> drain() {
        logger.shutdown();
        return entriesSoFar();
    }
    // The texts that have reached the sink so far; the logger goes on.
    std::vector<std::string> textsSoFar() const {
        std::vector<std::string> out;
        for (auto& e : entriesSoFar()) out.push_back(std::move(e.text));
        return out;
    }
    bool hasLogged(const std::string& text) const {
        const auto texts = textsSoFar();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::vector<std::string> drainTexts() {
        std::vector<std::string> out;
        for (auto& e : drain()) out.push_back(e.text);
        return out;
    }

    QuendrixLogger::Logger logger;

private:
    std::vector<Entry> entriesSoFar() const {
        std::vector<Entry> out;
        for (const auto& record : sink_->records()) {
            std::string text = record.text;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            out.push_back({record.level, std::move(text)});
        }
        return out;
    }

    std::shared_ptr<logtest::RecordingSink> sink_;
};

}  // namespace rttest
