#pragma once

// The pose filter of rigid-pose tracking: an error-state extended Kalman
// filter over the pose and its velocity with a constant-velocity process,
// corrected by 2-D feature correspondences, gyroscope rates and the
// intensities of a coarse image compared with a reference image.

#include <memory>
#include <optional>
#include <vector>

#include "vision/numerics/se3.h"
#include "vision/visualtracking/posetracker/poserefiner.h"

namespace orvanta::vision::tracking {

class PoseTrackerKalman : public PoseRefiner<numerics::SE3<float>> {
public:
    using Pose = numerics::SE3<float>;

    // Process noise densities of the three translation and the three rotation
    // axes. Translations are in model units: the translation noise and the
    // initial variances of translation and its rate hold for models whose
    // unit is unitScale times that of the reference model, and scale with
    // its square. The rotation is about the camera's centre: a camera in the
    // hand turns far more readily than it shifts. A picture moved before a
    // camera that holds still shifts as readily as it turns, and so does one
    // that a camera carried along the wall passes: where `alone` noises are
    // given, a filter with them runs alongside the default one on every
    // measurement. Where the background shows the picture moving alone
    // (setPictureMovesAlone), its filter is followed; elsewhere, the one
    // whose predictions explain the frames' matches better.
    struct ProcessNoise {
        float translation;
        float rotation;
    };
    PoseTrackerKalman(float translationNoise, float rotationNoise, float unitScale = 1.0f,
                      std::optional<ProcessNoise> alone = std::nullopt);
    ~PoseTrackerKalman() override;

    void initialise(const Pose& pose, float time, const std::vector<WorldImageCorrespondence>& inliers,
                    const Camera& camera, const numerics::Vector<3>& rotationRate) override;
    // A gap of 0.11 s or more restarts the state at the published pose.
    void predict(float time) override;
    void setPose(const Pose&) override {}
    void movePose(const Pose& pose) override;
    // True holds the filter of a picture moving alone until told false. False
    // (the background moving with the picture) tells a turn of the camera
    // from a camera carried past the picture no better than the matches,
    // which choose from then on.
    void setPictureMovesAlone(bool alone) override;
    void setMotionEvidence(MotionEvidence evidence) override { m_motionEvidence = evidence; }
    void updateFromMatches(const std::vector<WorldImageCorrespondence>& inliers, const Camera& camera) override;
    void addGyroMeasurement(const numerics::Vector<3>& rotationRate) override;
    void addAccelerometerMeasurement(const numerics::Vector<3>&) override {}
    // image and referenceImage are the same coarse level, described by camera;
    // corners are the model's four bounding-box corners.
    void updateFromPointMeasurements(const imageprocessing::ViewF<8>& image,
                                     const imageprocessing::ViewF<8>& referenceImage, const Pose& referencePose,
                                     const Camera& camera, const numerics::Vector<3>* corners) override;
    // The pose of the last correction; prediction alone does not change it.
    Pose getPose() override;
    Pose predictedPose() override { return statePose(); }
    const PoseDistribution* getPoseDistribution() override;
    const PoseDistribution* predictedPoseDistribution() override;

    // The state between corrections, for inspection.
    const Pose& statePose() const;
    // Translational then rotational velocity, camera axes, per second.
    numerics::Vector<6> velocity() const;
    float covarianceDiagonal(int index) const;
    float lastTime() const { return m_lastTime; }

    struct State;

private:
    // The filters on every measurement: the one of the motion held, then
    // the other motion's, where there is one.
    struct States {
        State* each[2];
        int n;
        State** begin() { return each; }
        State** end() { return each + n; }
    };
    States states();
    void resetState();
    void resetState(State& s);
    void setNoise(State& s) const;
    bool publish();
    // Publishes the filter of the motion named.
    void holdMotion(bool alone);
    // Weighs the last correction's matches as each motion's filter predicted
    // them, and holds the more likely motion.
    void weighMotions();
    // Applies batch(state) to each filter, and again from a restart where
    // the correction broke the one held.
    template <typename Batch> void applyBatch(const Batch& batch);

    float m_unitScale = 1.0f;
    ProcessNoise m_noise;
    ProcessNoise m_aloneNoise;
    bool m_isInitialized = false;
    Pose m_pose;
    // The filter of the motion held (the camera's turns, or the picture
    // moving alone), whose pose is published, and the other motion's, run
    // alongside on the same measurements: where the motion held changes, the
    // filter that has followed the picture under the new one takes over,
    // rather than one that lagged it under the old.
    std::unique_ptr<State> m_state;
    std::unique_ptr<State> m_otherMotion;
    float m_lastTime = 0.0f;
    // The probability of the picture moving alone, from the matches' fit to
    // each filter's predictions, frame after frame.
    double m_aloneProbability = 0.0;
    bool m_backgroundHeldStill = false;
    MotionEvidence m_motionEvidence = MotionEvidence::kSharp;
    PoseDistribution m_poseDistribution;
    PoseDistribution m_predictedDistribution;
};

// Intensity gradient of the view at a point by central differences of 0.1
// pixel over bilinear samples.
numerics::Vector<2> getImageJacobian(const imageprocessing::ViewF<8>& view, const numerics::Vector<2>& point);
// Whether the bilinear samples of point +- (0.1, 0.1) lie inside the view.
bool checkCoordBounds(const imageprocessing::ViewF<8>& view, const numerics::Vector<2>& point);
float bilinearSample(const imageprocessing::ViewF<8>& view, float x, float y);

} // namespace orvanta::vision::tracking
