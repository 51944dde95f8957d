#pragma once

// Training a "PH" (HIP) model from a picture: the picture is rendered under
// many synthetic viewpoints per third-octave scale bin, FAST-9 corners are
// found and mapped back onto the picture, repeatable corners are grouped by
// position, and each group becomes one model feature whose stored bits are
// the intensity bands the feature rarely fell into.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/modelbuilder/pixeltests.h"
#include "vision/imageprocess/imagetypes.h"
#include "vision/visualtracking/matching/records/nimborecords_types.h"

namespace lumora::tools {

// An 8-bit grey picture, rows packed.
struct GreyPicture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> pixels;

    uint8_t at(unsigned x, unsigned y) const { return pixels[size_t(y) * width + x]; }
    orvanta::imageprocessing::ViewF<8> view() const;
};

// Maps picture coordinates to view coordinates (row-major 3 x 3).
struct PlaneHomography {
    double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

    void apply(double x, double y, double& outX, double& outY) const;
    PlaneHomography inverse() const;
    PlaneHomography then(const PlaneHomography& next) const; // next after this

    static PlaneHomography translation(double x, double y);
    static PlaneHomography scaling(double s);
    static PlaneHomography rotation(double radians);
    // A turn of the picture plane about its vertical (tiltX) and horizontal
    // (tiltY) axes seen by a camera at distance `distance` picture widths.
    static PlaneHomography tilt(double tiltX, double tiltY, double distance, double width);
};

// Renders picture into a width x height view through h, bilinear with 2 x 2
// supersampling; outside the picture the view shows background, or the
// pixels of base (of the view's size) when given.
GreyPicture renderView(const GreyPicture& picture, const PlaneHomography& h, unsigned width, unsigned height,
                       uint8_t background = 128, const GreyPicture* base = nullptr);

// The picture halved (per side, averaging 2 x 2 blocks) until it has at most
// the trainer's pixel limit; the picture itself when it has no more.
GreyPicture fitPictureForTraining(const GreyPicture& picture);

// Model coordinates of a trained picture: the origin at the picture's centre,
// x to the right and y down its rows, z = 0 on the picture, in units of
// modelUnitsPerPixel per picture pixel. Pixel centres sit at whole pixel
// coordinates, so a side of `size` pixels has its centre at (size - 1) / 2.
inline double pictureCentre(unsigned size) { return 0.5 * (static_cast<double>(size) - 1.0); }

// A deterministic photograph-like picture: smooth shading, textured regions,
// objects with soft and hard edges, and fine grain.
GreyPicture makeTestPicture(unsigned width, unsigned height, uint32_t seed);

struct TrainingOptions {
    unsigned maxFeaturesPerSide = 400; // per viewpoint bin and polarity
    unsigned maxBins = 12;
    unsigned minBinPictureSize = 40; // smallest picture side trained, in pixels
    unsigned viewsPerBin = 24;       // HIP models
    unsigned rotationsPerBin = 4;    // histogram models: three views per turn
    // Model flags of histogram models.
    int32_t histogramModelFlags = 0x3F;
    // Steepest tilt trained, radians (about 46 degrees). Steeper views in the
    // same bins spread the stored bands and found fewer real photographs,
    // steep ones included.
    double maxTilt = 0.8;
    // Views tilted beyond maxTilt, up to maxSteepTilt (about 69 degrees),
    // trained apart: a corner seen that steeply looks too unlike its face-on
    // self to share a feature with it, so each bin keeps features of its own
    // for them. Without them a picture tilted past about 55 degrees is matched
    // only along its near edge.
    unsigned steepViewsPerBin = 16;
    unsigned maxSteepFeaturesPerSide = 100;
    double maxSteepTilt = 1.2;
    int fastThreshold = 40;        // the runtime's corner threshold
    double minRepeatability = 0.1; // share of a bin's views a feature must appear in
    // Bands seen at most this often are stored: the more bands a feature
    // stores, the fewer wrong corners it matches, in detection and tracking.
    double rareBandShare = 0.1;
    unsigned minRareBits = 150; // fewer make a feature that matches too much
    // Per lookup index over the whole model. The steep views' features come
    // last, and at 10 a picture tilted by 60 degrees kept too few of them for
    // the database lookup to find it.
    unsigned maxFeaturesPerIndex = 40;
    unsigned maxIndicesPerFeature = 6;
    // A feature that more than this many others of its bin side would take
    // for theirs is repeated structure and is not stored (0 keeps all).
    unsigned maxLookAlikes = 4;
    double minIndexShare = 0.08; // of a feature's observations, for a lookup index after its first
    int detectionThreshold = 8;  // fixed inlier threshold, and the least a fitted level asks
    // The least a fitted level of a model its pixel tests check asks: those
    // tests, not the count, turn other pictures away.
    int checkedThreshold = 6;
    uint32_t seed = 1;
    unsigned threads = 1; // bins trained at once
    // Per-level detection thresholds fitted from detections of rendered views
    // of the picture (positives) and of frames that do not show it
    // (negatives): the photographs given here, any size, or when none are
    // given the trainer's own clutter pictures.
    bool fitThresholds = true;
    unsigned thresholdMargin = 4; // inliers above the most a negative frame gave
    double positiveShare = 6;     // a level asks at least 1 / this of the inliers its views gave
    // A model whose pixel tests are too few, or agree on some negative frame
    // as fully as on the picture, asks this many times the floor, or
    // 1 / uncheckedPositiveShare of its views' inliers (up to four times the
    // floor): its chance inliers on the few negative frames say too little
    // of those on all the frames it will see.
    unsigned uncheckedFloorFactor = 3;
    double uncheckedPositiveShare = 3;
    unsigned minCheckingPixelTests = 8;
    const std::vector<GreyPicture>* negatives = nullptr;
    // Store a half-resolution image of the picture for the gradient-correlation
    // test of detections.
    bool verificationImage = true;
    // Pixel tests every detection must pass (HIP models); they keep other
    // pictures' detections out however many inliers those find.
    bool pixelTests = true;
    PixelTestOptions pixelTestOptions;
    // Size of one picture pixel in model units. Pose trackers tune their
    // filters and re-acquisition limits for models a fraction of a unit
    // across (a printed picture in metres); 1 keeps picture pixels.
    double modelUnitsPerPixel = 1.0;
    // Called with each step's name as training reaches it ("bin 3/12",
    // "pixel tests", "thresholds"); bins may report from several threads at once.
    std::function<void(const std::string& step)> progress;
};

struct TrainingSummary {
    unsigned bins = 0;
    unsigned features = 0; // feature records written, all bins and sides
    unsigned views = 0;
    // Threshold fitting: the most inliers a frame without the picture gave,
    // and the smallest and largest per-level thresholds written (0 when none).
    unsigned negativeInliers = 0;
    unsigned minThreshold = 0;
    unsigned maxThreshold = 0;
    unsigned pixelTests = 0;         // pixel tests of a detection
    double pixelTestAgreement = 0.0; // the share of them that must agree
};

// The training record of the picture (bounding box = the whole picture; model
// units of modelUnitsPerPixel, model scale its inverse).
lumora_serialization::NimboWorldModelDataBlob trainHIPRecord(const GreyPicture& picture, const TrainingOptions& options,
                                                             TrainingSummary* summary = nullptr);

// A complete "PH" model file (major version 5) of the picture.
std::vector<uint8_t> trainHIPModel(const GreyPicture& picture, const TrainingOptions& options,
                                   TrainingSummary* summary = nullptr);

// Kinds of model the builder trains: HIP ("PH"), OSID ("OS"), HOG ("HO").
enum class ModelKind { HIP, OSID, HOG };

// The training record of a histogram model: per bin and polarity the
// corners seen in at least minRepeatability of the bin's views, each stored
// as its most typical observed descriptor (the one most similar to the
// others), never an average.
lumora_serialization::NimboWorldModelDataBlob trainHistRecord(const GreyPicture& picture, ModelKind kind,
                                                              const TrainingOptions& options,
                                                              TrainingSummary* summary = nullptr);

// The options histogram models train with by default: more features per
// side and smaller bins than HIP models, and a turn every 30 degrees.
TrainingOptions histogramTrainingOptions();

// A complete model file of the given kind (major version 5).
std::vector<uint8_t> trainModel(const GreyPicture& picture, ModelKind kind, const TrainingOptions& options,
                                TrainingSummary* summary = nullptr);

} // namespace lumora::tools
