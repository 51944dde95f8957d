// lumora-render: pictures and frames for the demo.
//   lumora-render picture OUT.png          the project's own demo picture (320 x 240)
//   lumora-render frames PICTURE OUTDIR    640 x 480 frames of the picture in
//                                          perspective, and one without it
//   lumora-render sequence PICTURE OUTDIR UNITS_PER_PIXEL [enter|inview]
//                                          2.5 s at 30 fps (seq-NN.png): the
//                                          picture, trained at that size per
//                                          pixel, comes into view (enter, the
//                                          default) or is in view from the
//                                          first frame (inview), moves, tilts
//                                          and leaves; truth.jsonl gives each
//                                          frame's true corners and whether
//                                          the picture is whole in view

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/toolfiles.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/sequencerenderer.h"

namespace {

using lumora::tools::GreyPicture;

// Writes a one-channel PNG, then prints its path on standard output. The order matters: when
// writePng throws, the path is not printed, so the listing names only pictures whose write
// returned.
void save(const std::string& path, const GreyPicture& picture) {
    lumora::tools::writePng(path, picture.width, picture.height, 1, picture.pixels);
    std::printf("%s\n", path.c_str());
}

} // namespace

// Works in two stages: the first try block checks the arguments before any picture is read, and
// the second runs the chosen mode. Each mode tests its own argument count and name, and returns 0
// once its last output is written.
int main(int argc, char** argv) {
    using lumora::tools::UsageError;
    // A help request skips the argument checks, so a bare request for help is not reported as a
    // missing mode.
    const bool help = lumora::tools::askedForHelp(argc, argv);
    try {
        if (!help) {
            const std::string mode = argc > 1 ? argv[1] : "";
            // The counts include the program name in argv[0]: picture OUT.png makes 3. Zero marks
            // an unknown or missing mode.
            const int wanted = mode == "picture" ? 3 : mode == "frames" ? 4 : mode == "sequence" ? 5 : 0;
            if (wanted == 0)
                throw UsageError(argc > 1 ? "'" + mode + "' is not picture, frames or sequence"
                                          : "picture, frames or sequence is missing");
            // Only sequence has an optional argument, so it accepts 5 or 6 where the other modes
            // need their exact count.
            if (argc < wanted || argc > wanted + (mode == "sequence" ? 1 : 0))
                throw UsageError(mode + " takes " +
                                 (mode == "picture" ? "OUT.png" : mode == "frames" ? "PICTURE OUTDIR"
                                                                                   : "PICTURE OUTDIR UNITS_PER_PIXEL [enter|inview]"));
            lumora::tools::refuseOptionAsName(mode == "picture" ? "OUT.png" : "OUTDIR", argv[wanted - 1]);
            if (mode == "sequence") {
                // Called for its check alone: the result is dropped, and the sequence branch
                // converts the same text again with strtod.
                lumora::tools::parseNumber("UNITS_PER_PIXEL", argv[4], 1e-9, 1e6);
                // The argc test must come first: with five arguments argv[5] is the null pointer
                // that ends argv, and a std::string must not be built from it.
                if (argc == 6 && std::string(argv[5]) != "enter" && std::string(argv[5]) != "inview")
                    throw UsageError("the motion is enter or inview, not '" + std::string(argv[5]) + "'");
            }
        }
    } catch (const UsageError& e) {
        return lumora::tools::reportUsageError("lumora-render", e.what());
    }
    try {
        if (argc == 3 && std::strcmp(argv[1], "picture") == 0) {
            save(argv[2], lumora::tools::makeTestPicture(320, 240, 7));
            return 0;
        }
        if (argc == 4 && std::strcmp(argv[1], "frames") == 0) {
            const GreyPicture picture = lumora::tools::loadGreyPicture(argv[2]);
            const GreyPicture background = lumora::tools::makeTestPicture(640, 480, 99);
            const std::string dir = argv[3];
            // Made after PICTURE has loaded, so an unreadable picture ends the run before the
            // output folder is touched. keep() is reached only when all four frames are saved; an
            // exception on the way destroys this object without it.
            lumora::tools::RunOutputFolder output(dir);
            struct View {
                const char* name;
                double scale, rotation, tilt;
                bool show;
            };
            const View views[] = {{"frame1-front", 1.2, 0.0, 0.0, true},
                                  {"frame2-tilted", 1.1, 0.2, 0.5, true},
                                  {"frame3-rotated-small", 0.8, -0.6, 0.3, true},
                                  {"frame4-no-picture", 1.0, 0.0, 0.0, false}};
            // The views are sized for a 320 x 240 picture: a picture of another size or shape is scaled to fit the
            // same box, so that every view shows it whole.
            const double fit = std::min(320.0 / picture.width, 240.0 / picture.height);
            uint32_t seed = 1;
            for (const View& v : views) {
                // For a 640 x 480 picture fit is 0.5, so the first view is rendered at scale 1.2 *
                // 0.5 = 0.6. Seeds run from 1 to 4 in table order, so inserting a view changes the
                // seed of those after it.
                const auto frame = orvanta::vision::tracking::testsupport::renderFrame(
                    picture, background, v.scale * fit, v.rotation, v.tilt, seed++, v.show);
                save(dir + "/" + v.name + ".png", frame.image);
            }
            output.keep();
            return 0;
        }
        if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "sequence") == 0) {
            namespace ts = orvanta::vision::tracking::testsupport;
            const double unitsPerPixel = std::strtod(argv[4], nullptr);
            const std::string kind = argc == 6 ? argv[5] : "enter";
            const GreyPicture picture = lumora::tools::loadGreyPicture(argv[2]);
            lumora::tools::RunOutputFolder output(argv[3]);
            // The centre (319.5, 239.5) is the middle of a 640 x 480 image whose pixel centres
            // have whole coordinates. Background size, camera and the usage text below must change
            // together.
            const ts::SequenceRenderer renderer(
                picture, lumora::tools::makeTestPicture(640, 480, 99),
                orvanta::vision::tracking::Camera{600.0, 600.0, 319.5, 239.5}, unitsPerPixel);
            const double depth = renderer.depthForWidth(300);
            // Offsets are multiples of this width, so the path scales with the picture: 320 pixels
            // at 0.01 units each give 3.2 units.
            const double across = renderer.unitsPerPixel() * renderer.picture().width; // picture width
            // Smooth, as a hand-held camera moves.
            const auto motion = [&](double t) {
                // Goes from 0 to 1 between the two times and holds its end values outside them,
                // with zero speed at both ends so that moves join without a jerk. A quarter of the
                // way through, u = 0.25 gives 0.0625 * 2.5 = 0.156. The two times must differ, as
                // their difference is the divisor.
                const auto ease = [t](double from, double to) {
                    const double u = std::clamp((t - from) / (to - from), 0.0, 1.0);
                    return u * u * (3 - 2 * u);
                };
                // In view from the first frame: the same moves without the entry.
                const double enter = kind == "enter" ? -1.5 + 1.5 * ease(0.2, 0.9) : 0.0;
                // With enter, x runs from -1.5 widths to 0 at 0.9 s, to 0.2 at 1.2 s, rests until
                // 1.6 s, then reaches 2.7 at 1.9 s and stays there.
                const double x = across * (enter + 0.2 * ease(0.9, 1.2) + 2.5 * ease(1.6, 1.9));
                const double y = across * 0.2 * ease(0.9, 1.2);
                // The first angle grows to 0.25 and stays. The second follows half a sine wave: it
                // peaks at 0.25 at 1.35 s and is back to about 0 at 1.6 s, just as the sideways
                // exit begins. Depth stays constant throughout.
                return renderer.centrePose(ts::spinTilt(0.25 * ease(0.9, 1.2), 0.25 * std::sin(M_PI * ease(1.1, 1.6))),
                                           orvanta::numerics::Vector<3, float>(float(x), float(y), float(depth)));
            };
            // The truth of every frame, for measuring the tracker: where the
            // picture's corners are, whether it is whole in view, and whether
            // any of it is.
            std::string truth;
            // 75 frames at 30 per second make 2.5 s; the last, number 74, falls at about 2.47 s.
            for (unsigned i = 0; i < 75; ++i) {
                ts::RenderOptions options;
                // The seed depends on the frame number alone, so a frame's seed is the same in
                // enter and inview runs.
                options.seed = i + 1;
                char name[32];
                std::snprintf(name, sizeof name, "/seq-%02u.png", i);
                const ts::SequenceFrame frame = renderer.render(motion, i, 30.0, options);
                save(std::string(argv[3]) + name, frame.image);
                char line[512];
                // The image name must match the file name built above, without the folder. A
                // picture cut by the frame's edge has in_view false but visible true.
                std::snprintf(line, sizeof line,
                              "{\"image\": \"seq-%02u.png\", \"in_view\": %s, \"visible\": %s, \"corners\": "
                              "[[%.2f, %.2f], [%.2f, %.2f], [%.2f, %.2f], [%.2f, %.2f]]}\n",
                              i, frame.inView ? "true" : "false", ts::goneFromView(frame.corners) ? "false" : "true",
                              frame.corners[0][0], frame.corners[0][1], frame.corners[1][0], frame.corners[1][1],
                              frame.corners[2][0], frame.corners[2][1], frame.corners[3][0], frame.corners[3][1]);
                truth += line;
            }
            // Written after the loop, so a run that fails on a frame leaves no truth file
            // describing missing images.
            lumora::tools::writeOutputFile(std::string(argv[3]) + "/truth.jsonl",
                                           std::vector<uint8_t>(truth.begin(), truth.end()));
            output.keep();
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-render: %s\n", e.what());
        return 1;
    }
    // Reached when no mode branch has taken the arguments. Without a help request that cannot
    // happen, since every count accepted above matches a branch that returns or throws.
    std::fprintf(stdout,
                 "usage: lumora-render picture OUT.png\n"
                 "       lumora-render frames PICTURE OUTDIR\n"
                 "       lumora-render sequence PICTURE OUTDIR UNITS_PER_PIXEL [enter|inview]\n"
                 "\n"
                 "Renders the demo's inputs: the project's own 320 x 240 picture; 640 x 480 frames of PICTURE in\n"
                 "perspective (scaled to fit a 320 x 240 box, so every view shows it whole) and one without it\n"
                 "(frame*.png); or a 2.5 s sequence at 30 frames per second\n"
                 "(seq-NN.png) of the picture, trained at UNITS_PER_PIXEL, coming into view (enter, the default)\n"
                 "or in view from the first frame (inview), then moving, tilting and leaving, with truth.jsonl\n"
                 "giving each frame's true corners. Camera: focal length 600 pixels, centre (319.5, 239.5).\n"
                 "\n"
                 "Exit status: 0 when everything was written, 1 when an input or output failed, 2 for a usage\n"
                 "error.\n");
    return 0;
}
