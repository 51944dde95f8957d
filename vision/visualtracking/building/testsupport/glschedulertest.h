#pragma once

// A GL test with a scheduler on the test GL thread, for the GPU tasks.

#include <memory>

#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/visualtracking/building/glscheduler.h"

namespace orvanta::vision::tracking::testsupport {

class GLSchedulerTest : public platform::gl::testing::GLTest {
protected:
    void SetUp() override {
        GLTest::SetUp();
        if (gl())
            m_scheduler = std::make_unique<GLScheduler>(*gl());
    }
    std::unique_ptr<GLScheduler> m_scheduler;
};

} // namespace orvanta::vision::tracking::testsupport
