#pragma once
// The part of the application object that every parameter reports to. While
// the tree is being built the owner is not ready, so building marks nothing as
// changed for it; once the model is attached, every effective change of a
// parameter that the settings file holds (saved, with a value), made through
// its own setters, raises the settings-changed flag. Read-outs, status
// messages, displays and layout never do, so a save tied to the flag writes
// the file only when a setting really changed.

#include <atomic>

namespace QuendrixLogger {
class Logger;
}

class ParameterModel;

class ParamOwner {
public:
    ParamOwner() = default;
    explicit ParamOwner(QuendrixLogger::Logger* logger) : logger_(logger) {}
    ParamOwner(const ParamOwner&) = delete;
    ParamOwner& operator=(const ParamOwner&) = delete;

    // Called once the model has been built; from then on changes are reported.
    void attachModel(ParameterModel* model) {
        model_.store(model, std::memory_order_release);
        modelReady_.store(model != nullptr, std::memory_order_release);
    }
    ParameterModel* model() const { return model_.load(std::memory_order_acquire); }
    bool modelReady() const { return modelReady_.load(std::memory_order_acquire); }

    void markSettingsChanged() { settingsChanged_.store(true, std::memory_order_release); }
    bool settingsChanged() const { return settingsChanged_.load(std::memory_order_acquire); }
    bool takeSettingsChanged() { return settingsChanged_.exchange(false, std::memory_order_acq_rel); }

    // Where parameters report refused or clamped input; none: nothing is logged.
    QuendrixLogger::Logger* logger() const { return logger_; }
    void setLogger(QuendrixLogger::Logger* logger) { logger_ = logger; }

private:
    std::atomic<ParameterModel*> model_{nullptr};
    std::atomic<bool> modelReady_{false};
    std::atomic<bool> settingsChanged_{false};
    QuendrixLogger::Logger* logger_ = nullptr;
};
