#pragma once
// A message list that behaves like the web interface's: equal texts raise a
// count, keyed lines are rewritten in place, empty texts are dropped.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/status_messages.h"

namespace rttest {

class FakeMessageList : public StatusMessageList {
public:
    struct Line {
        std::int32_t type;
        std::int32_t key;
        std::string text;
        int count;
        // The text without its "YYYY/MM/DD hh:mm:ss " prefix.
        std::string_view body() const { return text.size() >= 20 ? std::string_view(text).substr(20) : text; }
    };

    void addMessage(std::int32_t type, std::int32_t key, std::string_view text) override {
        std::lock_guard lock(mutex_);
        ++adds_;
        if (text.empty()) return;
        for (Line& line : lines_) {
            if (line.text == text) {
                ++line.count;
                return;
            }
        }
        lines_.push_back({type, key, std::string(text), 1});
    }
    // The test reads what a reader allowed to see secrets reads: the line whole.
    void addMessageWithSecret(std::int32_t type, std::int32_t key, std::string_view text, SecretSpan) override {
        addMessage(type, key, text);
    }
    bool replaceKeyedMessage(std::int32_t lookForKey, std::int32_t key, std::string_view text) override {
        std::lock_guard lock(mutex_);
        ++replaces_;
        for (Line& line : lines_) {
            if (line.key == lookForKey) {
                line.key = key;
                line.text = std::string(text);
                line.count = 1;
                return true;
            }
        }
        return false;
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The texts without their "YYYY/MM/DD hh:mm:ss " prefix.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const Line& line : lines()) out.emplace_back(line.body());
        return out;
    }
    int adds() const {
        std::lock_guard lock(mutex_);
        return adds_;
    }
    int replaces() const {
        std::lock_guard lock(mutex_);
        return replaces_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    int adds_ = 0;
    int replaces_ = 0;
};

}  // namespace rttest
