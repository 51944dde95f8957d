#pragma once

// What stands over a trigger while its augmentations load: a translucent white disc inside a white ring, kept
// square and centred on the anchor quad, pulsing against each other (one grows while the other shrinks).

#include "core/augmentations/augmentation.h"
#include "vision/imageprocess/imagetypes.h"

#include <array>
#include <memory>
#include <vector>

namespace orvanta::augmentations {

namespace MotionComponents {

// A transform of the drawing pose over time.
class MotionBase {
public:
    virtual ~MotionBase() = default;
    virtual SE3d apply(double time, const SE3d& pose) = 0;

    bool m_infinite = false;
    double m_duration = 0.0; // seconds, for a finite motion
};

// A scale about a centre that is a sum of sines: base + sum of amplitude * sin(phase + frequency * 2 pi t). Never
// ends. The scale is carried in the pose's linear part, so the result is a similarity rather than a rigid pose.
class SinusoidalScale : public MotionBase {
public:
    SinusoidalScale(double amplitude, double frequency, double phase, double base, const Vector3d& centre);
    void addComponent(double amplitude, double frequency, double phase);
    double scaleAt(double time) const;
    // pose o (x -> centre + s (x - centre)).
    SE3d apply(double time, const SE3d& pose) override;

    std::vector<std::array<double, 3>> m_components; // amplitude, frequency, phase
    double m_base;
    Vector3d m_scaleCentre;
};

} // namespace MotionComponents

// Motions played one after another; a finite path loops by default.
class MotionPath {
public:
    // Takes ownership. Throws std::runtime_error "Cannot add null motion" and "MotionPath already finished with an
    // infinite motion".
    void add(MotionComponents::MotionBase* motion);
    SE3d evaluate(double time, const SE3d& pose) const;

    bool m_loop = true;
    std::vector<std::unique_ptr<MotionComponents::MotionBase>> m_motions;
    bool m_infinite = false;
    double m_duration = 0.0;
};

class AugmentationLoadingPlaceholder : public Augmentation {
public:
    // Decodes both built-in pictures; their errors leave the constructor.
    AugmentationLoadingPlaceholder();
    ~AugmentationLoadingPlaceholder() override;

    // Places both squares (half side m_size) at centre and builds their pulses about it.
    void setTagPositions(const Vector3d& centre);
    // Index 0 is the disc, 1 the ring; others throw std::runtime_error "Not implemented.".
    static void loadPlaceholderImage(imageprocessing::SharedImage<0, 0>& image, int index);
    // Throws std::runtime_error "Invalid placeholder image data" when the text yields nothing, and what the image
    // reader throws.
    static void decodePlaceholderImage(imageprocessing::SharedImage<0, 0>& image, const char* base64,
                                       unsigned length);

    double size() const { return m_size; }
    const Augmentation& ring() const { return *m_ring; }
    const Augmentation& disc() const { return *m_disc; }
    const MotionPath& ringMotion() const { return *m_ringMotion; }
    const MotionPath& discMotion() const { return *m_discMotion; }

protected:
    void anchorPointsChanged(const std::vector<Vector3d>& points) override;
    void onPlay() override;
    void onUpdate(double time) override;
    void initGL() override;
    void onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) override;
    void onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double opacity) override;
    void releaseGL() override;

private:
    void drawImages(const SE3d& pose, const Matrix4d& projection, bool offscreen);

    std::unique_ptr<Augmentation> m_ring;
    std::unique_ptr<Augmentation> m_disc;
    double m_size = 0.1;
    double m_sizeFactor = 2.0 / 3.0;
    bool m_imagesGLReady = false;
    std::unique_ptr<MotionPath> m_discMotion;
    std::unique_ptr<MotionPath> m_ringMotion;
    double m_time = 0.0;
};

} // namespace orvanta::augmentations
