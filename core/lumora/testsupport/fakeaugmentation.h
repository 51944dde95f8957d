/*
 * Stands in for real augmentations and their factory in tests. The factory counts each load under
 * its mutex, holds it while the gate is closed, then either fails in the way set for that link or
 * returns a configured fake. The fake counts the hooks called on it and throws on request. A test
 * typically closes the gate, starts a load on another thread, waits for the call to be counted,
 * and then opens the gate.
 */
#pragma once

// An augmentation whose readiness, failures and calls a test controls and counts, with a counter of live
// instances, so that tests of slots, lists and the augmentation store see exactly what was called and destroyed.

#include "core/augmentations/augmentation.h"
#include "core/augmentations/augmentationfactory.h"
#include "core/augmentations/event/augmentationerrors.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>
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

    // Shared by all instances and atomic, because fakes may be made and destroyed on different
    // threads. Tests that compare it should note its value beforehand if other fakes may still be
    // alive.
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
    // The call is counted before it may throw, so a failing update still shows in updates. The
    // kind is not cleared by the throw: it stays in force until the test sets it back to 0. onDraw
    // works the same way.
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

// Makes fake augmentations; a link may be told to fail with an error kind, and loads may be held at a gate.
class FakeAugmentationFactory : public augmentations::AugmentationFactory {
public:
    std::unique_ptr<augmentations::Augmentation> loadAugmentation(const augmentations::AugmentationMetaDataProvider& provider, const std::string&,
                                                   augmentations::AugmentationEventQueue* queue) override {
        const std::string id = provider.getLinkId();
        {
            std::unique_lock lock(mutex);
            // Counted before the wait at the gate, so waitForCalls can return while the load is
            // still held there.
            ++calls[id];
            loaderThreads.push_back(std::this_thread::get_id());
            gateOpened.notify_all();
            // Waiting releases the mutex, which lets other loads be counted and setGate get in.
            gateOpened.wait(lock, [&] { return gateOpen; });
        }
        // Looked up after the gate, so a failure set while the load is held still applies. The
        // numbers differ from those of FakeAugmentation: here 1 is a data error, 2 recoverable, 3
        // a plain exception and 4 a null result.
        switch (failures.count(id) ? failures.at(id) : 0) {
        case 1:
            throw augmentations::augmentation_data_error(id, "broken data");
        case 2:
            throw augmentations::augmentation_recoverable_error(id, "try later");
        case 3:
            throw std::runtime_error("plain failure");
        case 4:
            return nullptr;
        default:
            break;
        }
        auto augmentation = std::make_unique<FakeAugmentation>(id);
        provider.configure(*augmentation); // fade, layer, placement and calls to action, as the real factory does
        augmentation->m_eventQueue = queue;
        return augmentation;
    }
    std::unique_ptr<augmentations::Augmentation> createAugmentation(const augmentations::AugmentationMetaDataProvider&,
                                                     const std::string&) override {
        return nullptr;
    }
    void prepareStreamUrl(const std::string&) override {}
    std::unique_ptr<augmentations::Augmentation> createVideo(const augmentations::AugmentationMetaDataProvider&, const std::string&) override {
        return nullptr;
    }
    std::unique_ptr<augmentations::Augmentation> createVideoAnimation(const augmentations::AugmentationMetaDataProvider&,
                                                       const std::string&) override {
        return nullptr;
    }

    void setGate(bool open) {
        {
            // The flag changes under the mutex so that a loader cannot miss the wake-up between
            // testing the flag and going to sleep.
            std::lock_guard lock(mutex);
            gateOpen = open;
        }
        gateOpened.notify_all();
    }
    // Blocks without a time limit until the total for this link, counted since the factory was
    // made, reaches count. It shares the condition variable with the gate, which is why both sides
    // use notify_all and test their own condition.
    void waitForCalls(const std::string& id, int count) {
        std::unique_lock lock(mutex);
        gateOpened.wait(lock, [&] { return calls[id] >= count; });
    }
    int callsFor(const std::string& id) {
        std::lock_guard lock(mutex);
        return calls[id];
    }

    std::mutex mutex;
    std::condition_variable gateOpened;
    bool gateOpen = true;
    std::map<std::string, int> calls;
    std::map<std::string, int> failures;
    std::vector<std::thread::id> loaderThreads;
};

} // namespace orvanta::lumora::testsupport
