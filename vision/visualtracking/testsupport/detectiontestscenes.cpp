/*
 * Builds inputs for detection tests: model files trained from a grey picture, models loaded from
 * those bytes, and 640 x 480 frames that show the picture in a known view. The bytes from
 * trainPictureModel are what the two loaders take, and a failed load throws instead of returning
 * an unusable model. renderFrame also returns where the picture's corners fall, so a detected pose
 * can be compared with the true one.
 */
#include "vision/visualtracking/testsupport/detectiontestscenes.h"

#include <stdexcept>

#include "tools/modelbuilder/modelfile.h"

namespace orvanta::vision::tracking::testsupport {

using lumora::tools::GreyPicture;
using lumora::tools::PlaneHomography;

std::vector<uint8_t> trainPictureModel(const GreyPicture& picture, bool withVerificationImage,
                                       double modelUnitsPerPixel) {
    lumora::tools::TrainingOptions options;
    options.verificationImage = withVerificationImage;
    options.modelUnitsPerPixel = modelUnitsPerPixel;
    return lumora::tools::buildHIPModelFile(lumora::tools::trainHIPRecord(picture, options));
}

std::shared_ptr<WorldModelHIP> loadPictureModel(const std::vector<uint8_t>& bytes) {
    auto model = std::make_shared<WorldModelHIP>(std::make_shared<ModelMetaData>());
    if (model->load(bytes.data(), static_cast<uint32_t>(bytes.size())) != kHIPModelLoaded)
        throw std::runtime_error("the trained model does not load");
    return model;
}

std::shared_ptr<HistWorldModel> loadHistPictureModel(const std::vector<uint8_t>& bytes, int featureType) {
    auto model = std::make_shared<HistWorldModel>(std::make_shared<ModelMetaData>(), featureType);
    if (model->load(bytes.data(), static_cast<uint32_t>(bytes.size())) != kHistModelLoaded)
        throw std::runtime_error("the trained model does not load");
    return model;
}

RenderedFrame renderFrame(const GreyPicture& picture, const GreyPicture& background, double scale, double rotation,
                          double tilt, uint32_t noiseSeed, bool showPicture) {
    // The picture's centre moves to the origin first, so that tilt, scale and rotation act about
    // it, and lands at the frame's centre (320, 240) last.
    const double w = picture.width, h = picture.height;
    const PlaneHomography view = PlaneHomography::translation(-w / 2, -h / 2)
                                     // Seen by the 600-pixel camera of the frames, so that the view is a pose.
                                     .then(PlaneHomography::tilt(tilt, 0.0, 600.0 / (scale * w), w))
                                     .then(PlaneHomography::scaling(scale))
                                     .then(PlaneHomography::rotation(rotation))
                                     .then(PlaneHomography::translation(320.0, 240.0));
    RenderedFrame frame;
    // Without the picture the background becomes the whole frame, so it must cover 640 x 480
    // pixels; the corners are filled in all the same.
    const GreyPicture sharp =
        showPicture ? lumora::tools::renderView(picture, view, 640, 480, 128, &background) : background;
    // A 3 x 3 blur and a little noise, as a camera would add.
    frame.image = sharp;
    // The same seed gives the same noise; the + 1 makes seed 0 start from state 1.
    uint32_t state = noiseSeed * 2654435761u + 1u;
    for (unsigned y = 0; y < 480; ++y)
        for (unsigned x = 0; x < 640; ++x) {
            // Reads from sharp and writes to frame.image, so blurred pixels never feed their
            // neighbours. The count is 9 inside, 6 on an edge and 4 in a corner.
            int sum = 0, count = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int sx = int(x) + dx, sy = int(y) + dy;
                    if (sx < 0 || sy < 0 || sx >= 640 || sy >= 480)
                        continue;
                    sum += sharp.at(unsigned(sx), unsigned(sy));
                    ++count;
                }
            state = state * 1664525u + 1013904223u;
            // Uses the top byte, as the low bits of such a generator repeat quickly; the result is
            // -3 to 3.
            const int noise = int((state >> 24) % 7) - 3;
            // Adding half the count rounds to nearest: 905 over 9 pixels gives 909 / 9 = 101.
            const int value = (sum + count / 2) / count + noise;
            // Clamped before the cast, since 258 would otherwise wrap to 2.
            frame.image.pixels[size_t(y) * 640 + x] = uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
        }
    // Pixel centres lie on whole coordinates, so the outer edges are half a pixel further out.
    const double corners[4][2] = {{-0.5, -0.5}, {w - 0.5, -0.5}, {w - 0.5, h - 0.5}, {-0.5, h - 0.5}};
    for (int i = 0; i < 4; ++i)
        view.apply(corners[i][0], corners[i][1], frame.corners[i][0], frame.corners[i][1]);
    return frame;
}

} // namespace orvanta::vision::tracking::testsupport
