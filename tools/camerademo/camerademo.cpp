// lumora-camerademo: the video the kit's capture plays when no camera is set or found: a textured table top, the
// demo picture moved in front of the camera for a while, then the table top again. 640 x 480 at 30 frames a second,
// MPEG-4 in an .mp4 file; it loops.
//   lumora-camerademo DEMO-PICTURE.png OUTPUT.mp4
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "platform/media/testsupport/capturetesting.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/trainer.h"

namespace {

using lumora::tools::GreyPicture;
using lumora::tools::PlaneHomography;

constexpr int kFps = 30;
constexpr int kSeconds = 8;
constexpr unsigned kWidth = 640, kHeight = 480;

// The picture comes in from the right in the second second, stands 300 pixels wide near the middle, turning and
// drifting a little, and leaves to the left in the seventh.
PlaneHomography placement(const GreyPicture& picture, double t) {
    const double scale = 300.0 / picture.width;
    double x = (kWidth - 300) / 2.0, y = (kHeight - picture.height * scale) / 2;
    if (t < 2)
        x += (2 - t) * 500;
    else if (t > 6)
        x -= (t - 6) * 500;
    x += 12 * std::sin(1.3 * t);
    y += 8 * std::sin(0.9 * t);
    const double turn = 0.06 * std::sin(0.7 * t);
    const double cx = picture.width / 2.0, cy = picture.height / 2.0;
    return PlaneHomography::translation(-cx, -cy)
        .then(PlaneHomography::rotation(turn))
        .then(PlaneHomography::translation(cx, cy))
        .then(PlaneHomography::scaling(scale))
        .then(PlaneHomography::translation(x, y));
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: lumora-camerademo DEMO-PICTURE.png OUTPUT.mp4\n"
                    "Writes the kit's demo camera video: 640 x 480, %d frames a second, %d s, the picture in view\n"
                    "from about 1 s to 7 s over a textured table top.\n",
                    kFps, kSeconds);
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: lumora-camerademo DEMO-PICTURE.png OUTPUT.mp4\n");
        return 2;
    }
    try {
        const GreyPicture picture = lumora::tools::loadGreyPicture(argv[1]);
        const GreyPicture table = lumora::tools::makeTestPicture(kWidth, kHeight, 99);
        platform::media::testing::writeGreyVideo(argv[2], kFps * kSeconds, kFps, kWidth, kHeight,
                                                  [&](int index, std::vector<std::uint8_t>& grey) {
            const double t = double(index) / kFps;
            grey = lumora::tools::renderView(picture, placement(picture, t), kWidth, kHeight, 128, &table).pixels;
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-camerademo: %s\n", e.what());
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
