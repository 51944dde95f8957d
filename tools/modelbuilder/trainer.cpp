#include "tools/modelbuilder/trainer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "tools/modelbuilder/modelfile.h"
#include "vision/imagelibs/inputlimits.h"
#include "vision/numerics/angles.h"
#include "vision/visualtracking/features/fast9.h"
#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/matching/commonmodeldata.h"
#include "vision/visualtracking/matching/detectionthresholds.h"
#include "vision/visualtracking/matching/hipfeature.h"
#include "vision/visualtracking/matching/hipworldmodel.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldetector.h"
#include "vision/visualtracking/matching/hogdescriptor.h"
#include "vision/visualtracking/matching/osiddescriptor.h"

namespace lumora::tools {

namespace numerics = orvanta::numerics;
namespace tracking = orvanta::vision::tracking;
namespace ip = orvanta::imageprocessing;

namespace {

constexpr int kBorder = 11; // the runtime extractor's border

// ---------------------------------------------------------------- pictures

GreyPicture halve(const GreyPicture& in) {
    GreyPicture out;
    out.width = std::max(1u, in.width / 2);
    out.height = std::max(1u, in.height / 2);
    out.pixels.resize(size_t(out.width) * out.height);
    for (unsigned y = 0; y < out.height; ++y)
        for (unsigned x = 0; x < out.width; ++x) {
            const unsigned x0 = std::min(2 * x, in.width - 1), x1 = std::min(2 * x + 1, in.width - 1);
            const unsigned y0 = std::min(2 * y, in.height - 1), y1 = std::min(2 * y + 1, in.height - 1);
            out.pixels[size_t(y) * out.width + x] =
                static_cast<uint8_t>((in.at(x0, y0) + in.at(x1, y0) + in.at(x0, y1) + in.at(x1, y1) + 2) / 4);
        }
    return out;
}

void boxBlur3(GreyPicture& picture) {
    const GreyPicture in = picture;
    for (unsigned y = 1; y + 1 < in.height; ++y)
        for (unsigned x = 1; x + 1 < in.width; ++x) {
            unsigned sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += in.at(x + dx, y + dy);
            picture.pixels[size_t(y) * in.width + x] = static_cast<uint8_t>((sum + 4) / 9);
        }
}

void addNoise(GreyPicture& picture, std::mt19937& random, int amplitude) {
    for (uint8_t& p : picture.pixels) {
        const int noise = static_cast<int>(random() % (2 * amplitude + 1)) - amplitude;
        p = static_cast<uint8_t>(std::clamp(int(p) + noise, 0, 255));
    }
}

// ---------------------------------------------------------------- observations

// Each corner is also described slightly shifted and turned, as the runtime
// will see it with a pixel or two of position and orientation noise.
constexpr int kShifts[1][2] = {{0, 0}};
constexpr float kTurns[3] = {0.0f, -0.15f, 0.15f};
constexpr int kDescriptorsPerCorner = 3;

struct Observation {
    unsigned view;
    double x, y;       // picture coordinates
    float orientation; // relative to the picture
    tracking::HIPFeature descriptors[kDescriptorsPerCorner];
    int indices[kDescriptorsPerCorner]; // lookup index of each descriptor
};

template <class O> struct BasicCluster {
    double sumX = 0, sumY = 0;
    std::vector<O> observations;
    unsigned views = 0;
    int lastView = -1;
    double meanX() const { return sumX / observations.size(); }
    double meanY() const { return sumY / observations.size(); }
};

// Groups observations of one polarity by position.
template <class O> class ClusterSet {
public:
    using Cluster = BasicCluster<O>;

    explicit ClusterSet(double radius) : m_radius(radius) {}

    void add(const O& o) {
        const long cx = std::lround(o.x / m_radius), cy = std::lround(o.y / m_radius);
        int best = -1;
        double bestDistance = m_radius * m_radius;
        for (long gy = cy - 1; gy <= cy + 1; ++gy)
            for (long gx = cx - 1; gx <= cx + 1; ++gx) {
                auto it = m_grid.find(key(gx, gy));
                if (it == m_grid.end())
                    continue;
                for (int c : it->second) {
                    const double dx = clusters[c].meanX() - o.x, dy = clusters[c].meanY() - o.y;
                    const double d = dx * dx + dy * dy;
                    if (d <= bestDistance) {
                        bestDistance = d;
                        best = c;
                    }
                }
            }
        if (best < 0) {
            best = static_cast<int>(clusters.size());
            clusters.emplace_back();
            m_grid[key(cx, cy)].push_back(best);
        }
        Cluster& cluster = clusters[best];
        cluster.sumX += o.x;
        cluster.sumY += o.y;
        cluster.observations.push_back(o);
        if (cluster.lastView != static_cast<int>(o.view)) {
            cluster.lastView = static_cast<int>(o.view);
            ++cluster.views;
        }
    }

    std::vector<Cluster> clusters;

private:
    static uint64_t key(long x, long y) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(y);
    }
    double m_radius;
    std::unordered_map<uint64_t, std::vector<int>> m_grid;
};

class CornerCollector : public tracking::PointFeatureDetectorCallback {
public:
    struct Corner {
        int x, y;
        float orientation;
        int polarity;
    };
    void operator()(const tracking::CornerPoint* point, float orientation, int polarity) override {
        corners.push_back(Corner{point->x, point->y, orientation, polarity});
    }
    std::vector<Corner> corners;
};

// The parts of a training record every kind shares: the picture as the
// bounding box (in model units), the model scale and the fixed threshold.
lumora_serialization::NimboWorldModelDataBlob recordOfPicture(const GreyPicture& picture,
                                                              const TrainingOptions& options) {
    lumora_serialization::NimboWorldModelDataBlob record;
    const double w = picture.width, h = picture.height;
    const double corners[4][2] = {{-0.5, -0.5}, {w - 0.5, -0.5}, {w - 0.5, h - 0.5}, {-0.5, h - 0.5}};
    for (const auto& c : corners) {
        lumora_serialization::Vector3 v;
        v.x = (c[0] - pictureCentre(picture.width)) * options.modelUnitsPerPixel;
        v.y = (c[1] - pictureCentre(picture.height)) * options.modelUnitsPerPixel;
        v.z = 0;
        record.boundingBoxCorners.push_back(v);
    }
    record.modelScale = 1.0 / options.modelUnitsPerPixel;
    record.thresholdReference = options.detectionThreshold;
    return record;
}

// Maps a corner of a view back onto the picture: false when it lies within
// border pixels of the view's edge or near the picture's edge. The
// orientation comes out relative to the picture.
bool observeCorner(const CornerCollector::Corner& c, const GreyPicture& view, const PlaneHomography& toView,
                   const PlaneHomography& toPicture, int border, double binScale, double w, double h, double& x,
                   double& y, float& orientation) {
    if (c.x < border || c.y < border || c.x >= int(view.width) - border || c.y >= int(view.height) - border)
        return false;
    toPicture.apply(c.x, c.y, x, y);
    const double margin = 4.0 / binScale;
    if (x < margin || y < margin || x > w - 1 - margin || y > h - 1 - margin)
        return false;
    double ax, ay, bx, by;
    toView.apply(x, y, ax, ay);
    toView.apply(x + 1, y, bx, by);
    orientation = static_cast<float>(numerics::wrapAngle(c.orientation - std::atan2(by - ay, bx - ax)));
    return true;
}

// Observes the corners of every view of one bin: each corner mapped onto the
// picture is described by describe(observation, view, corner) and added to
// the clusters of its polarity (dark first). Returns the number of views.
template <class O, class Describe>
unsigned observeBin(const std::vector<GreyPicture>& pyramid, const TrainingOptions& options, double binScale,
                    std::mt19937& random, const tracking::PointFeatureDetector& detector, int border,
                    ClusterSet<O> (&clusters)[2], Describe&& describe) {
    const double w = pyramid[0].width, h = pyramid[0].height;
    return forEachTrainingView(
        pyramid, options, binScale, random,
        [&](const GreyPicture& view, const PlaneHomography& toView, unsigned viewNumber) {
            CornerCollector collector;
            detector.detect(view.view(), collector);
            const PlaneHomography toPicture = toView.inverse();
            for (const CornerCollector::Corner& c : collector.corners) {
                O o;
                o.view = viewNumber;
                if (!observeCorner(c, view, toView, toPicture, border, binScale, w, h, o.x, o.y, o.orientation))
                    continue;
                describe(o, view, c);
                clusters[c.polarity ? 0 : 1].add(o);
            }
        });
}

// The stored form of one group: bands it rarely fell into, per position.
using Cluster = BasicCluster<Observation>;

tracking::HIPFeature rareBands(const Cluster& cluster, double share) {
    unsigned counts[5][64] = {};
    for (const Observation& o : cluster.observations)
        for (const tracking::HIPFeature& descriptor : o.descriptors)
            for (int band = 0; band < 5; ++band)
                for (unsigned b = 0; b < 64; ++b)
                    if (descriptor.bands[band] >> b & 1)
                        ++counts[band][b];
    const double limit = share * cluster.observations.size() * kDescriptorsPerCorner;
    tracking::HIPFeature out{};
    for (int band = 0; band < 5; ++band)
        for (unsigned b = 0; b < 64; ++b)
            if (counts[band][b] <= limit)
                out.bands[band] |= uint64_t{1} << b;
    return out;
}

// Renders the picture (pyramid[0], its halvings after it) through toView
// (picture to view, scale about `scale`) into a view that holds it with 24
// pixels to spare on every side; toView gains the shift into that view. The
// picture is read from the pyramid level closest above the scale, whose pixel
// (i, j) covers picture pixels from f i to f (i + 1).
GreyPicture renderFramed(const std::vector<GreyPicture>& pyramid, PlaneHomography& toView, double scale,
                         uint8_t background) {
    const double w = pyramid[0].width, h = pyramid[0].height;
    const double corners[4][2] = {{-0.5, -0.5}, {w - 0.5, -0.5}, {w - 0.5, h - 0.5}, {-0.5, h - 0.5}};
    double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
    for (const auto& c : corners) {
        double x, y;
        toView.apply(c[0], c[1], x, y);
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
    toView = toView.then(PlaneHomography::translation(24 - minX, 24 - minY));
    const unsigned viewWidth = static_cast<unsigned>(maxX - minX) + 48;
    const unsigned viewHeight = static_cast<unsigned>(maxY - minY) + 48;
    unsigned level = 0;
    while (level + 1 < pyramid.size() && scale * (1u << (level + 1)) <= 1.0)
        ++level;
    const double f = double(1u << level);
    const PlaneHomography levelToPicture =
        PlaneHomography::scaling(f).then(PlaneHomography::translation((f - 1) / 2, (f - 1) / 2));
    return renderView(pyramid[level], levelToPicture.then(toView), viewWidth, viewHeight, background);
}

// Renders the picture (pyramid[0], its halvings after it) under the views of
// one third-octave bin: turns, tilts, a slight scale jitter, blur and noise.
// Calls view(view, picture-to-view map, view number) for each; returns the
// number of views.
template <class ViewFunction>
unsigned forEachTrainingView(const std::vector<GreyPicture>& pyramid, const TrainingOptions& options, double binScale,
                             std::mt19937& random, ViewFunction&& visit) {
    const double w = pyramid[0].width, h = pyramid[0].height;
    unsigned views = 0;
    for (unsigned r = 0; r < options.rotationsPerBin; ++r) {
        for (unsigned variant = 0; variant < 3; ++variant, ++views) {
            const double theta = 2 * std::numbers::pi * r / options.rotationsPerBin + 0.3 * variant;
            const double jitter = std::pow(2.0, ((views % 2) ? 1.0 : -1.0) / 12.0);
            const double s = binScale * jitter;
            const double tiltX = variant == 1 ? 0.55 : (variant == 2 ? -0.2 : 0.0);
            const double tiltY = variant == 2 ? -0.5 : 0.0;
            // picture -> centred -> tilted -> turned -> scaled
            PlaneHomography toView = PlaneHomography::translation(-(w - 1) / 2, -(h - 1) / 2)
                                         .then(PlaneHomography::tilt(tiltX, tiltY, 2.0, w))
                                         .then(PlaneHomography::rotation(theta))
                                         .then(PlaneHomography::scaling(s));
            GreyPicture view = renderFramed(pyramid, toView, s, static_cast<uint8_t>(random() % 256));
            if (variant == 2)
                boxBlur3(view);
            addNoise(view, random, 3);
            visit(static_cast<const GreyPicture&>(view), static_cast<const PlaneHomography&>(toView), views);
        }
    }
    return views;
}

int sortKey(uint16_t code) { return code < 32768 ? int(code) : int(code) - 65536; }

// The verification image is compared with a detection rectified to half the
// picture's size by its gradients, less a margin on every side: store the
// picture's 2 x 2 means over that region.
void addVerificationImage(const GreyPicture& picture, lumora_serialization::NimboWorldModelDataBlob& record) {
    constexpr int margin = 8;
    const int regionWidth = static_cast<int>(picture.width / 2), regionHeight = static_cast<int>(picture.height / 2);
    const int w = regionWidth - 2 * margin, h = regionHeight - 2 * margin;
    if (w < 3 || h < 3 || regionWidth > INT16_MAX || regionHeight > INT16_MAX)
        return;
    std::string pixels(size_t(w) * h, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned px = unsigned(2 * (x + margin)), py = unsigned(2 * (y + margin));
            const int sum =
                picture.at(px, py) + picture.at(px + 1, py) + picture.at(px, py + 1) + picture.at(px + 1, py + 1);
            pixels[size_t(y) * w + x] = static_cast<char>(sum / 4);
        }
    lumora_serialization::NimboVerificationImageData image;
    image.__set_image(pixels);
    image.__set_width(static_cast<int16_t>(w));
    image.__set_height(static_cast<int16_t>(h));
    image.__set_regionWidth(static_cast<int16_t>(regionWidth));
    image.__set_regionHeight(static_cast<int16_t>(regionHeight));
    image.__set_margin(static_cast<int16_t>(margin));
    record.__set_verificationImageData(image);
}

} // namespace

GreyPicture fitPictureForTraining(const GreyPicture& picture) {
    if (uint64_t(picture.width) * picture.height <= orvanta::inputlimits::kMaxTrainingPixels)
        return picture;
    GreyPicture fitted = halve(picture);
    while (uint64_t(fitted.width) * fitted.height > orvanta::inputlimits::kMaxTrainingPixels)
        fitted = halve(fitted);
    return fitted;
}

// ---------------------------------------------------------------- geometry

ip::ViewF<8> GreyPicture::view() const {
    return ip::ViewF<8>(ip::ImageDimensions{width, height, 0, 0}, static_cast<int32_t>(width), pixels.data());
}

void PlaneHomography::apply(double x, double y, double& outX, double& outY) const {
    const double w = m[6] * x + m[7] * y + m[8];
    outX = (m[0] * x + m[1] * y + m[2]) / w;
    outY = (m[3] * x + m[4] * y + m[5]) / w;
}

PlaneHomography PlaneHomography::inverse() const {
    const double* a = m;
    PlaneHomography r;
    r.m[0] = a[4] * a[8] - a[5] * a[7];
    r.m[1] = a[2] * a[7] - a[1] * a[8];
    r.m[2] = a[1] * a[5] - a[2] * a[4];
    r.m[3] = a[5] * a[6] - a[3] * a[8];
    r.m[4] = a[0] * a[8] - a[2] * a[6];
    r.m[5] = a[2] * a[3] - a[0] * a[5];
    r.m[6] = a[3] * a[7] - a[4] * a[6];
    r.m[7] = a[1] * a[6] - a[0] * a[7];
    r.m[8] = a[0] * a[4] - a[1] * a[3];
    const double det = a[0] * r.m[0] + a[1] * r.m[3] + a[2] * r.m[6];
    for (double& v : r.m)
        v /= det;
    return r;
}

PlaneHomography PlaneHomography::then(const PlaneHomography& next) const {
    PlaneHomography r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += next.m[3 * i + k] * m[3 * k + j];
            r.m[3 * i + j] = sum;
        }
    return r;
}

PlaneHomography PlaneHomography::translation(double x, double y) {
    PlaneHomography h;
    h.m[2] = x;
    h.m[5] = y;
    return h;
}

PlaneHomography PlaneHomography::scaling(double s) {
    PlaneHomography h;
    h.m[0] = s;
    h.m[4] = s;
    return h;
}

PlaneHomography PlaneHomography::rotation(double radians) {
    PlaneHomography h;
    h.m[0] = std::cos(radians);
    h.m[1] = -std::sin(radians);
    h.m[3] = std::sin(radians);
    h.m[4] = std::cos(radians);
    return h;
}

PlaneHomography PlaneHomography::tilt(double tiltX, double tiltY, double distance, double width) {
    const double D = distance * width;
    const double ca = std::cos(tiltX), sa = std::sin(tiltX);
    const double cb = std::cos(tiltY), sb = std::sin(tiltY);
    PlaneHomography h;
    h.m[0] = ca;
    h.m[1] = sa * sb;
    h.m[2] = 0;
    h.m[3] = 0;
    h.m[4] = cb;
    h.m[5] = 0;
    h.m[6] = -sa / D;
    h.m[7] = ca * sb / D;
    h.m[8] = 1;
    return h;
}

GreyPicture renderView(const GreyPicture& picture, const PlaneHomography& h, unsigned width, unsigned height,
                       uint8_t background, const GreyPicture* base) {
    GreyPicture out;
    out.width = width;
    out.height = height;
    out.pixels.assign(size_t(width) * height, background);
    const PlaneHomography back = h.inverse();
    static const double offsets[2] = {-0.25, 0.25};
    for (unsigned v = 0; v < height; ++v)
        for (unsigned u = 0; u < width; ++u) {
            double sum = 0;
            for (double oy : offsets)
                for (double ox : offsets) {
                    double x, y;
                    back.apply(u + ox, v + oy, x, y);
                    if (!(x >= 0 && y >= 0 && x <= picture.width - 1.0 && y <= picture.height - 1.0)) {
                        sum += base ? base->at(u, v) : background;
                        continue;
                    }
                    const unsigned x0 = std::min(static_cast<unsigned>(x), picture.width - 1);
                    const unsigned y0 = std::min(static_cast<unsigned>(y), picture.height - 1);
                    const unsigned x1 = std::min(x0 + 1, picture.width - 1);
                    const unsigned y1 = std::min(y0 + 1, picture.height - 1);
                    const double fx = x - x0, fy = y - y0;
                    sum += (1 - fx) * (1 - fy) * picture.at(x0, y0) + fx * (1 - fy) * picture.at(x1, y0) +
                           (1 - fx) * fy * picture.at(x0, y1) + fx * fy * picture.at(x1, y1);
                }
            out.pixels[size_t(v) * width + u] = static_cast<uint8_t>(std::lround(sum / 4));
        }
    return out;
}

GreyPicture makeTestPicture(unsigned width, unsigned height, uint32_t seed) {
    std::mt19937 random(seed);
    auto uniform = [&random](double lo, double hi) { return lo + (hi - lo) * (random() / 4294967296.0); };
    std::vector<double> canvas(size_t(width) * height);
    // smooth shading from a few octaves of interpolated lattice noise
    for (unsigned octave = 0; octave < 4; ++octave) {
        const unsigned cell = std::max(4u, std::min(width, height) / (2u << octave));
        const unsigned gw = width / cell + 2, gh = height / cell + 2;
        std::vector<double> lattice(size_t(gw) * gh);
        for (double& v : lattice)
            v = uniform(-1, 1);
        const double amplitude = 60.0 / (1 << octave);
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) {
                const double gx = double(x) / cell, gy = double(y) / cell;
                const unsigned ix = static_cast<unsigned>(gx), iy = static_cast<unsigned>(gy);
                double fx = gx - ix, fy = gy - iy;
                fx = fx * fx * (3 - 2 * fx);
                fy = fy * fy * (3 - 2 * fy);
                const double v =
                    (1 - fx) * (1 - fy) * lattice[iy * gw + ix] + fx * (1 - fy) * lattice[iy * gw + ix + 1] +
                    (1 - fx) * fy * lattice[(iy + 1) * gw + ix] + fx * fy * lattice[(iy + 1) * gw + ix + 1];
                canvas[size_t(y) * width + x] += amplitude * v;
            }
    }
    for (double& v : canvas)
        v += 128;
    // objects: ellipses and rotated rectangles of many sizes, some with soft edges
    const unsigned objects = std::max(24u, width * height / 600);
    for (unsigned n = 0; n < objects; ++n) {
        const double cx = uniform(0, width), cy = uniform(0, height);
        const double largest = std::min(width, height) / (n % 4 == 0 ? 5.0 : 14.0);
        const double rx = uniform(2, largest), ry = uniform(2, largest);
        const double angle = uniform(0, std::numbers::pi);
        const double value = uniform(10, 245);
        const bool ellipse = random() % 3 == 0;
        const double softness = (random() % 4 == 0) ? 2.0 : 0.5;
        const double c = std::cos(angle), s = std::sin(angle);
        const int x0 = std::max(0, int(cx - rx - ry - 4)), x1 = std::min(int(width), int(cx + rx + ry + 4));
        const int y0 = std::max(0, int(cy - rx - ry - 4)), y1 = std::min(int(height), int(cy + rx + ry + 4));
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const double u = ((x - cx) * c + (y - cy) * s) / rx;
                const double w = (-(x - cx) * s + (y - cy) * c) / ry;
                const double inside =
                    ellipse ? 1.0 - std::sqrt(u * u + w * w) : 1.0 - std::max(std::fabs(u), std::fabs(w));
                const double edge = inside * std::min(rx, ry) / softness;
                const double alpha = std::clamp(0.5 + edge, 0.0, 1.0);
                double& p = canvas[size_t(y) * width + x];
                p = (1 - alpha) * p + alpha * (value + 0.3 * (p - 128));
            }
    }
    // strokes, like lettering and line work
    const unsigned strokes = std::max(16u, width * height / 900);
    for (unsigned n = 0; n < strokes; ++n) {
        double x = uniform(0, width), y = uniform(0, height);
        const double value = (random() & 1) ? uniform(0, 60) : uniform(195, 255);
        const double thickness = uniform(0.6, 1.8);
        double angle = uniform(0, 2 * std::numbers::pi);
        const unsigned segments = 1 + random() % 4;
        for (unsigned k = 0; k < segments; ++k) {
            const double length = uniform(3, 14);
            const double ex = x + length * std::cos(angle), ey = y + length * std::sin(angle);
            const int bx0 = std::max(0, int(std::min(x, ex) - 3)), bx1 = std::min(int(width), int(std::max(x, ex) + 4));
            const int by0 = std::max(0, int(std::min(y, ey) - 3)),
                      by1 = std::min(int(height), int(std::max(y, ey) + 4));
            for (int py = by0; py < by1; ++py)
                for (int px = bx0; px < bx1; ++px) {
                    const double vx = ex - x, vy = ey - y;
                    const double t = std::clamp(((px - x) * vx + (py - y) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
                    const double d = std::hypot(px - (x + t * vx), py - (y + t * vy));
                    const double alpha = std::clamp(thickness + 0.5 - d, 0.0, 1.0);
                    double& p = canvas[size_t(py) * width + px];
                    p = (1 - alpha) * p + alpha * value;
                }
            x = ex;
            y = ey;
            angle += uniform(-2.2, 2.2);
        }
    }
    GreyPicture picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(canvas.size());
    for (size_t i = 0; i < canvas.size(); ++i)
        picture.pixels[i] = static_cast<uint8_t>(std::clamp(std::lround(canvas[i] + uniform(-3, 3)), 0L, 255L));
    return picture;
}

// ---------------------------------------------------------------- training

namespace {

namespace ls = lumora_serialization;

// One synthetic viewpoint of a bin: how the picture is seen.
struct Viewpoint {
    double scale;    // view pixels per picture pixel, before tilting
    double turn;     // in-plane turn
    double tilt;     // of the picture plane
    double tiltAxis; // direction of the tilt axis in the picture
    uint8_t background;
};

// The viewpoints of bin m: turns spread evenly, tilts from face-on to the
// steepest trained, scales within a twelfth of an octave of the bin's. The
// views are rendered clean: blur, noise and lighting changes made the stored
// rare bands less selective and the feature positions less precise, and lost
// both real photographs found and tracking accuracy.
std::vector<Viewpoint> chooseViewpoints(unsigned m, const TrainingOptions& options, std::mt19937& random) {
    auto uniform = [&random](double lo, double hi) { return lo + (hi - lo) * (random() / 4294967296.0); };
    const unsigned n = options.viewsPerBin;
    std::vector<Viewpoint> views(n);
    const double binScale = std::pow(2.0, -double(m) / 3.0);
    const double turnOffset = uniform(0, 2 * std::numbers::pi);
    for (unsigned k = 0; k < n; ++k) {
        Viewpoint& v = views[k];
        v.scale = binScale * std::pow(2.0, uniform(-1.0, 1.0) / 12.0);
        v.turn = turnOffset + 2 * std::numbers::pi * k / n + uniform(-0.2, 0.2);
        // A quarter of the views face-on or nearly, the rest up to the steepest tilt.
        v.tilt = k % 4 == 0 ? uniform(0.0, 0.25) : uniform(0.25, std::max(0.25, options.maxTilt));
        v.tiltAxis = uniform(0, std::numbers::pi);
        v.background = static_cast<uint8_t>(random() % 256);
    }
    return views;
}

// Separable Gaussian blur of a picture, borders clamped.
void gaussianBlur(GreyPicture& picture, double sigma) {
    const int radius = std::max(1, static_cast<int>(std::ceil(2.5 * sigma)));
    std::vector<double> kernel(2 * radius + 1);
    double sum = 0;
    for (int i = -radius; i <= radius; ++i)
        sum += kernel[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
    for (double& k : kernel)
        k /= sum;
    const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
    std::vector<double> rows(picture.pixels.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = -radius; i <= radius; ++i)
                s += kernel[i + radius] * picture.pixels[size_t(y) * w + std::clamp(x + i, 0, w - 1)];
            rows[size_t(y) * w + x] = s;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = -radius; i <= radius; ++i)
                s += kernel[i + radius] * rows[size_t(std::clamp(y + i, 0, h - 1)) * w + x];
            picture.pixels[size_t(y) * w + x] = static_cast<uint8_t>(std::clamp(std::lround(s), 0L, 255L));
        }
}

// A rendered training view and the homography from picture to view.
struct TrainingView {
    GreyPicture image;
    PlaneHomography toView;
};

TrainingView renderTrainingView(const std::vector<GreyPicture>& pyramid, const Viewpoint& v) {
    const GreyPicture& picture = pyramid.front();
    const double w = picture.width, h = picture.height;
    // picture -> centred -> turned so the tilt axis is vertical -> tilted ->
    // turned back and on by the view's turn -> scaled
    PlaneHomography toView = PlaneHomography::translation(-(w - 1) / 2, -(h - 1) / 2)
                                 .then(PlaneHomography::rotation(-v.tiltAxis))
                                 .then(PlaneHomography::tilt(v.tilt, 0.0, 2.0, std::max(w, h)))
                                 .then(PlaneHomography::rotation(v.tiltAxis + v.turn))
                                 .then(PlaneHomography::scaling(v.scale));
    TrainingView out;
    out.image = renderFramed(pyramid, toView, v.scale, v.background);
    out.toView = toView;
    return out;
}

// Finds the view's corners as the runtime does and adds each, mapped back onto
// the picture and described, to the clusters of its polarity.
void observeView(const TrainingView& view, unsigned viewIndex, const tracking::Fast9FeatureDetector& detector,
                 double binScale, double pictureWidth, double pictureHeight, ClusterSet<Observation> clusters[2]) {
    CornerCollector collector;
    detector.detect(view.image.view(), collector);
    const PlaneHomography toPicture = view.toView.inverse();
    const int viewWidth = static_cast<int>(view.image.width);
    for (const CornerCollector::Corner& c : collector.corners) {
        Observation o;
        o.view = viewIndex;
        if (!observeCorner(c, view.image, view.toView, toPicture, kBorder, binScale, pictureWidth, pictureHeight, o.x,
                           o.y, o.orientation))
            continue;
        int n = 0;
        for (float turn : kTurns)
            for (const auto& shift : kShifts) {
                const uint8_t* pixel = view.image.pixels.data() + size_t(c.y + shift[1]) * viewWidth + c.x + shift[0];
                o.indices[n] =
                    tracking::computeHIPFeatureInWindow(o.descriptors[n], pixel, viewWidth, c.orientation + turn, 1);
                ++n;
            }
        clusters[c.polarity ? 0 : 1].add(o);
    }
}

struct Candidate {
    unsigned bin;
    int side;
    unsigned views;
    HIPFeatureRecord record;
    bool steep = false; // learnt from the steep views
};

unsigned countBits(const tracking::HIPFeature& descriptor) {
    unsigned bits = 0;
    for (uint64_t band : descriptor.bands)
        bits += static_cast<unsigned>(__builtin_popcountll(band));
    return bits;
}

// The first stage's error bound: a query within it finds the stored feature.
constexpr unsigned kLookAlikeError = 6;

// The features of one side of a bin: groups seen in enough of the views whose
// stored bands leave a query little room to match by chance and that few of
// the others would be taken for, the most repeatable first, one record per
// frequent lookup index.
void selectBinFeatures(const ClusterSet<Observation>& clusters, unsigned views, unsigned bin, int side,
                       const GreyPicture& picture, double coordinateScale, const TrainingOptions& options,
                       std::vector<Candidate>& out) {
    struct Kept {
        const Cluster* cluster;
        tracking::HIPFeature bands; // the rare bands it stores
    };
    std::vector<Kept> kept;
    for (const Cluster& cluster : clusters.clusters) {
        if (cluster.views < options.minRepeatability * views)
            continue;
        const tracking::HIPFeature bands = rareBands(cluster, options.rareBandShare);
        if (countBits(bands) >= options.minRareBits)
            kept.push_back(Kept{&cluster, bands});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.cluster->views > b.cluster->views; });
    if (options.maxLookAlikes > 0) {
        // Repeated structure (texture, text, noise): a corner that several
        // other stored features would take for theirs matches a frame's like
        // corners anywhere, and gives chance poses their inliers.
        std::vector<Kept> distinct;
        for (size_t i = 0; i < kept.size(); ++i) {
            const tracking::HIPFeature& seen = kept[i].cluster->observations.front().descriptors[0];
            unsigned alike = 0;
            for (size_t j = 0; j < kept.size() && alike <= options.maxLookAlikes; ++j)
                if (j != i && tracking::countHIPErrorBits(seen, kept[j].bands) <= kLookAlikeError)
                    ++alike;
            if (alike <= options.maxLookAlikes)
                distinct.push_back(kept[i]);
        }
        kept.swap(distinct);
    }
    if (kept.size() > options.maxFeaturesPerSide)
        kept.resize(options.maxFeaturesPerSide);
    for (const auto& [cluster, bands] : kept) {
        double sx = 0, sy = 0;
        std::map<int, unsigned> indices;
        for (const Observation& o : cluster->observations) {
            sx += std::cos(o.orientation);
            sy += std::sin(o.orientation);
            for (int index : o.indices)
                ++indices[index];
        }
        const double descriptors = double(cluster->observations.size()) * kDescriptorsPerCorner;
        HIPFeatureRecord base;
        base.descriptor = bands;
        base.x = static_cast<int16_t>(std::lround((cluster->meanX() - pictureCentre(picture.width)) / coordinateScale));
        base.y =
            static_cast<int16_t>(std::lround((cluster->meanY() - pictureCentre(picture.height)) / coordinateScale));
        base.orientationCode = orientationCode(static_cast<float>(std::atan2(sy, sx)));
        std::vector<std::pair<unsigned, int>> ranked;
        for (const auto& [index, count] : indices)
            ranked.emplace_back(count, index);
        std::sort(ranked.rbegin(), ranked.rend());
        for (size_t k = 0; k < ranked.size() && k < options.maxIndicesPerFeature; ++k) {
            if (k > 0 && ranked[k].first < options.minIndexShare * descriptors)
                break;
            HIPFeatureRecord entry = base;
            entry.indexKey = static_cast<int16_t>(ranked[k].second);
            out.push_back(Candidate{bin, side, cluster->views, entry});
        }
    }
}

// Trains bin m: renders its viewpoints, observes them and selects its features.
std::vector<Candidate> trainBin(const std::vector<GreyPicture>& pyramid, unsigned m, double coordinateScale,
                                const TrainingOptions& options) {
    std::mt19937 random(options.seed * 7919u + m);
    const GreyPicture& picture = pyramid.front();
    const double binScale = std::pow(2.0, -double(m) / 3.0);
    const double radius = 1.5 / binScale; // picture pixels
    const tracking::Fast9FeatureDetector detector(options.fastThreshold, 0);
    std::vector<Candidate> candidates;
    // Observes the views and keeps the features of their own clusters.
    const auto train = [&](const std::vector<Viewpoint>& viewpoints, const TrainingOptions& selection) {
        ClusterSet<Observation> clusters[2] = {ClusterSet<Observation>(radius), ClusterSet<Observation>(radius)};
        for (unsigned k = 0; k < viewpoints.size(); ++k) {
            const TrainingView view = renderTrainingView(pyramid, viewpoints[k]);
            observeView(view, k, detector, binScale, picture.width, picture.height, clusters);
        }
        for (int side = 0; side < 2; ++side)
            selectBinFeatures(clusters[side], static_cast<unsigned>(viewpoints.size()), m, side, picture,
                              coordinateScale, selection, candidates);
    };
    train(chooseViewpoints(m, options, random), options);
    if (options.steepViewsPerBin > 0 && options.maxSteepFeaturesPerSide > 0) {
        // Steep views look too unlike the others to share their features.
        TrainingOptions steep = options;
        steep.viewsPerBin = options.steepViewsPerBin;
        steep.maxFeaturesPerSide = options.maxSteepFeaturesPerSide;
        std::vector<Viewpoint> viewpoints = chooseViewpoints(m, steep, random);
        for (Viewpoint& v : viewpoints)
            v.tilt = options.maxTilt + (options.maxSteepTilt - options.maxTilt) * (random() / 4294967296.0);
        const size_t regular = candidates.size();
        train(viewpoints, steep);
        for (size_t i = regular; i < candidates.size(); ++i)
            candidates[i].steep = true;
    }
    return candidates;
}

// The number of bins: third-octave steps down from the picture's own size
// while its shorter side keeps the smallest trained size.
unsigned countBins(const GreyPicture& picture, const TrainingOptions& options) {
    unsigned bins = 0;
    while (bins < options.maxBins &&
           std::min(picture.width, picture.height) * std::pow(2.0, -double(bins) / 3.0) >= options.minBinPictureSize)
        ++bins;
    return bins;
}

// Features whose lookup index many others of the model share tell little
// apart: keep the most repeatable few of each index. Returns the records per
// bin and side, each list sorted by orientation code as the loader expects.
std::vector<std::vector<HIPFeatureRecord>> keepDistinctIndices(std::vector<Candidate> candidates, unsigned bins,
                                                               const TrainingOptions& options) {
    // Steep views' features take the slots the others leave: most views see
    // a picture less steeply.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.steep != b.steep ? b.steep : a.views > b.views;
    });
    std::map<int, unsigned> perKey;
    std::vector<std::vector<HIPFeatureRecord>> sides(2 * size_t(bins));
    for (const Candidate& c : candidates)
        if (++perKey[c.record.indexKey] <= options.maxFeaturesPerIndex)
            sides[2 * c.bin + c.side].push_back(c.record);
    for (std::vector<HIPFeatureRecord>& records : sides)
        std::stable_sort(records.begin(), records.end(), [](const HIPFeatureRecord& a, const HIPFeatureRecord& b) {
            return sortKey(a.orientationCode) < sortKey(b.orientationCode);
        });
    return sides;
}

ls::NimboWorldModelDataBlob emptyRecord(const GreyPicture& picture, double coordinateScale,
                                        const TrainingOptions& options) {
    ls::NimboWorldModelDataBlob record = recordOfPicture(picture, options);
    // Positions are stored in steps of coordinateScale picture pixels.
    record.featureCoordinateScale = coordinateScale * options.modelUnitsPerPixel;
    record.databaseModel = true;
    // Every check but the plausibility test, which turns away pictures tilted
    // beyond 37 degrees; the trained views go to 46 and match beyond.
    record.flags = 127 & ~tracking::kModelFlagPosePlausibility;
    return record;
}

// ---------------------------------------------------------------- thresholds

constexpr unsigned kFrameWidth = 640, kFrameHeight = 480;
constexpr double kFocal = 600.0; // lumora-detect's camera

// A 640 x 480 frame of a picture of any size, stretched to fill it.
GreyPicture toFrame(const GreyPicture& picture) {
    const PlaneHomography stretch =
        PlaneHomography::translation(0.5, 0.5)
            .then(PlaneHomography::scaling(double(kFrameWidth) / picture.width))
            .then(PlaneHomography{{1, 0, 0, 0,
                                   double(kFrameHeight) * picture.width / (double(kFrameWidth) * picture.height), 0, 0,
                                   0, 1}})
            .then(PlaneHomography::translation(-0.5, -0.5));
    return renderView(picture, stretch, kFrameWidth, kFrameHeight);
}

// Inlier counts (distinct image points) of the model's detections of frames,
// the model alone in the database and every count accepted: the raw evidence
// the thresholds are fitted to. A frame without a detection counts 0.
class RawDetector {
public:
    explicit RawDetector(const ls::NimboWorldModelDataBlob& trained) {
        ls::NimboWorldModelDataBlob record = trained;
        record.thresholdData.clear();
        record.__isset.thresholdData = false;
        record.thresholdReference = 1;
        const std::vector<uint8_t> bytes = buildHIPModelFile(record, 5);
        auto model = std::make_shared<tracking::WorldModelHIP>(std::make_shared<tracking::ModelMetaData>());
        if (model->load(bytes.data(), static_cast<uint32_t>(bytes.size())) != tracking::kHIPModelLoaded)
            throw std::runtime_error("the trained model does not load");
        m_lookup = m_database.add(model, false);
    }
    unsigned count(const GreyPicture& frame) {
        const tracking::Camera camera{kFocal, kFocal, (kFrameWidth - 1) / 2.0, (kFrameHeight - 1) / 2.0};
        tracking::SingleFrameProvider provider(std::make_shared<tracking::FrameInfo>(tracking::FrameInfo{
            tracking::Frame{kFrameWidth, kFrameHeight, kFrameWidth, frame.pixels.data(), nullptr, 0}, camera}));
        Inliers inliers;
        m_detector.detectFrames(inliers, provider, m_database, AnyModel(), tracking::DetectionOptions());
        return inliers.best;
    }

private:
    class AnyModel : public tracking::DetectionPredicate {
    public:
        bool operator()(const std::shared_ptr<tracking::ModelMetaData>&) const override { return true; }
    };
    // The most distinct image points among a frame's detections: the core's
    // thresholds count points, not matches.
    class Inliers : public tracking::DetectionResultsCallback {
    public:
        bool detectionFound(const tracking::DetectionResult&, const tracking::PointFeatureMatch* first,
                            const tracking::PointFeatureMatch* last) override {
            std::set<std::pair<float, float>> points;
            for (const tracking::PointFeatureMatch* m = first; m != last; ++m)
                points.emplace(m->imagePoint[0], m->imagePoint[1]);
            best = std::max(best, static_cast<unsigned>(points.size()));
            return true;
        }
        unsigned best = 0;
    };

    tracking::VisualTrackingModelDatabase m_database;
    tracking::VisualTrackingModelDetector m_detector{nullptr};
    tracking::ModelLookupPtr m_lookup;
};

// The frames without the picture: the given photographs, or clutter.
std::vector<GreyPicture> negativeFrames(const TrainingOptions& options) {
    std::vector<GreyPicture> frames;
    if (options.negatives && !options.negatives->empty()) {
        for (const GreyPicture& p : *options.negatives)
            frames.push_back(p.width == kFrameWidth && p.height == kFrameHeight ? p : toFrame(p));
    } else {
        for (uint32_t seed = 0; seed < 4; ++seed)
            frames.push_back(makeTestPicture(kFrameWidth, kFrameHeight, 7001 + seed));
    }
    return frames;
}

// Views of the picture at bin m's scale, as the camera would see them over
// the negative frames; empty when the picture does not fit in the frame.
std::vector<GreyPicture> positiveFrames(const GreyPicture& picture, unsigned m, const std::vector<GreyPicture>& backs,
                                        std::mt19937& random) {
    // Features are found on the frame halved, where bin m's scale applies.
    const double scale = 2.0 * std::pow(2.0, -double(m) / 3.0);
    const double w = picture.width, h = picture.height;
    std::vector<GreyPicture> frames;
    if (w * scale > 0.95 * kFrameWidth || h * scale > 0.95 * kFrameHeight)
        return frames;
    const double tilts[3] = {0.0, 0.5, 0.9};
    for (unsigned k = 0; k < 3; ++k) {
        const double turn = 2 * std::numbers::pi * (random() / 4294967296.0);
        const PlaneHomography view = PlaneHomography::translation(-w / 2, -h / 2)
                                         .then(PlaneHomography::tilt(tilts[k], 0.0, kFocal / (scale * w), w))
                                         .then(PlaneHomography::scaling(scale))
                                         .then(PlaneHomography::rotation(turn))
                                         .then(PlaneHomography::translation(kFrameWidth / 2.0, kFrameHeight / 2.0));
        GreyPicture frame = renderView(picture, view, kFrameWidth, kFrameHeight, 128, &backs[(m + k) % backs.size()]);
        gaussianBlur(frame, 0.6);
        addNoise(frame, random, 2);
        frames.push_back(std::move(frame));
    }
    return frames;
}

// The negative-frame parameter d that makes the detection core's threshold
// formula give `threshold` for positive mean a and negative mean b, as the
// core reads them back (a from a fifth stored in a record, all in single
// precision); false when no d gives it.
bool thresholdParameters(unsigned threshold, float a, float b, float& d) {
    const float e = tracking::DetectionOptions{}.poseCheckParameter;
    const float aRead = 5.0f * static_cast<float>(double(a) / 5.0);
    const double D = double(aRead) - double(b);
    if (!(D > 1e-3))
        return false;
    for (double root : {threshold - 0.5, threshold - 0.25, threshold - 0.75, threshold - 0.1, threshold - 0.9}) {
        // W = a (D + u + 5 ln(a / b)) b / D with u = ln(2000 d) + e - 50
        const double u = root * root * D / (double(aRead) * b) - D - 5.0 * std::log(double(aRead) / b);
        d = static_cast<float>(std::exp(u - e + 50.0) / 2000.0);
        if (d > 0 && std::isfinite(d) &&
            tracking::inlierThresholdFromGaussians(aRead, b, 1.0f, d, e, 2000.0f) == static_cast<int>(threshold))
            return true;
    }
    return false;
}

} // namespace

namespace {

// Fits the per-level thresholds: a level needs a few inliers more than the
// most that any negative frame gave, never fewer than the model's fixed
// threshold would ask, and more where the picture's own views give many.
void fitThresholds(ls::NimboWorldModelDataBlob& record, const GreyPicture& picture,
                   const std::vector<GreyPicture>& negatives, const TrainingOptions& options,
                   TrainingSummary& summary) {
    const unsigned bins = static_cast<unsigned>(record.viewpointBins.size());
    if (bins == 0)
        return;
    RawDetector detector(record);
    const bool checked = summary.pixelTests >= options.minCheckingPixelTests && summary.pixelTestAgreement < 1.0;
    unsigned negativeMax = 0;
    for (const GreyPicture& frame : negatives)
        negativeMax = std::max(negativeMax, detector.count(frame));
    summary.negativeInliers = negativeMax;

    std::mt19937 random(options.seed * 104729u + 17u);
    std::vector<double> positiveMean(bins, -1.0);
    for (unsigned m = 0; m < bins; ++m) {
        const std::vector<GreyPicture> views = positiveFrames(picture, m, negatives, random);
        if (views.empty())
            continue;
        double sum = 0;
        for (const GreyPicture& view : views)
            sum += detector.count(view);
        positiveMean[m] = sum / views.size();
    }

    // b and d are shared by the three bins of a third of the table (the
    // records the core picks for one pyramid level), a by each bin.
    const unsigned groups = (bins - 1) / 3 + 1;
    const unsigned floor = std::max<unsigned>(static_cast<unsigned>(std::max(options.detectionThreshold, 6)),
                                              negativeMax + options.thresholdMargin);
    const float b = static_cast<float>(std::max(6u, negativeMax));
    std::vector<float> a(bins), d(groups);
    std::vector<unsigned> thresholds(groups);
    for (unsigned g = 0; g < groups; ++g) {
        double sum = 0;
        unsigned n = 0;
        for (unsigned m = 3 * g; m < std::min(bins, 3 * g + 3); ++m)
            if (positiveMean[m] >= 0) {
                sum += positiveMean[m];
                ++n;
            }
        const double mean = n ? sum / n : 0.0;
        // Where the views give many inliers, a share of them is still asked.
        // The inlier count alone must keep chance detections of a model no
        // pixel test can check out: it asks a multiple of the floor and a
        // larger share.
        const double share = checked ? options.positiveShare : options.uncheckedPositiveShare;
        const unsigned least =
            checked ? std::max<unsigned>(std::max(options.checkedThreshold, 6), negativeMax + options.thresholdMargin)
                    : options.uncheckedFloorFactor * floor;
        const unsigned ceiling = (checked ? 2 : std::max(4u, options.uncheckedFloorFactor)) * floor;
        unsigned threshold = std::max(least, std::min(ceiling, static_cast<unsigned>(mean / share)));
        // The positive mean the formula is given sits a little above the
        // threshold, where d stays within single precision.
        float groupA = static_cast<float>(std::max(1.5 * threshold, double(b) + 2.0));
        float groupD = 0;
        bool found = false;
        // (The a that gave d is the one written: stepping on after it did
        // could change the threshold the core computes.)
        for (int step = 0; step < 64; ++step, groupA += 0.5f)
            if ((found = thresholdParameters(threshold, groupA, b, groupD)))
                break;
        if (!found)
            return; // the fixed threshold stays in force
        for (unsigned m = 3 * g; m < std::min(bins, 3 * g + 3); ++m)
            a[m] = groupA;
        d[g] = groupD;
        thresholds[g] = threshold;
    }
    record.thresholdData.clear();
    for (unsigned j = 0; j < bins; ++j) {
        ls::NimboThresholdData t;
        const unsigned g = j % groups;
        t.threshold1 = positiveMean[j] >= 0 ? positiveMean[j] : 0.0;
        t.threshold2 = a[j] / 5.0f;
        t.threshold3 = negativeMax;
        t.threshold4 = b;
        t.threshold5 = thresholds[g];
        t.threshold6 = d[g];
        record.thresholdData.push_back(t);
    }
    record.__isset.thresholdData = true;
    summary.minThreshold = *std::min_element(thresholds.begin(), thresholds.end());
    summary.maxThreshold = *std::max_element(thresholds.begin(), thresholds.end());
}
// The pixel tests of the picture, as the record's one object environment,
// with the share of agreeing tests fitted against the negative frames.
void addPixelTests(const GreyPicture& picture, const std::vector<GreyPicture>& negatives,
                   const TrainingOptions& options, lumora_serialization::NimboWorldModelDataBlob& record,
                   TrainingSummary& summary) {
    PixelTestOptions pixelOptions = options.pixelTestOptions;
    pixelOptions.modelUnitsPerPixel = options.modelUnitsPerPixel;
    const std::vector<PixelTestPair> pairs = choosePixelTestPairs(picture, pixelOptions);
    summary.pixelTests = static_cast<unsigned>(pairs.size());
    if (pairs.empty())
        return;
    pixelOptions.agreement =
        fitAgreement(pairs, picture.width, picture.height, negatives, pixelOptions, options.seed * 31u + 7u);
    summary.pixelTestAgreement = pixelOptions.agreement;
    record.__set_objectEnvironmentVerificationTests(
        {pixelTestRecord(pairs, picture.width, picture.height, pixelOptions)});
}

} // namespace

lumora_serialization::NimboWorldModelDataBlob trainHIPRecord(const GreyPicture& picture, const TrainingOptions& options,
                                                             TrainingSummary* summary) {
    std::vector<GreyPicture> pyramid = {picture};
    while (pyramid.back().width >= 32 && pyramid.back().height >= 32 && pyramid.size() < 8)
        pyramid.push_back(halve(pyramid.back()));
    double coordinateScale = 1.0 / 8.0;
    while ((std::max(picture.width, picture.height) + 1) / coordinateScale > 32000)
        coordinateScale *= 2;
    ls::NimboWorldModelDataBlob record = emptyRecord(picture, coordinateScale, options);

    // The bins are independent: train them on as many threads as asked.
    const unsigned bins = countBins(picture, options);
    std::vector<std::vector<Candidate>> perBin(bins);
    std::atomic<unsigned> next{0}, finished{0};
    auto work = [&] {
        for (unsigned m = next++; m < bins; m = next++) {
            perBin[m] = trainBin(pyramid, m, coordinateScale, options);
            if (options.progress)
                options.progress("bin " + std::to_string(++finished) + "/" + std::to_string(bins));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < std::min(std::max(1u, options.threads), bins); ++t)
        threads.emplace_back(work);
    work();
    for (std::thread& t : threads)
        t.join();

    std::vector<Candidate> candidates;
    for (const std::vector<Candidate>& c : perBin)
        candidates.insert(candidates.end(), c.begin(), c.end());
    const std::vector<std::vector<HIPFeatureRecord>> sides = keepDistinctIndices(std::move(candidates), bins, options);
    TrainingSummary totals;
    totals.bins = bins;
    totals.views = bins * (options.viewsPerBin + (options.maxSteepFeaturesPerSide > 0 ? options.steepViewsPerBin : 0));
    for (unsigned m = 0; m < bins; ++m) {
        ls::NimboViewpointBinTrainingBlob bin;
        bin.scale = m / 3.0;
        bin.positiveFeatures = encodeFeatureBlob(sides[2 * m]);
        bin.negativeFeatures = encodeFeatureBlob(sides[2 * m + 1]);
        totals.features += static_cast<unsigned>(sides[2 * m].size() + sides[2 * m + 1].size());
        record.viewpointBins.push_back(bin);
    }
    if (options.verificationImage)
        addVerificationImage(picture, record);
    // Thresholds are fitted to what the pixel tests let through.
    const std::vector<GreyPicture> negatives =
        options.pixelTests || options.fitThresholds ? negativeFrames(options) : std::vector<GreyPicture>{};
    if (options.pixelTests) {
        if (options.progress)
            options.progress("pixel tests");
        addPixelTests(picture, negatives, options, record, totals);
    }
    if (options.fitThresholds) {
        if (options.progress)
            options.progress("thresholds");
        fitThresholds(record, picture, negatives, options, totals);
    }
    if (summary)
        *summary = totals;
    return record;
}

std::vector<uint8_t> trainHIPModel(const GreyPicture& picture, const TrainingOptions& options,
                                   TrainingSummary* summary) {
    return buildHIPModelFile(trainHIPRecord(picture, options, summary), 5);
}

// ---------------------------------------------------------------- histogram models

namespace {

struct HistObservation {
    unsigned view;
    double x, y;       // picture coordinates
    float orientation; // relative to the picture
    tracking::HistogramFeature descriptor;
};

using HistCluster = BasicCluster<HistObservation>;

uint32_t squaredNorm(const tracking::HistogramFeature& f) {
    uint32_t sum = 0;
    for (uint8_t v : f.data)
        sum += uint32_t(v) * v;
    return sum;
}

// The observation most similar to all others of its cluster.
const tracking::HistogramFeature& medoid(const HistCluster& cluster) {
    const auto& obs = cluster.observations;
    size_t best = 0;
    uint64_t bestSum = 0;
    for (size_t i = 0; i < obs.size(); ++i) {
        uint64_t sum = 0;
        for (size_t j = 0; j < obs.size(); ++j)
            sum += static_cast<uint64_t>(tracking::histogramDotProduct(obs[i].descriptor.data, obs[j].descriptor.data));
        if (i == 0 || sum > bestSum) {
            bestSum = sum;
            best = i;
        }
    }
    return obs[best].descriptor;
}

} // namespace

lumora_serialization::NimboWorldModelDataBlob
trainHistRecord(const GreyPicture& picture, ModelKind kind, const TrainingOptions& options, TrainingSummary* summary) {
    namespace ls = lumora_serialization;
    if (kind == ModelKind::HIP)
        throw std::invalid_argument("not a histogram model kind");
    constexpr int kRepeatedStructureLimit = 4; // similar others a kept feature may have
    constexpr int kSimilar = 55704;
    const int border = kind == ModelKind::OSID ? 11 : 13;
    std::mt19937 random(options.seed);
    TrainingSummary totals;
    std::vector<GreyPicture> pyramid = {picture};
    while (pyramid.back().width >= 32 && pyramid.back().height >= 32 && pyramid.size() < 8)
        pyramid.push_back(halve(pyramid.back()));

    ls::NimboWorldModelDataBlob record = recordOfPicture(picture, options);
    const double w = picture.width, h = picture.height;
    // Every check but pose plausibility, whose tilt limit (about 37 degrees)
    // would refuse views these models are trained for.
    record.__set_flags(options.histogramModelFlags);

    // The run-time front end: FAST-9 at the detectors' threshold.
    const tracking::Fast9FeatureDetector detector(40, 400);
    for (unsigned m = 0; m < options.maxBins; ++m) {
        const double binScale = std::pow(2.0, -double(m) / 3.0);
        if (std::min(w, h) * binScale < options.minBinPictureSize)
            break;
        if (options.progress)
            options.progress("bin " + std::to_string(m + 1));
        const double radius = 1.5 / binScale;
        ClusterSet<HistObservation> clusters[2] = {ClusterSet<HistObservation>(radius),
                                                   ClusterSet<HistObservation>(radius)};
        const unsigned views = observeBin(
            pyramid, options, binScale, random, detector, border, clusters,
            [&](HistObservation& o, const GreyPicture& view, const CornerCollector::Corner& c) {
                const uint8_t* pixel = view.pixels.data() + size_t(c.y) * view.width + c.x;
                if (kind == ModelKind::OSID)
                    tracking::computeOSIDFeature(pixel, int(view.width), c.orientation, 1.0f, o.descriptor.data);
                else
                    tracking::computeHOGDescriptor(pixel, int(view.width), c.orientation, 1.0f, o.descriptor.data);
            });
        totals.views += views;

        ls::NimboViewpointBinTrainingBlob bin;
        bin.scale = m / 3.0;
        for (int side = 0; side < 2; ++side) {
            struct Kept {
                const HistCluster* cluster;
                tracking::HistogramFeature descriptor;
            };
            std::vector<Kept> kept;
            for (const HistCluster& cluster : clusters[side].clusters) {
                if (cluster.views < options.minRepeatability * views)
                    continue;
                const tracking::HistogramFeature& typical = medoid(cluster);
                // A squared norm of 65536 makes a descriptor's similarity to
                // itself wrap to 0.
                if (squaredNorm(typical) == 65536)
                    continue;
                kept.push_back(Kept{&cluster, typical});
            }
            std::stable_sort(kept.begin(), kept.end(),
                             [](const Kept& a, const Kept& b) { return a.cluster->views > b.cluster->views; });
            if (kept.size() > options.maxFeaturesPerSide)
                kept.resize(options.maxFeaturesPerSide);
            // Repeated structure matches everywhere: drop features that many
            // others of the side resemble.
            std::vector<HistogramFeatureRecord> records;
            for (size_t i = 0; i < kept.size(); ++i) {
                int similar = 0;
                for (size_t j = 0; j < kept.size(); ++j)
                    if (j != i &&
                        tracking::histogramDotProduct(kept[i].descriptor.data, kept[j].descriptor.data) > kSimilar)
                        ++similar;
                if (similar > kRepeatedStructureLimit)
                    continue;
                double sx = 0, sy = 0;
                for (const HistObservation& o : kept[i].cluster->observations) {
                    sx += std::cos(o.orientation);
                    sy += std::sin(o.orientation);
                }
                HistogramFeatureRecord r;
                r.descriptor = kept[i].descriptor;
                r.position[0] = static_cast<float>((kept[i].cluster->meanX() - pictureCentre(picture.width)) *
                                                   options.modelUnitsPerPixel);
                r.position[1] = static_cast<float>((kept[i].cluster->meanY() - pictureCentre(picture.height)) *
                                                   options.modelUnitsPerPixel);
                // Stored in [-pi, pi): the orientation bins of tracking start at -pi.
                const double mean = std::atan2(sy, sx);
                r.orientation = static_cast<float>(mean >= std::numbers::pi ? mean - 2 * std::numbers::pi : mean);
                records.push_back(r);
            }
            std::stable_sort(records.begin(), records.end(),
                             [](const HistogramFeatureRecord& a, const HistogramFeatureRecord& b) {
                                 return a.orientation < b.orientation;
                             });
            totals.features += static_cast<unsigned>(records.size());
            (side == 0 ? bin.positiveFeatures : bin.negativeFeatures) = encodeHistogramFeatureBlob(records);
        }
        record.viewpointBins.push_back(bin);
        ++totals.bins;
    }
    if (options.verificationImage)
        addVerificationImage(picture, record);
    if (summary)
        *summary = totals;
    return record;
}

TrainingOptions histogramTrainingOptions() {
    TrainingOptions options;
    options.maxFeaturesPerSide = 300;
    options.maxBins = 9;
    options.minBinPictureSize = 40;
    // A turn every 30 degrees per tilt variant. A histogram descriptor is
    // sampled on a grid turned to the corner's orientation, so a corner's
    // descriptor and position drift with the turn; with a turn every 60
    // degrees the stored medoid and mean position stood for too few turns,
    // and at the smallest bins the corners of a turn between them (of a
    // tilted picture's far side most) fell below the match threshold.
    options.rotationsPerBin = 12;
    options.minRepeatability = 0.4;
    options.detectionThreshold = 10;
    return options;
}

std::vector<uint8_t> trainModel(const GreyPicture& picture, ModelKind kind, const TrainingOptions& options,
                                TrainingSummary* summary) {
    if (kind == ModelKind::HIP)
        return trainHIPModel(picture, options, summary);
    return buildHistModelFile(trainHistRecord(picture, kind, options, summary), kind == ModelKind::OSID ? "OS" : "HO",
                              5);
}

} // namespace lumora::tools
