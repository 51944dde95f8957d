#pragma once

// Holds a file source to its media's clock: each sample waits until its time has passed since the first one, and
// a wait ends at once when the source is interrupted. Unpaced, only the interruption is looked at.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::media {

class Pacer {
public:
    explicit Pacer(bool paced) : m_paced(paced) {}

    // Starts again: the next wait sets the clock's zero; no interruption.
    void reset();
    // Waits until seconds after the first wait since reset; false when interrupted.
    bool waitUntil(double seconds);
    void interrupt();

private:
    const bool m_paced;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_interrupted = false;
    bool m_started = false;
    std::chrono::steady_clock::time_point m_zero;
};

} // namespace platform::media
