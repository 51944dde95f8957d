#pragma once

// An augmentation whose readiness, failures and calls a test controls and counts, with a counter of live
// instances, so that tests of slots, lists and the augmentation store see exactly what was called and destroyed.

#include "core/augmentations/augmentation.h"
#include "core/augmentations/event/augmentationerrors.h"

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvanta::lumora::testsupport {

class FakeAugmentation : public augmentations::Augmentation {
public:
    explicit FakeAugmentation(const std::string& id, bool ready = true) : m_ready(ready) {
        setId(id);
        ++live();
    }
    ~FakeAugmentation() override {
        --live();
        destroyedOn = std::this_thread::get_id();
        if (onDestroy)
            onDestroy(getId());
    }

    static std::atomic<int>& live() {
        static std::atomic<int> count{0};
        return count;
    }

    bool isReady() override { return m_ready; }
    bool wantsCameraFrames() override { return wantsFrames; }

    bool m_ready;
    bool wantsFrames = false;
    int initGLCalls = 0;
    int releaseGLCalls = 0;
    int updates = 0;
    int draws = 0;
    int resets = 0;
    // Thrown from the next onUpdate / onDraw: 0 nothing, 1 recoverable, 2 unrecoverable, 3 data error.
    int throwOnUpdate = 0;
    int throwOnDraw = 0;
    std::thread::id destroyedOn;
    std::function<void(const std::string&)> onDestroy;

protected:
    void initGL() override { ++initGLCalls; }
    void releaseGL() override { ++releaseGLCalls; }
    void onReset() override { ++resets; }
    void onUpdate(double) override {
        ++updates;
        raise(throwOnUpdate);
    }
    void onDraw(const augmentations::SE3d&, const augmentations::Matrix4d&, double) override {
        ++draws;
        raise(throwOnDraw);
    }

private:
    void raise(int kind) {
        switch (kind) {
        case 1:
            throw augmentations::augmentation_recoverable_error(getId(), "recoverable");
        case 2:
            throw augmentations::augmentation_unrecoverable_error(getId(), "unrecoverable");
        case 3:
            throw augmentations::augmentation_data_error(getId(), "bad data");
        default:
            break;
        }
    }
};

} // namespace orvanta::lumora::testsupport
