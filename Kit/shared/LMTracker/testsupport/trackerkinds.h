#pragma once
// The data layer's tests run twice: over the recording tracker alone, and over the recording tracker passing every
// call on to the real bridge Tracker (their binaries link lm_tracker). A test of such a fixture that is not
// parameterised runs over the recording tracker alone.

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"

namespace lmtest {

enum class TrackerKind { Recording, Real };

inline std::string trackerKindName(const ::testing::TestParamInfo<TrackerKind>& info) {
    return info.param == TrackerKind::Real ? "RealTracker" : "RecordingTracker";
}
inline void PrintTo(TrackerKind kind, std::ostream* out) { *out << (kind == TrackerKind::Real ? "Real" : "Recording"); }

// The kind the running test asked for.
inline TrackerKind currentTrackerKind() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info && info->value_param() && std::string(info->value_param()) == "Real" ? TrackerKind::Real
                                                                                     : TrackerKind::Recording;
}

// What the data manager's tracker maker gives in a test of that kind.
inline std::shared_ptr<RecordingTracker> makeTestTracker(TrackerKind kind, const std::string& diskPath, bool clear) {
    if (kind == TrackerKind::Real)
        return std::make_shared<RecordingTracker>(makeTrackerForDataManager(diskPath, clear));
    return std::make_shared<RecordingTracker>();
}

} // namespace lmtest
