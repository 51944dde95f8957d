// Views of a picture through cameras of other focal lengths, for the
// command-line test of lumora-detect's focal length:
//   lumora_lens_views PICTURE UNITS_PER_PIXEL OUTDIR FOCAL:TILT...
// writes OUTDIR/lens-FOCAL-TILT.png for each view (focal length in pixels of
// the 640 x 480 frame, tilt in degrees about an axis at 20 degrees from the
// frame's horizontal, the picture 352 pixels wide when face-on) and
// OUTDIR/truth.jsonl, one line a view: {"image", "focal", "tilt", "corners"}.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/testsupport/sequencerenderer.h"

namespace {

namespace ts = orvanta::vision::tracking::testsupport;

double number(const std::string& text, const char* what) {
    size_t used = 0;
    double value = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || !std::isfinite(value))
        throw std::runtime_error(std::string(what) + ": '" + text + "' is not a number");
    return value;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: lumora_lens_views PICTURE UNITS_PER_PIXEL OUTDIR FOCAL:TILT...\n");
        return 2;
    }
    try {
        const lumora::tools::GreyPicture picture = lumora::tools::loadGreyPicture(argv[1]);
        const double unitsPerPixel = number(argv[2], "UNITS_PER_PIXEL");
        const std::string dir = argv[3];
        std::ofstream truth(dir + "/truth.jsonl");
        for (int i = 4; i < argc; ++i) {
            const std::string view = argv[i];
            const size_t colon = view.find(':');
            if (colon == std::string::npos)
                throw std::runtime_error("'" + view + "' is not FOCAL:TILT");
            const double focal = number(view.substr(0, colon), "FOCAL");
            const double tilt = number(view.substr(colon + 1), "TILT");
            const ts::SequenceRenderer renderer(picture, lumora::tools::makeTestPicture(640, 480, 99),
                                                orvanta::vision::tracking::Camera{focal, focal, 319.5, 239.5},
                                                unitsPerPixel);
            // Tilted about an axis turned from the frame's rows, so that the
            // view is foreshortened both ways.
            const double turn = 20.0 * M_PI / 180.0;
            const auto rotation =
                ts::spinTilt(-turn, 0.0) * ts::spinTilt(0.0, tilt * M_PI / 180.0) * ts::spinTilt(turn, 0.0);
            const auto pose = renderer.centrePose(
                rotation, orvanta::numerics::Vector<3, float>(0.0f, 0.0f, float(renderer.depthForWidth(352))));
            ts::RenderOptions options;
            options.supersample = true;
            options.seed = uint32_t(i);
            const ts::SequenceFrame frame = renderer.renderPose(pose, options);
            if (!frame.inView)
                throw std::runtime_error("the picture of view '" + view + "' is not whole in the frame");
            const std::string name = "lens-" + view.substr(0, colon) + "-" + view.substr(colon + 1) + ".png";
            lumora::tools::writePng(dir + "/" + name, frame.image.width, frame.image.height, 1, frame.image.pixels);
            nlohmann::json corners = nlohmann::json::array();
            for (const auto& corner : frame.corners)
                corners.push_back({corner[0], corner[1]});
            truth << nlohmann::json{{"image", dir + "/" + name}, {"focal", focal}, {"tilt", tilt}, {"corners", corners}}
                         .dump()
                  << "\n";
        }
        if (!truth.flush())
            throw std::runtime_error("cannot write " + dir + "/truth.jsonl");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora_lens_views: %s\n", e.what());
        return 1;
    }
    return 0;
}
