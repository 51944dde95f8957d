// lumora-render: pictures and frames for the demo.
//   lumora-render picture OUT.png          the project's own demo picture (320 x 240)
//   lumora-render frames PICTURE OUTDIR    640 x 480 frames of the picture in
//                                          perspective, and one without it

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"

namespace {

using lumora::tools::GreyPicture;

void save(const std::string& path, const GreyPicture& picture) {
    if (!lumora::tools::writePng(path, picture.width, picture.height, 1, picture.pixels))
        throw std::runtime_error("cannot write " + path);
    std::printf("%s\n", path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::strcmp(argv[1], "picture") == 0) {
            save(argv[2], lumora::tools::makeTestPicture(320, 240, 7));
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "frames") == 0) {
            const GreyPicture picture = lumora::tools::loadGreyPicture(argv[2]);
            const GreyPicture background = lumora::tools::makeTestPicture(640, 480, 99);
            const std::string dir = argv[3];
            struct View {
                const char* name;
                double scale, rotation, tilt;
                bool show;
            };
            const View views[] = {{"frame1-front", 1.2, 0.0, 0.0, true},
                                  {"frame2-tilted", 1.1, 0.2, 0.5, true},
                                  {"frame3-rotated-small", 0.8, -0.6, 0.3, true},
                                  {"frame4-no-picture", 1.0, 0.0, 0.0, false}};
            uint32_t seed = 1;
            for (const View& v : views) {
                const auto frame = orvanta::vision::tracking::testsupport::renderFrame(
                    picture, background, v.scale, v.rotation, v.tilt, seed++, v.show);
                save(dir + "/" + v.name + ".png", frame.image);
            }
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-render: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: lumora-render picture OUT.png | lumora-render frames PICTURE OUTDIR\n");
    return 1;
}
