#pragma once
// Fakes for the trigger-capture step's tests (and the create flow's): a camera tracker that also trains (its
// training image scripted: an empty one is a tracker that could not train), the data manager's engine with a
// scripted picture rating, and the step with its error alerts recorded instead of shown.
//
// A capture whose tracker gives no training image: make the step with a TrainingCameraTracker whose trainingImage
// is empty (and a RatedContentStores rating 2 as the data manager's engine, so the picture passes), press the
// capture button once a frame has come; the step then shows kRejectedPictureText (alerts.back()), leaves the record
// as it was and runs the camera again (isRunning(), tracker mode 2).

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmcreatenimboviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "platform/foundation/error.h"

namespace addnimbotest {

// A picture of four bytes a pixel, every pixel grey.
inline TrackerImage greyTrackerImage(int width, int height, std::uint8_t grey = 128) {
    TrackerImage image;
    image.width = width;
    image.height = height;
    image.bitsPerPixel = 32;
    image.stride = width * 4;
    image.pixels.assign(static_cast<std::size_t>(image.stride) * height, grey);
    return image;
}

class TrainingCameraTracker : public camtest::ScriptedCameraTracker {
public:
    TrackerRect trainingCropRect() const override {
        std::lock_guard<std::mutex> lock(m_trainingMutex);
        return m_crop;
    }
    void setTrainingCropRect(const TrackerRect& rect) override {
        std::lock_guard<std::mutex> lock(m_trainingMutex);
        m_crop = rect;
        m_crops.push_back(rect);
    }
    // Switches to fixed placement and answers trainingImage, as the engine does.
    TrackerImage setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(const TrackerImage& colour,
                                                                                   const TrackerImage& grey,
                                                                                   int orientation, bool useDefaultPose,
                                                                                   bool drawTraining) override {
        setTrackerMode(1);
        if (failSetup)
            throw platform::Exception("Invalid Image format", "the picture is not the one it claims to be");
        std::lock_guard<std::mutex> lock(m_trainingMutex);
        m_setups.push_back("setupFixedPose colour " + std::to_string(colour.width) + "x" +
                           std::to_string(colour.height) + "x" + std::to_string(colour.bitsPerPixel) + " grey " +
                           std::to_string(grey.width) + "x" + std::to_string(grey.height) + "x" +
                           std::to_string(grey.bitsPerPixel) + " orientation " + std::to_string(orientation) +
                           " default " + std::to_string(useDefaultPose) + " draw " + std::to_string(drawTraining));
        return trainingImage;
    }
    std::optional<std::pair<std::pair<double, double>, double>> latestLocation() const override {
        const auto place = location();
        if (!place)
            return std::nullopt;
        return std::pair{*place, 10.0};
    }

    // What the next setups answer: a 64 x 48 grey picture unless a test empties it.
    TrackerImage trainingImage = greyTrackerImage(64, 48);
    // The next setups raise, as the engine does for pixels that do not make the picture they claim.
    bool failSetup = false;

    std::vector<TrackerRect> trainingCropRects() const {
        std::lock_guard<std::mutex> lock(m_trainingMutex);
        return m_crops;
    }
    std::vector<std::string> setups() const {
        std::lock_guard<std::mutex> lock(m_trainingMutex);
        return m_setups;
    }

private:
    mutable std::mutex m_trainingMutex;
    TrackerRect m_crop{0, 0, 640, 480};
    std::vector<TrackerRect> m_crops;
    std::vector<std::string> m_setups;
};

// The data manager's engine, its rating of a trigger picture scripted: 0 poor, 1 fair, 2 good, -1 none.
class RatedContentStores : public lmtest::RecordingTracker {
public:
    std::optional<int> assessImage(const std::vector<std::uint8_t>& rgba, int width, int height) override {
        RecordingTracker::assessImage(rgba, width, height);
        assessed.fetch_add(1);
        const int r = rating.load();
        return r < 0 ? std::nullopt : std::optional<int>(r);
    }
    std::atomic<int> rating{2};
    std::atomic<int> assessed{0};
};

// The step with its error alerts kept rather than shown.
class RecordingCreateNimboViewController : public LMCreateNimboViewController {
public:
    using LMCreateNimboViewController::LMCreateNimboViewController;
    void showErrorAlert(const std::string& message) override { alerts.push_back(message); }
    std::vector<std::string> alerts;
};

// The placement step's stand-in: a plain screen.
class PlacementStandIn : public platform::ui::ViewController {
public:
    explicit PlacementStandIn(std::shared_ptr<LMAddNimboDetails> details) : details(std::move(details)) {}
    std::shared_ptr<LMAddNimboDetails> details;
};

} // namespace addnimbotest
