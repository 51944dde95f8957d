/*
 * Turns the corners found in one 8-bit image into point features, each with a descriptor, an
 * orientation and a position in the camera's normalized plane. extractFeaturesFromImage checks the
 * row stride, then hands the detector a callback that holds the output vector. For each reported
 * corner the callback drops it if it is too near the edge, or else appends a feature, lets the
 * extractor fill the descriptor from the pixels and works out the position itself.
 */
#include "vision/visualtracking/matching/pointfeatures.h"

#include <stdexcept>
#include <type_traits>

#include "vision/visualtracking/common/histogramfeature.h"

#include "vision/visualtracking/features/fast9.h"

namespace orvanta::vision::tracking {

void HIPFeatureExtractor::extract(HIPFeatureWithIndex& out, const int point[2], float orientation,
                                  const imageprocessing::ViewF<8>& image) const {
    // The point is not checked against the image here; the callback below passes only points at
    // least borderSize() pixels inside it.
    const uint8_t* pixel = image.data() + static_cast<long>(point[1]) * image.stride() + point[0];
    out.index = static_cast<uint32_t>(computeHIPFeature(out.feature, pixel, image.stride(), orientation, 1));
}

void HIPFeatureExtractorNoIndex::extract(HIPFeature& out, const int point[2], float orientation,
                                         const imageprocessing::ViewF<8>& image) const {
    // Same addressing as above, but the call passes 0 as its last argument and its return value is
    // dropped, since this feature type has no index to keep.
    const uint8_t* pixel = image.data() + static_cast<long>(point[1]) * image.stride() + point[0];
    computeHIPFeature(out, pixel, image.stride(), orientation, 0);
}

namespace {

template <typename Feature> class ExtractionCallback : public PointFeatureDetectorCallback {
public:
    // Output, extractor and image are held by reference and must outlive the callback; the camera
    // is copied.
    ExtractionCallback(std::vector<PointFeature<Feature>>& out, const PointFeatureExtractor<Feature>& extractor,
                       const imageprocessing::ViewF<8>& image, const Camera& camera, unsigned scale)
        : m_out(out), m_extractor(extractor), m_image(image), m_camera(camera), m_scale(scale) {}

    void operator()(const CornerPoint* point, float orientation, int polarity) override {
        // The border is made signed so that an image narrower than it rejects every corner instead
        // of wrapping round. With width 640 and border 8, x from 8 to 631 passes.
        const int border = static_cast<int>(m_extractor.borderSize());
        const int x = point->x, y = point->y;
        if (x < border || x >= static_cast<int>(m_image.width()) - border || y < border ||
            y >= static_cast<int>(m_image.height()) - border)
            return;
        // Appended only after the border test, so a rejected corner leaves no entry behind.
        PointFeature<Feature>& f = m_out.emplace_back();
        const int at[2] = {x, y};
        m_extractor.extract(f.feature, at, orientation, m_image);
        // The centre of a level pixel: the camera's level rule puts it at
        // x s + (s - 1) / 2 level-0 pixels.
        const double s = static_cast<double>(m_scale);
        // At scale 4, x = 10 gives 40 + 1.5 = 41.5; at scale 1 the shift is zero.
        const double px = x * s + 0.5 * (s - 1.0);
        const double py = y * s + 0.5 * (s - 1.0);
        // The camera's centre and focal lengths are in level-0 pixels, so positions from different
        // levels are directly comparable. With px = 41.5, cx = 320 and fx = 500 the result is
        // -0.557.
        f.position[0] = static_cast<float>((px - m_camera.cx) / m_camera.fx);
        f.position[1] = static_cast<float>((py - m_camera.cy) / m_camera.fy);
        f.orientation = orientation;
        f.darkCorner = static_cast<uint8_t>(polarity);
    }

private:
    std::vector<PointFeature<Feature>>& m_out;
    const PointFeatureExtractor<Feature>& m_extractor;
    const imageprocessing::ViewF<8>& m_image;
    Camera m_camera;
    unsigned m_scale;
};

} // namespace

// Features are appended to out, which is not cleared first. A stride that is too wide throws
// before detection starts, leaving out as it was.
template <typename Feature>
void extractFeaturesFromImage(std::vector<PointFeature<Feature>>& out, const imageprocessing::ViewF<8>& image,
                              const Camera& camera, const PointFeatureDetector& detector,
                              const PointFeatureExtractor<Feature>& extractor, unsigned scale) {
    // Histogram descriptors sample with full-width offsets; HIP ones do not.
    if (!std::is_same_v<Feature, HistogramFeature> && image.stride() > kHIPMaxRowStride)
        throw std::invalid_argument("Image rows too wide for HIP sampling");
    ExtractionCallback<Feature> callback(out, extractor, image, camera, scale);
    detector.detect(image, callback);
}

// The template's body is visible only in this source file, so a further feature type needs its own
// instantiation here to link.
template void extractFeaturesFromImage<HIPFeatureWithIndex>(std::vector<PointFeature<HIPFeatureWithIndex>>&,
                                                            const imageprocessing::ViewF<8>&, const Camera&,
                                                            const PointFeatureDetector&,
                                                            const PointFeatureExtractor<HIPFeatureWithIndex>&,
                                                            unsigned);
template void extractFeaturesFromImage<HIPFeature>(std::vector<PointFeature<HIPFeature>>&,
                                                   const imageprocessing::ViewF<8>&, const Camera&,
                                                   const PointFeatureDetector&,
                                                   const PointFeatureExtractor<HIPFeature>&, unsigned);
template void extractFeaturesFromImage<HistogramFeature>(std::vector<PointFeature<HistogramFeature>>&,
                                                         const imageprocessing::ViewF<8>&, const Camera&,
                                                         const PointFeatureDetector&,
                                                         const PointFeatureExtractor<HistogramFeature>&, unsigned);

} // namespace orvanta::vision::tracking
