/*
 * Turns a picture and a rough box into training state: an image, the rectangle in it that becomes
 * the model, a pose and a scale. The snapping path turns the picture by the orientation, looks for
 * a rectangle in grey, has the deskewer draw it face on and measures it; if one of these steps
 * fails, the default path takes the box as given. Both paths clear the old state first and set the
 * trained flag last, and the getters throw until it is set. The rating functions at the end hold
 * no state: they crop a picture, collect advice on it and reduce the codes to 0, 1 or 2.
 */
#include "core/lumora/coretracker/trainingmanager.h"

#include "vision/imageprocess/clone.h"
#include "vision/imageprocess/imageconvert.h"
#include "vision/imageprocess/rotate.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/locaterect/locaterect.h"
#include "vision/visualtracking/matching/trainingassessment.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace orvanta::lumora {

using numerics::SE3;
using numerics::SO3;
using Vector3 = numerics::Vector<3, double>;
using imageprocessing::ImageDimensions;
using imageprocessing::ViewF;

namespace {

// Pixels per model unit, so 1000 pixels are 0.5 units. The factor 1000.0 used for half sides in
// the snapping path is half of this value and has to change with it.
constexpr double kTrainingScale = 2000.0;
constexpr int kRgba32 = 32;
constexpr int kGrey8 = 8;

// Copies the rectangle (inside the source) into a new image of the same format.
Image copyRect(const ViewF<0>& source, const TrainingBox& rect) {
    // The new image may have another stride than the source, so only the pixel bytes of each row
    // are copied. Nothing is clipped here; callers check the rectangle first.
    Image out(ImageDimensions{unsigned(rect.width), unsigned(rect.height), 0, 0}, source.format());
    const size_t rowBytes = size_t(rect.width) * size_t(IMG_GETBPP(source.format()) / 8);
    const ViewF<0> sub(source, rect);
    for (int y = 0; y < rect.height; ++y)
        std::memcpy(out.row(y), sub.row(y), rowBytes);
    return out;
}

} // namespace

// Pose, scale, rectangle and grey image keep their old values, which the cleared trained flag
// hides from the getters.
void TrainingManager::reset() {
    m_trained = false;
    m_snapped = false;
    m_trainingImage = Image();
}

void TrainingManager::checkTrained() const {
    if (m_trained)
        return;
    vision::lumoraLogger.getStream(vision::LOG_ERROR, 40001)
        << "Training properties queried when no training has been done" << std::endl;
    throw std::logic_error("Training properties queried when no training has been done");
}

// Each orientation step is a quarter turn from the base: with base 3, orientation 1 gives -180,
// returned as 180. Only one full turn is added, so an orientation far out of range gives a value
// outside 0 to 270 that the callers refuse.
int TrainingManager::trainingRotation(int orientation) const {
    int t = 90 * (orientation - m_baseOrientation);
    if (t < 0)
        t += 360;
    return t;
}

// Gives the box as it lies in the turned picture. Right and bottom edges are exclusive, so they
// are subtracted from W or H without a minus one. In a 640 by 480 picture at t = 90, the box 10,
// 20, 100 by 50 becomes 410, 10, 50 by 100.
TrainingBox TrainingManager::rotateBox(const TrainingBox& box, int width, int height, int t) {
    const int x0 = box.x, y0 = box.y, x1 = box.x + box.width, y1 = box.y + box.height;
    const int W = width, H = height;
    int a, b, c, d;
    switch (t) {
    case 0: a = x0; b = y0; c = x1; d = y1; break;
    case 90: a = H - y1; b = x0; c = H - y0; d = x1; break;
    case 180: a = W - x1; b = H - y1; c = W - x0; d = H - y0; break;
    case 270: a = y0; b = W - x1; c = y1; d = W - x0; break;
    default: throw std::invalid_argument("Rotation only supported for 0, 90, 180 or 270 degrees");
    }
    return TrainingBox{a, b, c - a, d - b};
}

// Trains on the box as drawn, assuming a picture seen face on. Bad input throws after the reset,
// so the manager is then left untrained.
void TrainingManager::setupDefaultTraining(Image& colour, const Image& grey, const TrainingBox& box, int orientation) {
    reset();
    const int t = trainingRotation(orientation);
    if (t != 0 && t != 90 && t != 180 && t != 270)
        throw std::invalid_argument("Rotation only supported for 0, 90, 180 or 270 degrees");
    const int W = int(colour.width()), H = int(colour.height());
    if (box.width <= 0 || box.height <= 0 || !colour.contains(box) || !colour.data())
        throw std::invalid_argument("Training box is empty or outside the picture");
    const TrainingBox turned = rotateBox(box, W, H, t);
    m_scale = kTrainingScale;
    const SO3<double> rotation = SO3<double>::exp(Vector3(0, 0, -t * M_PI / 180.0));
    // The depth fx / scale makes one unit cover 2000 pixels in the camera picture. A box centre
    // 100 pixels right of the middle becomes 0.05 units and projects back to 100 pixels. The
    // unturned box is used, since the turn is carried by the rotation alone.
    m_pose = SE3<double>(rotation, Vector3((box.x + box.width / 2 - W / 2.0) / kTrainingScale,
                                           (box.y + box.height / 2 - H / 2.0) / kTrainingScale,
                                           m_camera.fx / kTrainingScale));
    // Without a turn the caller's picture is moved from, so it must not be read after this call.
    if (t != 0)
        m_trainingImage = imageprocessing::makeRotatedImage(ViewF<0>(colour), -t);
    else
        m_trainingImage = std::move(colour);
    m_greyImage = grey.data() ? imageprocessing::cloneImage(grey) : Image();
    m_modelRect = turned;
    m_trained = true;
}

void TrainingManager::setupTrainingWithSnapTo(Image& colour, const Image& grey, const TrainingBox& box,
                                              int orientation) {
    reset();
    // Only logged: the search still runs, and the default training takes over afterwards.
    if (!m_deskewer)
        vision::lumoraLogger.getStream(vision::LOG_ERROR, 40001) << "Deskewer not available for snap-to" << std::endl;
    const int t = trainingRotation(orientation);
    // A bad orientation or box is an error of the caller and throws, unlike a rectangle that is
    // not found, which falls back.
    if (t != 0 && t != 90 && t != 180 && t != 270)
        throw std::invalid_argument("Rotation only supported for 0, 90, 180 or 270 degrees");
    if (box.width <= 0 || box.height <= 0 || !colour.contains(box) || !colour.data())
        throw std::invalid_argument("Training box is empty or outside the picture");
    const Image source = t != 0 ? imageprocessing::makeRotatedImage(ViewF<0>(colour), -t) : colour;
    const TrainingBox turned = rotateBox(box, int(colour.width()), int(colour.height()), t);
    vision::tracking::Camera k = m_camera;
    // A quarter turn exchanges the picture's axes, so the intrinsics follow; a half turn keeps
    // them.
    if (t % 180 != 0) {
        std::swap(k.fx, k.fy);
        std::swap(k.cx, k.cy);
    }
    // The rectangle is looked for in grey: the edges are found the same way whatever the camera's format.
    Image greySource = source;
    if (IMG_GETBPP(source.format()) != 8) {
        greySource = Image(source.dimensions(), kGrey8);
        imageprocessing::copyImageToGreyscale8(greySource, ViewF<0>(source));
    }
    std::vector<vision::tracking::RectCorner> corners;
    SE3<double> pose;
    const int found = vision::tracking::locateRect(ViewF<0>(greySource), turned, k, corners, pose);
    if (found == 1 && m_deskewer) {
        vision::tracking::RectCorner centre{};
        // Under perspective the middle of the rectangle is not the average of its corner pixels,
        // so it is worked out separately.
        vision::tracking::getCentreOfSkewedRect(centre, corners);
        vision::lumoraLogger.getStream(vision::LOG_SPAM, 0)
            << "found rect, centre at " << centre.x << ", " << centre.y << std::endl;
        // The transpose of a rotation is its inverse, so this is the opposite of the found pose's
        // rotation, laid out row by row for the deskewer.
        const auto rt = pose.rotation().matrix().transpose();
        double orientationView[9];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                orientationView[3 * i + j] = rt(i, j);
        // Uploaded as RGBA whatever the camera gave.
        Image upload = source;
        if (IMG_GETBPP(source.format()) != 32) {
            upload = Image(source.dimensions(), kRgba32);
            const ViewF<0> src(source);
            for (unsigned y = 0; y < source.height(); ++y)
                for (unsigned x = 0; x < source.width(); ++x) {
                    const int bpp = IMG_GETBPP(source.format()) / 8;
                    const uint8_t* p = src.row(y) + size_t(x) * bpp;
                    uint8_t* q = upload.row(y) + size_t(x) * 4;
                    q[0] = p[0];
                    // With fewer than three bytes a pixel the first one is repeated, so grey stays
                    // grey; alpha is always opaque.
                    q[1] = bpp >= 3 ? p[1] : p[0];
                    q[2] = bpp >= 3 ? p[2] : p[0];
                    q[3] = 255;
                }
        }
        Image deskewed(source.dimensions(), kRgba32);
        if (m_deskewer(upload, centre.x, centre.y, orientationView, deskewed, k)) {
            m_greyImage = grey.data() ? imageprocessing::cloneImage(grey) : Image();
            double mw = 0, mh = 0;
            vision::tracking::getDimensionsOfRectInPlane(pose, corners, k, mw, mh);
            vision::lumoraLogger.getStream(vision::LOG_SPAM, 0)
                << "Set model dimensions to " << mw << ", " << mh << std::endl;
            const int ws = int(source.width()), hs = int(source.height());
            // Centred on the face-on picture's centre, where the deskewer puts the rectangle's centre: sides
            // truncated apart would move the trained picture up to a pixel off the pose's origin, and every
            // anchor read against it with them.
            auto half = [](double units, int side) {
                // Units times 1000 is half a side at the training scale: 0.3 units give 300, a
                // side of 600. Clamping before rounding keeps a huge value within int, and a value
                // that is not finite gives 0, which ends in the fallback.
                return std::isfinite(units) ? int(std::lround(std::clamp(units * 1000.0, 0.0, double(side)))) : 0;
            };
            const int halfWidth = half(mw, ws), halfHeight = half(mh, hs);
            TrainingBox rect{ws / 2 - halfWidth, hs / 2 - halfHeight, 2 * halfWidth, 2 * halfHeight};
            // A rectangle larger than the face-on picture keeps only what the picture holds.
            const int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
            // Cuts both ends alike, so the centre stays put: a side of 700 in a picture 640 wide
            // runs from -30 to 670 and becomes 0 to 640.
            const int x1 = std::min(rect.x + rect.width, ws), y1 = std::min(rect.y + rect.height, hs);
            if (x1 > x0 && y1 > y0) {
                m_trainingImage = std::move(deskewed);
                m_scale = kTrainingScale;
                m_modelRect = TrainingBox{x0, y0, x1 - x0, y1 - y0};
                // The pose was found in the turned picture, so the turn about the viewing axis is
                // put in front to bring it back to the camera's own frame.
                m_pose = SE3<double>(SO3<double>::exp(Vector3(0, 0, -t * M_PI / 180.0)), Vector3(0, 0, 0)) * pose;
                m_snapped = true;
                m_trained = true;
                return;
            }
        }
    }
    // Every failed step arrives here with the caller's picture still intact, which matters because
    // the default training may move from it.
    vision::lumoraLogger.getStream(vision::LOG_INFO, 0) << "could not find snap-to rect" << std::endl;
    setupDefaultTraining(colour, grey, box, orientation);
}

// Maps the model rectangle to 0 to 1 on both axes, with its centre at 0.5, and measures depth
// against the shorter side with the sign turned. For a 600 by 400 rectangle, (0.15, -0.1, 0.1)
// becomes (1, 0, -0.5). Both training paths store only rectangles with positive sides, so no
// divisor is zero.
Vector3 TrainingManager::toServerUnits(const Vector3& p) const {
    checkTrained();
    const double s = m_scale, mw = m_modelRect.width, mh = m_modelRect.height;
    return Vector3(p[0] * s / mw + 0.5, p[1] * s / mh + 0.5, -s * p[2] / std::min(mw, mh));
}

Image TrainingManager::getGreyImage() const {
    checkTrained();
    return m_greyImage;
}

Image TrainingManager::getTrainingImage() const {
    checkTrained();
    return m_trainingImage;
}

TrainingBox TrainingManager::getModelRect() const {
    checkTrained();
    return m_modelRect;
}

SE3<double> TrainingManager::getPose() const {
    checkTrained();
    return m_pose;
}

double TrainingManager::getScale() const {
    checkTrained();
    return m_scale;
}

Image TrainingManager::cutModelRect() const {
    checkTrained();
    const TrainingBox r = m_modelRect;
    if (r.width <= 0 || r.height <= 0 || !m_trainingImage.contains(r))
        throw std::runtime_error("Model rectangle is not inside the training image");
    return copyRect(ViewF<0>(m_trainingImage), r);
}

// The worst advice decides: 2 when nothing counts against the picture, including an empty list,
// then 1, then 0. Only the leading digit of a code matters, except that a bare 5 gives 1 while 50
// gives 0. So 30 gives 1, 12 gives 0, and codes starting with 7, 8 or 9 change nothing.
int ratingFromAdviceCodes(const std::vector<int>& codes) {
    int result = 2;
    for (size_t i = 0; i < codes.size() && result != 0; ++i) {
        const int code = codes[i];
        int d = code < 0 ? -code : code;
        while (d >= 10)
            d /= 10;
        if (d == 1 || d == 6)
            return 0;
        if (d == 5)
            result = code == 5 ? 1 : 0;
        else if (d >= 2 && d <= 4)
            result = 1;
    }
    return result;
}

int assessTrainingImage(const ViewF<0>& image, const TrainingBox& rect) {
    // Clipped to the picture; nothing left is refused.
    const int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
    // Summed in 64 bits because x + width can pass the int range; after the clip to the picture
    // the result fits an int again.
    const int64_t x1 = std::min<int64_t>(int64_t(rect.x) + rect.width, image.width());
    const int64_t y1 = std::min<int64_t>(int64_t(rect.y) + rect.height, image.height());
    if (rect.width <= 0 || rect.height <= 0 || x1 <= x0 || y1 <= y0)
        throw std::invalid_argument("Assessment rectangle is empty or outside the image");
    const TrainingBox clipped{x0, y0, int(x1 - x0), int(y1 - y0)};
    Image grey;
    // The view does not own its pixels, so the grey image it may point to is declared outside the
    // branch and lives until the crop is made.
    ViewF<0> work = image;
    if (IMG_GETBPP(image.format()) > 8) {
        grey = Image(image.dimensions(), kGrey8);
        imageprocessing::copyImageToGreyscale8(grey, image);
        work = ViewF<0>(grey);
    }
    const Image crop = copyRect(work, clipped);
    std::vector<vision::tracking::TrainingAdvice> advice;
    // No mask: the whole crop is the picture.
    vision::tracking::assessImageAnyFormat(advice, ViewF<0>(crop), nullptr, 40, -1);
    std::vector<int> codes;
    for (const auto& a : advice)
        codes.push_back(a.code);
    return ratingFromAdviceCodes(codes);
}

} // namespace orvanta::lumora
