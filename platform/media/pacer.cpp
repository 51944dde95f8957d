/*
 * Turns media times into waits on the steady clock, with one mutex guarding the zero point and the
 * interruption flag, which stays set until reset().
 */
#include "platform/media/pacer.h"

namespace platform::media {

void Pacer::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = false;
    m_started = false;
}

bool Pacer::waitUntil(double seconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_paced) {
        if (!m_started) {
            // Zero is taken before waiting, so a first call with 2.0 itself waits two seconds.
            m_zero = std::chrono::steady_clock::now();
            m_started = true;
        }
        const auto due = m_zero + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds));
        m_wake.wait_until(lock, due, [&] { return m_interrupted; });
    }
    return !m_interrupted;
}

void Pacer::interrupt() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interrupted = true;
    }
    m_wake.notify_all();
}

} // namespace platform::media
