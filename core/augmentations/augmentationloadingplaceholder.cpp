/*
 * Draws two stacked square pictures whose sizes pulse in opposition, using only a stored time and
 * the pose it is handed. The constructor decodes both pictures from built-in base64 text, then
 * places them at the origin; a later change of anchor points resizes and recentres them and
 * rebuilds their motions. Updates store the time, and drawing passes the pose through one
 * MotionPath per picture, which chains motions and hands back the pose to draw with. GL resources
 * are made and released separately, under one shared flag.
 */
#include "core/augmentations/augmentationloadingplaceholder.h"

#include "core/augmentations/augmentationtag.h"
#include "core/augmentations/base64/base64.h"
#include "core/augmentations/placeholderimages.h"
#include "vision/imagelibs/imageload.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvanta::augmentations {

namespace MotionComponents {

SinusoidalScale::SinusoidalScale(double amplitude, double frequency, double phase, double base,
                                 const Vector3d& centre)
    : m_components{{amplitude, frequency, phase}}, m_base(base), m_scaleCentre(centre) {
    // evaluate() tests this flag before it looks at the duration, so the negative duration is
    // never compared with a time.
    m_infinite = true;
    m_duration = -1.0;
}

void SinusoidalScale::addComponent(double amplitude, double frequency, double phase) {
    m_components.push_back({amplitude, frequency, phase});
}

// Frequency is in cycles per unit of time and phase in radians. Without components the result is
// just the base.
double SinusoidalScale::scaleAt(double time) const {
    double s = m_base;
    for (const auto& [amplitude, frequency, phase] : m_components)
        s += amplitude * std::sin(phase + frequency * 6.283185307179586 * time);
    return s;
}

SE3d SinusoidalScale::apply(double time, const SE3d& pose) {
    const double s = scaleAt(time);
    // x -> c + s (x - c), then the pose.
    numerics::Matrix<3, 3, double> scaled = pose.m_rotation.m_matrix;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            scaled(r, c) *= s;
    // R(c + s(x - c)) + t expands to sR x + R(c - s c) + t, so the shift is turned by the unscaled
    // rotation. With c = (1, 0, 0) and s = 0.5 the shift is (0.5, 0, 0), which keeps c itself in
    // place.
    const Vector3d shift = m_scaleCentre - s * m_scaleCentre;
    return SE3d(numerics::SO3<double>(scaled), pose.m_rotation.m_matrix * shift + pose.m_translation);
}

} // namespace MotionComponents

void MotionPath::add(MotionComponents::MotionBase* motion) {
    if (!motion)
        throw std::runtime_error("Cannot add null motion");
    // Owned before the next check, so a motion refused there is deleted rather than leaked.
    std::unique_ptr<MotionComponents::MotionBase> owned(motion);
    if (m_infinite)
        throw std::runtime_error("MotionPath already finished with an infinite motion");
    m_duration += motion->m_duration;
    m_infinite = motion->m_infinite;
    m_motions.push_back(std::move(owned));
}

// Each motion receives the pose left by those before it, all run to their full duration. An empty
// path returns the pose unchanged.
SE3d MotionPath::evaluate(double time, const SE3d& pose) const {
    double t = time;
    if (!m_infinite && t > m_duration) {
        if (m_loop && m_duration > 0) {
            // Wraps into one round: time 7 on a path of length 3 becomes 1. The loop below takes
            // off what rounding may leave over.
            t -= m_duration * std::floor(t / m_duration);
            while (t > m_duration)
                t -= m_duration;
        } else {
            // A path that doesn't loop holds its final pose.
            t = m_duration;
        }
    }
    SE3d current = pose;
    for (const auto& motion : m_motions) {
        // The comparison is strict, so at exactly its end a motion is applied in full and the next
        // one starts at 0.
        if (motion->m_infinite || motion->m_duration > t)
            return motion->apply(t, current);
        current = motion->apply(motion->m_duration, current);
        t -= motion->m_duration;
    }
    return current;
}

AugmentationLoadingPlaceholder::AugmentationLoadingPlaceholder() {
    imageprocessing::SharedImage<0, 0> image;
    loadPlaceholderImage(image, 1);
    m_ring = std::make_unique<AugmentationTag>(std::move(image));
    // The moved-from image can be reused because decoding assigns it afresh.
    loadPlaceholderImage(image, 0);
    m_disc = std::make_unique<AugmentationTag>(std::move(image));
    m_ring->setTransitionDuration(0.0);
    m_disc->setTransitionDuration(0.0);
    m_size = m_sizeFactor * 0.15;
    // Needs both tags to exist, and creates the two motions that drawing dereferences.
    setTagPositions(Vector3d(0, 0, 0));
}

AugmentationLoadingPlaceholder::~AugmentationLoadingPlaceholder() {
    m_disc.reset();
    m_ring.reset();
}

void AugmentationLoadingPlaceholder::loadPlaceholderImage(imageprocessing::SharedImage<0, 0>& image, int index) {
    if (index == 0)
        decodePlaceholderImage(image, kPlaceholderImage0, kPlaceholderImage0Length);
    else if (index == 1)
        decodePlaceholderImage(image, kPlaceholderImage1, kPlaceholderImage1Length);
    else
        throw std::runtime_error("Not implemented.");
}

void AugmentationLoadingPlaceholder::decodePlaceholderImage(imageprocessing::SharedImage<0, 0>& image,
                                                            const char* base64, unsigned length) {
    // Four base64 characters give at most three bytes, so 8 characters reserve 7 bytes, one of
    // them spare; only the decoded count goes to the image reader.
    std::vector<unsigned char> bytes((length * 3) / 4 + 1);
    const int decoded = base64Decode(bytes.data(), base64, static_cast<int>(length));
    if (decoded < 1)
        throw std::runtime_error("Invalid placeholder image data");
    image = imageprocessing::loadImageFromMemory(bytes.data(), static_cast<unsigned>(decoded),
                                                 imageprocessing::ImageLoadOptions(), imageprocessing::FILETYPE_NONE,
                                                 imageprocessing::LOAD_NATIVE);
}

void AugmentationLoadingPlaceholder::setTagPositions(const Vector3d& centre) {
    const Vector3d x(1, 0, 0), y(0, 1, 0);
    const double s = m_size;
    // Three corners fix the square: lower left, lower right, upper left. Its sides follow the x
    // and y axes whatever the direction of the anchor edges.
    const std::vector<Vector3d> square = {centre + s * ((-1.0) * x - y), centre + s * (x - y),
                                          centre + s * (y - x)};
    m_ring->setAnchorPoints(square);
    m_disc->setAnchorPoints(square);

    auto disc = std::make_unique<MotionPath>();
    // The ring's amplitudes are the disc's negated, so the two scales sum to 1.2 at every moment.
    // Disc and ring are at 0.46 and 0.74 at time 0, 0.22 and 0.98 at 0.5, and 0.06 and 1.14 at
    // 1.5, repeating every 2. The disc's scale stays above zero, so it never flips.
    auto* discScale = new MotionComponents::SinusoidalScale(-0.08, 0.5, M_PI, 0.3, centre);
    discScale->addComponent(0.16, 1.0, M_PI / 2);
    disc->add(discScale);
    m_discMotion = std::move(disc);

    auto ring = std::make_unique<MotionPath>();
    auto* ringScale = new MotionComponents::SinusoidalScale(0.08, 0.5, M_PI, 0.9, centre);
    ringScale->addComponent(-0.16, 1.0, M_PI / 2);
    ring->add(ringScale);
    m_ringMotion = std::move(ring);
}

void AugmentationLoadingPlaceholder::anchorPointsChanged(const std::vector<Vector3d>& points) {
    if (points.size() != 3)
        return; // as the flat kinds: other counts keep the placement
    const Vector3d e1 = points[1] - points[0], e2 = points[2] - points[0];
    const auto length = [](const Vector3d& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    // Edges of 0.6 and 0.3 give a half side of 2/3 * 0.3 * 0.5 = 0.1, a square two thirds as wide
    // as the shorter edge.
    m_size = m_sizeFactor * std::min(length(e1), length(e2)) * 0.5;
    // Points 1 and 2 are opposite corners, so their midpoint is the quad's centre. m_time is left
    // alone, so the pulse carries on from where it was.
    setTagPositions(0.5 * (points[1] + points[2]));
}

void AugmentationLoadingPlaceholder::onPlay() {
    m_ring->start();
    m_disc->start();
}

void AugmentationLoadingPlaceholder::onUpdate(double time) {
    m_time = time;
    m_ring->update(time);
    m_disc->update(time);
}

void AugmentationLoadingPlaceholder::initGL() {
    if (m_imagesGLReady)
        return;
    m_ring->ensureGLInitialised();
    m_disc->ensureGLInitialised();
    // Set last, so if either call throws, the next initGL() tries both again.
    m_imagesGLReady = true;
}

void AugmentationLoadingPlaceholder::drawImages(const SE3d& pose, const Matrix4d& projection, bool offscreen) {
    m_ring->draw(m_ringMotion->evaluate(m_time, pose), projection, offscreen);
    m_disc->draw(m_discMotion->evaluate(m_time, pose), projection, offscreen);
}

void AugmentationLoadingPlaceholder::onDraw(const SE3d& pose, const Matrix4d& projection, double) {
    drawImages(pose, projection, false);
}

void AugmentationLoadingPlaceholder::onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double) {
    drawImages(pose, projection, true);
}

void AugmentationLoadingPlaceholder::releaseGL() {
    if (!m_imagesGLReady)
        return;
    m_ring->releaseGLIfInitialised();
    m_disc->releaseGLIfInitialised();
    m_imagesGLReady = false;
}

} // namespace orvanta::augmentations
