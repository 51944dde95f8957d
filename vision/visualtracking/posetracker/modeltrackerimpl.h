#pragma once

// The model tracker of point-feature (HIP and histogram) models, one template
// for rigid poses, homographies and fundamental matrices. Each frame it
// predicts the pose with its filter, matches FAST corners of two pyramid
// levels against the model near the prediction (or anywhere when it has no
// pose), keeps the matches the prediction explains or else runs RANSAC,
// corrects the filter, and decides when the pose is valid and when the model
// is lost.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/geometry/ransac.h"
#include "vision/visualtracking/matching/pointfeaturemodelbase.h"
#include "vision/visualtracking/matching/verificationtests.h"
#include "vision/visualtracking/posetracker/modeltracker.h"
#include "vision/visualtracking/posetracker/poserefiner.h"
#include "vision/visualtracking/posetracker/trackingmatchers.h"
#include "vision/visualtracking/types/inliercalculator.h"

namespace orvanta::vision::tracking {

// The share of the image corners among `matches` (those of one image point
// and pyramid level) whose matches name model points more than `apart`
// (model units) apart.
double shareOfAmbiguousCorners(const std::vector<PointFeatureMatch>& matches, float apart);

template <typename P> class ModelTrackerImpl : public ModelTracker {
public:
    enum State : int { kNotStarted = 0, kTracking = 1, kLost = 2 };

    ModelTrackerImpl(const Camera& camera, unsigned trackingLevel, unsigned imageScaleLevel,
                     std::unique_ptr<TrackingImageToModelMatcher<P>> matcher,
                     std::shared_ptr<const PointFeatureTrackableModelBase> model,
                     std::unique_ptr<PoseRefiner<P>> refiner, const P& detectedPose);
    ~ModelTrackerImpl() override;

    void update(const imageprocessing::ViewF<8>& image, const numerics::Vector<3>* gyro,
                const numerics::Vector<3>* accelerometer, double time) override;
    void updateInSharedFrame(SharedFramePyramid& frame, const numerics::Vector<3>* gyro,
                             const numerics::Vector<3>* accelerometer, double time) override;
    bool hasValidPose() const override { return m_state == kTracking; }
    bool hasLeftView() const override { return m_leftView; }
    bool poseMeasured() const override { return m_state == kTracking && m_measured; }
    PoseVariant getPoseVariant() override { return PoseVariant(getPose()); }
    const std::vector<WorldImageCorrespondence>& getInliers() const override { return m_inliers; }
    std::vector<PointFeatureMatch> getCombinedMatches() const override { return m_combinedMatches; }
    void setDetectionTime(double time) override { m_detectionTime = time; }

    // The filter's pose once started, else the identity (zero for
    // fundamental matrices).
    P getPose();
    int state() const { return m_state; }
    unsigned trackingLevel() const { return m_trackingLevel; }
    PoseRefiner<P>& refiner() { return *m_refiner; }
    bool hasReferenceImage() const { return m_hasReferenceImage; }
    // Whether the last frame that could tell showed the picture moving alone
    // before a still background.
    bool pictureMovesAlone() const { return m_pictureMovesAlone; }

    bool doMatching(int level, bool restricted, bool& predictionSufficed);
    // Appends the matches of pyramid level k's corners to the combined ones:
    // those near where `near` puts the model's features (the matcher posed
    // there), or with none, anywhere.
    void addLevelMatches(unsigned k, const P* near);
    // A search on the finest level, then on both levels' matches together;
    // the second is taken when it finds kBothLevelsFactor times the inliers.
    bool searchBothLevels(bool& predictionSufficed);
    // A search near `pose` for a picture that moved a little, as the camera
    // turned, on a frame whose blur leaves a search of the whole frame too
    // many chance matches (a first lock a frame or two after a detection made
    // on the slow frames of a pan's turn; a tracked picture the filter's
    // motion carried past as the pan turned). The frame's corners are matched
    // near where `pose` puts the model's features, and the shift that most of
    // them agree on gives the pose: `pose` seen by the camera turned so that
    // the middle of those matches moves by that shift (m_ransacPose, with the
    // matches it explains as m_inliers). Whether more than `least` agree and
    // are explained.
    bool searchNear(const P& pose, size_t least);
    void findMatches(const P* near, const imageprocessing::ViewF<8>& image, unsigned level, const CornerList& corners,
                     bool binPositive);
    bool findInliers(unsigned level, unsigned trackingLevel, bool restricted, bool& predictionSufficed);
    // RANSAC's inlier threshold: 3 frame pixels, squared, in normalised
    // units, for matches on pyramid level 0 (each coarser level's get four
    // times the last's).
    float matchThreshold() const;
    void appendInlier(const PointFeatureMatch& match);
    // Appends the combined matches that `pose` puts within the threshold of
    // their level to the inliers.
    void appendMatchesExplainedBy(const P& pose);
    unsigned ransacInliersFromPrimaryMatches(const std::vector<PointFeatureMatch>& primary, unsigned count,
                                             bool restricted);

    static constexpr unsigned kMinInliers = 5;
    static constexpr float kLostTimeout = 0.5f;
    // For a frame of normal contrast; a dimmer or flatter frame's corners are
    // found at a threshold adapted to its contrast and noise.
    static constexpr int32_t kFastThreshold = 40;
    // A picture the filter predicts moving faster than kBlurredMotionPixels
    // is matched on the corners found at the detector's weak threshold: a
    // motion's blur spreads each corner's contrast along its path, and at the
    // nominal threshold a picture moving 20-30 px a frame keeps so few
    // corners that its fit drifts in tilt.
    static constexpr int32_t kBlurredMotionThreshold = int32_t(kFastThreshold * PyramidKeyPoints::kWeakShare + 0.5);
    // The reference image is the tracking image halved this many times.
    static constexpr unsigned kReferenceLevel = 4;
    static constexpr int kSearchRefinementIterations = 10;
    // Inliers of a search this close to the refined pose (tracking-level
    // pixels) start the filter.
    static constexpr double kCloseInlierPixels = 1.5;
    static constexpr double kBothLevelsFactor = 1.5;
    // A finest-level search with this many inliers is kept without weighing
    // both levels.
    static constexpr size_t kSharpSearchInliers = 100;
    // How much better, in squared residuals over the residuals' own variance
    // and summed over frames, a flat picture's mirrored pose must fit the
    // inliers before the filter is moved to it.
    static constexpr double kMirrorEvidence = 20.0;

private:
    // One tracking step on the pyramid and key points of the frame, with
    // the filter already predicted to it (predictsFastMotion's answer).
    void track(ImagePyramid& pyramid, PyramidKeyPoints& keyPoints, const numerics::Vector<3>* gyro,
               const numerics::Vector<3>* accelerometer, double time, bool fast);
    // Picks this frame's tracking level from the filter's prediction (fast:
    // predictsFastMotion's answer) and the last frame's matches.
    void chooseTrackingLevel(bool fast);
    unsigned levelOffset() const {
        return m_trackingLevel > m_imageScaleLevel ? m_trackingLevel - m_imageScaleLevel : 0;
    }
    // Whether a successful search may start or restart the filter (a pose
    // far from the last one refined and checked with the pixel tests).
    bool acceptSearch(unsigned inlierCount);
    void refineSearchPose();
    // Starts the filter at a first lock or a re-acquisition from this frame's
    // search (m_ransacPose and m_inliers).
    void startFilter(float time, const numerics::Vector<3>& rate);
    // Whether the frame's matches are too ambiguous to choose the picture's
    // motion (shareOfAmbiguousCorners).
    bool matchesAmbiguous() const;
    // Whether this frame's picture moves fast enough to blur (kSharpFitMotionPixels).
    bool frameBlurred() const;
    // The largest distance between the picture's corners at two poses, in
    // normalised image units.
    float cornersApart(const numerics::SE3<float>& a, const numerics::SE3<float>& b) const;
    // The pose that restricted matching, the prediction test and RANSAC's
    // consistency check look around: the filter's prediction while a fast
    // picture is measured frame after frame, else the last pose.
    P matchingPose();
    // Whether the picture, where the filter predicts it, has left the view.
    bool predictedOutOfView();
    // The share of the picture's outline at `pose` that lies in the frame.
    double shareInView(const P& pose);
    // Where the picture's centre lies in the frame at `pose`; false when it
    // lies behind the camera.
    bool centreInFrame(const P& pose, numerics::Vector<2, float>& at) const;
    // Whether the picture's centre moves fast from one pose to the other.
    bool movesFast(const P& from, const P& to) const;
    // Whether the filter's pose puts the whole picture in front of the
    // camera (a pose type without depth always does).
    bool poseShowsThePicture();
    // How far the picture's centre lies from one pose to the other, in frame
    // pixels; 0 when either lies behind the camera.
    double centreStep(const P& from, const P& to) const;
    // Whether the picture's last measured steps since the lock show it held
    // still but for one fit some pixels off: three slow steps and a jump, or
    // two slow steps and no further in all (a jump and a step back), judged
    // in pixels per frame of `frameTime`.
    bool heldStill(float frameTime) const;
    // For a picture being tracked: predicts the filter to the frame at
    // `absoluteTime`, keeps the predicted step in m_pixelsAFrame, and tells
    // whether the picture moves fast. False for any other.
    bool predictsFastMotion(double absoluteTime);
    // The frame's corner threshold, given predictsFastMotion's answer.
    int32_t cornerThreshold(bool fast) const;
    // Whether the frame shows the picture at the filter's pose, as far as the
    // model's pixel tests tell, while the picture moves fast from `previous`.
    bool pixelTestsAgree(const P& previous);
    // Whether the model has pixel tests to check a pose with.
    bool hasPixelTests() const;
    // Whether the frame shows the picture at `pose` by the model's pixel
    // tests; none when fewer than `quorum` of them fall in the frame.
    std::optional<bool> pixelTestsShow(const P& pose, size_t quorum);
    // The model's pixel tests at `pose` on this frame; none without tests or
    // a projector for the pose.
    std::optional<PixelTestCount> countPixelTestsAt(const P& pose);
    // Whether the pixel tests on this frame agree more with the detection's
    // pose (a first lock's m_pose) than with `searched`, both with a quorum.
    bool detectionShowsMore(const P& searched);
    // Whether `pose` puts nearly as many of the search's inliers within
    // kDetectionInlierPixels as `searched` does (kDetectionExplainsShare),
    // and enough to track (kPredictionMinimum).
    bool explainsAsMany(const P& pose, const P& searched);
    // The search's inliers that `pose` puts within this many pixels of the
    // tracking level (kept in m_closeInliers).
    const std::vector<WorldImageCorrespondence>& inliersNear(const numerics::SE3<float>& pose, double pixels);
    // A flat picture seen small has two poses that fit its inliers nearly
    // alike (mirroredPlanarPose) but put its corners pixels apart; the filter
    // holds whichever its lock gave. Each measured frame of a picture that
    // does not move fast, whose inliers the held pose fits closely, weighs
    // the other against it, both refined on the frame's inliers; when the
    // other has fitted clearly better over the frames since the lock, the
    // filter is moved to it.
    void weighMirroredPose();
    // A picture panned fast is measured on blurred frames whose few dozen
    // inliers, a share of them chance matches, can pull the filter's pose
    // several pixels off, most at the corners the inliers do not reach; the
    // filter's own corrections, which weigh each match as 5 px uncertain,
    // then take many frames to bring it back. A frame of such a picture with
    // many inliers (a sharper frame, as the pan turns) whose own fit is
    // certain to a pixel or two and puts the picture clearly elsewhere moves
    // the filter to that fit. So does a frame of a picture moving slower,
    // sharper, on fewer inliers, where its fit explains them clearly better
    // than the filter's pose does: a lock made several pixels off, or a
    // filter drifted ahead of a smooth picture's few matches, leaves the
    // filter as certain of its pose as of any tracked one.
    void moveToSharpFit();
    // How the frame's background, outside the picture, moved since the last
    // frame while the picture moved from the last frame's pose to `now`:
    // with the picture (the camera moved), or not at all (the picture moved
    // alone before a still camera). Unknown without a last frame, with too
    // little background in view, or too little texture in it to tell.
    enum class Background { kUnknown, kMovedWithPicture, kHeldStill };
    Background backgroundMotion(const P& now) const;
    // A measured frame's background tells the filter whether the picture
    // moves alone (PoseRefiner::setPictureMovesAlone), where the picture
    // moved enough since the last frame for it to tell.
    void judgeWhatMoves();
    // Keeps this frame's background level and the pose reported for it.
    void keepLastFrame();
    // A picture moving fast is matched about the pose the filter expects,
    // and a frame is measured on the matches near that pose or on a fit the
    // filter's uncertainty allows. Where that pose is distorted (as a pan
    // turns, the filter's steady motion misleads it; blurred frames' matches
    // hold it), only the matches about the picture's middle lie near it, and
    // the frames of the sweep keep the distortion. A frame of a picture moving
    // that fast is also fitted on all its matches without the filter's check,
    // and measured on that fit where it has at least as many inliers and the
    // picture's pixel tests show the picture there.
    void weighUncheckedFit(bool& predictionSufficed);
    void storeReferenceImage();
    void updateFromReference();

    Camera m_camera;
    // The level this frame is tracked on: the moving level or, for a
    // picture held steady, the one finer (chooseTrackingLevel).
    unsigned m_trackingLevel;
    const unsigned m_movingLevel;
    unsigned m_steadyFrames = 0; // tracked frames in a row predicted steady
    unsigned m_imageScaleLevel;
    std::unique_ptr<PoseRefiner<P>> m_refiner;
    int m_state = kNotStarted;
    float m_lastValidTime = 0.0f;
    // Whether a frame has tracked the last lock since a search made it.
    bool m_lockConfirmed = false;
    bool m_leftView = false;
    bool m_measured = false;
    // Whether this frame's matching follows the filter's motion.
    bool m_followsMotion = false;
    // Whether this frame's search pose is refined already.
    bool m_searchRefined = false;
    // Whether the picture moved fast at the last tracked frame.
    bool m_movedFast = false;
    // The picture's motion the filter predicted for the last tracked frame.
    double m_pixelsAFrame = 0.0;
    // Whether the last judged frame showed the picture moving alone.
    bool m_pictureMovesAlone = false;
    // The last frame's background level (kBackgroundLevel) and the pose
    // reported for it.
    struct KeptLevel;
    std::unique_ptr<KeptLevel> m_lastFrame = std::make_unique<KeptLevel>();
    P m_lastFramePose;
    bool m_hasLastFrame = false;
    // The picture's centre in the last measured frames since the lock and
    // their times, the newest last (m_centreCount of them).
    static constexpr unsigned kCentres = 5;
    numerics::Vector<2, float> m_centres[kCentres];
    float m_centreTimes[kCentres] = {};
    unsigned m_centreCount = 0;
    unsigned m_measuredSinceLock = 0;
    float m_lastFrameTime = 0.0f;
    // How much better the mirrored pose has fitted, summed over the measured
    // frames since the lock and never below kMirrorFloor.
    double m_mirrorEvidence = 0.0;
    // The finest level's search result while both levels are searched.
    P m_finestPose;
    std::vector<WorldImageCorrespondence> m_finestInliers;
    // The matches the predicted pose explains when they did not settle the
    // frame by themselves.
    std::vector<WorldImageCorrespondence> m_predictedInliers;
    P m_pose;
    // This tracker's own pyramid and key points, for frames it does not share.
    ImagePyramid m_ownPyramid;
    PyramidKeyPoints m_ownKeyPoints;
    // Those of the frame being tracked: the own ones or a shared frame's.
    ImagePyramid* m_pyramid = &m_ownPyramid;
    PyramidKeyPoints* m_keyPoints = &m_ownKeyPoints;
    bool m_hasReferenceImage = false;
    std::unique_ptr<KeptLevel> m_referencePixels;
    P m_referencePose;
    std::vector<PointFeatureMatch> m_combinedMatches;
    InlierCalculator<P, PointFeatureMatch> m_inlierCalculator;
    std::vector<bool> m_inlierFlags;
    std::vector<unsigned long> m_ransacScratch;
    std::vector<WorldImageCorrespondence> m_inliers;
    FastReseedableRansacRNG m_rng;
    P m_ransacPose;
    std::unique_ptr<TrackingImageToModelMatcher<P>> m_matcher;
    std::shared_ptr<const PointFeatureTrackableModelBase> m_model;

    std::optional<double> m_detectionTime;
    // Frame times are kept relative to the first update's.
    bool m_hasTimeOrigin = false;
    double m_timeOrigin = 0.0;
    Camera m_trackingCamera;
    Camera m_coarseCamera;
    std::vector<PointFeatureMatch> m_primary;
    std::vector<PointFeatureMatch> m_deduplicated;
    std::vector<WorldImageCorrespondence> m_closeInliers;
    std::vector<WorldImageCorrespondence> m_checkedInliers;
};

// Whether every corner of the model's bounding box lies in front of the
// camera at `pose`: a pose with one behind shows no outline of the picture.
bool boxInFrontOfCamera(const numerics::SE3<float>& pose, const CommonModelData& model);

// The acquisition rules of rigid-pose tracking. Every acquisition needs the
// whole picture in front of the camera. A first acquisition needs the
// model's inlier count, the picture's centre within half the picture's width
// of where the detected pose (`lastValid` before the first lock) puts it, and,
// when the model asks for plausible poses, the model in front of the camera
// and facing it. A re-acquisition must lie close to the last valid pose,
// unless the last lock came from a search and no frame has tracked it since
// (it may have been made wrong from a part of the picture): then a pose
// elsewhere is taken when it has twice the inlier count (and is plausible
// when the model asks); `far` (when given) tells that this rule took it.
// Such an untracked lock is not bridged either: the frame after it that does
// not track it loses it.
bool acceptsRigidAcquisition(int state, unsigned inlierCount, const numerics::SE3<float>& found,
                             const numerics::SE3<float>& lastValid, const CommonModelData& model,
                             bool lockConfirmed = true, bool* far = nullptr);

extern template class ModelTrackerImpl<numerics::SE3<float>>;
extern template class ModelTrackerImpl<numerics::Homography<float>>;
extern template class ModelTrackerImpl<FundamentalMatrix<float>>;

} // namespace orvanta::vision::tracking
