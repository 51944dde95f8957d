#pragma once

#include <array>
#include <vector>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::vision::tracking {

// Similarity of a candidate image of a fixed size; higher is more similar.
class ImageSimilarityFunction {
public:
    virtual ~ImageSimilarityFunction() = default;
    virtual float compare(const imageprocessing::ViewF<0>& image) const = 0;
};

using Gradient = std::array<double, 2>;
using GradientField = std::vector<Gradient>;

// Sobel gradients of the 5x5 box-blurred image, row-major, one per pixel.
GradientField applySobelFilter(const imageprocessing::ViewF<0>& source);

// Correlation of two gradient fields over the pixels whose mask bit is clear,
// -1 .. 1; 0 when nothing is left or a field is flat.
float getTwoDimensionalCorrelation(const GradientField& gradfilter1, const GradientField& gradfilter2,
                                   const std::vector<bool>& maskdata);

float getGradientCorrelationAgainstTrainingImage(const GradientField& gradfilter1, const std::vector<bool>& maskdata,
                                                 const imageprocessing::ViewF<0>& testImage);

// Sets the mask bit of every pixel whose value is below limit.
void orMaskDataWithImage(const imageprocessing::ViewF<0>& image, std::vector<bool>& maskdata, int limit);

// Compares gradients of candidate images with those of a training image,
// optionally ignoring masked pixels and, for pictures with an alpha channel,
// comparing against the picture blended over white, over black or both.
class GradientCorrelationSimilarityFunction : public ImageSimilarityFunction {
public:
    GradientCorrelationSimilarityFunction(const imageprocessing::ViewF<0>& trainingImage,
                                          const imageprocessing::ViewF<0>* maskImage,
                                          const imageprocessing::ViewF<0>* alphaChannelImage, int alphaMode);

    float compare(const imageprocessing::ViewF<0>& image) const override;

    const std::vector<bool>& maskData() const { return m_maskData; }

private:
    GradientField m_trainingGradients;
    GradientField m_trainingGradientsOverWhite;
    GradientField m_trainingGradientsOverBlack;
    std::vector<bool> m_maskData;
    bool m_hasAlpha = false;
    int m_alphaMode = 0;
};

// The small verification picture of a model and how the rectified camera image
// relates to it.
struct GradientCorrelationReference {
    imageprocessing::ViewF<0> image;                  // 8-bit grey
    const imageprocessing::ViewF<0>* mask = nullptr;  // non-zero pixels count
    const imageprocessing::ViewF<0>* alpha = nullptr; // 255 opaque
    int rectifiedWidth = 0;                           // W
    int rectifiedHeight = 0;                          // H
    int border = 0;                                   // B
};

// Refines the region (B, B) .. (W - B, H - B) of the rectified camera image
// against the reference and passes when the best correlation exceeds the
// threshold. A reference too small for gradients, or whose mask or alpha does
// not match it in size, cannot be verified and fails.
bool performGradientCorrelationTest(const imageprocessing::ViewF<0>& cameraImage,
                                    const GradientCorrelationReference& reference, float threshold, int alphaMode);

} // namespace orvanta::vision::tracking
