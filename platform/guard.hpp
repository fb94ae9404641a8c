// Guarded steps: a step that fails logs one fixed "ERRO: …" message and the
// work goes on; and the catch-all at the top of every thread body, so that an
// error ends that thread alone and never the process.
#pragma once

#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "platform/logging.hpp"

namespace pelk::vum::dak::platform {

// Runs step; on any failure logs message (when not empty) and returns false.
template <class F>
bool guard(Logger& logger, const std::string& message, F&& step) {
    try {
        std::forward<F>(step)();
        return true;
    } catch (...) {
        if (!message.empty()) logger.debug(message);
        return false;
    }
}

// Runs step; on any failure returns fallback and logs nothing (the silent
// look-ups that take a fixed value).
template <class T, class F>
T orFallback(T fallback, F&& step) {
    try {
        return std::forward<F>(step)();
    } catch (...) {
        return fallback;
    }
}

// The text of the exception being handled.
inline std::string currentError() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Top of a thread body: whatever escapes ends this thread alone; it is
// reported on standard error, since the service log belongs to the messages of
// the system itself.
template <class F>
void threadBody(const std::string& threadName, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        std::cerr << "vum-dak: thread " << threadName << " ended: " << currentError() << std::endl;
    }
}

}  // namespace pelk::vum::dak::platform
