#include "params/support/param_fixture.h"

#include <cstring>

namespace paramtest {

void CapturingSink::write(const char* text, std::size_t length) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text, length);
    changed_.notify_all();
}

void CapturingSink::write(const QuendrixLogger::LogRecord& record) {
    write(record.text, ::strnlen(record.text, sizeof record.text));
}

bool CapturingSink::waitFor(const std::string& part, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    });
}

std::vector<std::string> CapturingSink::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

LogCapture::LogCapture() : sink(std::make_shared<CapturingSink>()) {
    logger.addSink(sink);
    logger.enable();
}

LogCapture::~LogCapture() { logger.shutdown(); }

std::vector<std::string> LogCapture::drain() {
    // A marker line shows that everything logged before it has been handed on.
    static int markers = 0;
    const std::string marker = "-- end of test lines " + std::to_string(++markers) + " --";
    logger.log(QuendrixLogger::kInfo, "{}", marker);
    sink->waitFor(marker);
    std::vector<std::string> lines;
    for (auto& line : sink->lines()) {
        if (line.find("-- end of test lines ") == std::string::npos) lines.push_back(line);
    }
    return lines;
}

ParamHeader ParamFixture::header(std::int32_t id, const char* name1, const char* name2, const char* name3) {
    ParamHeader h;
    h.owner = &owner;
    h.texts = &texts;
    h.id = id;
    h.names = makeNameList(name1, name2, name3);
    return h;
}

}  // namespace paramtest
