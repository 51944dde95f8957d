// lumora-scene: draws a scene file headless at an animation time into a PNG.
//
//   lumora-scene SCENE -o PNG [--time SECONDS] [--size PIXELS]
//   lumora-scene SCENE -o PNG [--time SECONDS] --over IMAGE --pose "R00 ... R22 T0 T1 T2" --width UNITS [--focal F]
//   lumora-scene --fixture quad|skin|morph|animated|sample -o SCENE
//
// The first form sees the model from 3 units in front through a 60-degree
// perspective, over mid-grey. The second draws it standing on a picture
// detected in IMAGE (the pose lumora-detect prints), over the image. The
// third writes one of the project's scenes, for trying the others.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/graphics/animatedmodel.h"
#include "core/graphics/shadercache.h"
#include "core/graphics/testsupport/scenewriter.h"
#include "platform/gl/glthread.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/toolfiles.h"
#include "vision/graphics/render/rendertestsupport.h"

namespace {

using namespace orvanta::graphics;
using namespace lumora::tools;

constexpr const char* kTool = "lumora-scene";
// Of the picture's width, the scene's unit: the sample scene (about 1.2 units
// across) then covers most of the picture.
constexpr double kSceneUnitPerPictureWidth = 0.5;

void printHelp() {
    std::printf(
        "usage: lumora-scene SCENE -o PNG [--time SECONDS] [--size PIXELS]\n"
        "       lumora-scene SCENE -o PNG [--time SECONDS] --over IMAGE --pose NUMBERS --width UNITS [--focal F]\n"
        "       lumora-scene --fixture quad|skin|morph|animated|sample -o SCENE\n"
        "\n"
        "Draws a three-dimensional scene file (.lgf) headless, with its animation at the given time, into a\n"
        "PNG. The PNG is replaced only once it is written whole, and only when it is a regular file; its\n"
        "folder is created when missing.\n"
        "\n"
        "Options:\n"
        "  -o PNG            the output (required).\n"
        "  --time SECONDS    the animation time, 0 to 1000000. Default: 0.\n"
        "  --size PIXELS     the side of the square picture, 16 to 4096. Default: 512. The model is seen\n"
        "                    from 3 units in front through a 60-degree perspective, over mid-grey.\n"
        "  --over IMAGE      draw the model standing on a picture detected in IMAGE (PNG, JPEG, BMP, ICO\n"
        "                    or NetPBM), over the image and at its size; needs --pose and --width.\n"
        "  --pose NUMBERS    the picture's pose as lumora-detect prints it: the rotation's 9 numbers row\n"
        "                    by row, then the translation's 3 (model units), spaces or commas between.\n"
        "  --width UNITS     the picture's width in model units (its pixels times lumora-train's\n"
        "                    --units-per-pixel); one scene unit is half of it.\n"
        "  --focal F         the camera's focal length in IMAGE's pixels. Default: 0.9375 x its width,\n"
        "                    the camera lumora-detect assumes.\n"
        "  --fixture NAME    write one of the project's scenes to -o instead: quad, skin, morph,\n"
        "                    animated, or sample (a textured, lit box that turns, with a waving flag).\n"
        "  --help            this text.\n"
        "\n"
        "Exit status: 0 when the picture was drawn, 1 when the scene or image could not be read or the\n"
        "output not written, 2 for a usage error.\n");
}

struct Arguments {
    // When this is set the other fields may be incomplete, since parsing stops at the option and
    // the closing checks are skipped.
    bool help = false;
    std::string scene, output, fixture, over;
    double time = 0.0;
    int size = 512;
    std::vector<double> pose; // R row by row, then T
    // Zero means not given, for the focal length too. That works because the accepted ranges of
    // both options start above zero.
    double width = 0.0;
    double focal = 0.0;
};

// The loop only collects values and checks each one by itself; which options go together is
// decided after it, so their order on the command line does not matter. The loop relies on
// optionValue to step i past the value, which would otherwise be read as the scene's name.
Arguments parseArguments(int argc, char** argv) {
    Arguments a;
    // The default of 512 cannot be told from a given --size 512, so the check against --over needs
    // its own flag.
    bool sizeGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            a.help = true;
            return a;
        }
        if (arg == "-o") {
            a.output = optionValue(argc, argv, i);
            // Refused here because an empty output further down stands for a missing -o.
            if (a.output.empty())
                throw UsageError("-o: the output name is empty");
        } else if (arg == "--time") {
            a.time = parseNumber("--time", optionValue(argc, argv, i), 0.0, 1e6);
        } else if (arg == "--size") {
            // The conversion drops a fraction, so 512.7 becomes 512.
            a.size = int(parseNumber("--size", optionValue(argc, argv, i), 16, 4096));
            sizeGiven = true;
        } else if (arg == "--fixture") {
            a.fixture = optionValue(argc, argv, i);
        } else if (arg == "--over") {
            a.over = optionValue(argc, argv, i);
        } else if (arg == "--pose") {
            std::string text = optionValue(argc, argv, i);
            // With commas turned into spaces, "1,0,0", "1, 0, 0" and "1 0 0" all split into the
            // same numbers.
            std::replace(text.begin(), text.end(), ',', ' ');
            std::istringstream numbers(text);
            std::string number;
            while (numbers >> number)
                a.pose.push_back(parseNumber("--pose", number, -1e12, 1e12));
            // The numbers are appended to the ones already there, so a second --pose brings the
            // count to 24 and is refused here.
            if (a.pose.size() != 12)
                throw UsageError("--pose: " + std::to_string(a.pose.size()) +
                                 " numbers given, 12 needed (a 3 x 3 rotation, then a translation)");
        } else if (arg == "--width") {
            a.width = parseNumber("--width", optionValue(argc, argv, i), 1e-9, 1e12);
        } else if (arg == "--focal") {
            // A lower limit of 1 keeps the focal length clear of 0, which cameraMatrices takes as
            // a request for the default.
            a.focal = parseNumber("--focal", optionValue(argc, argv, i), 1.0, 1e6);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is not treated as an option; it falls through and is taken as the scene's
            // name.
            throw UsageError("unknown option " + arg);
        } else if (a.scene.empty()) {
            a.scene = arg;
        } else {
            throw UsageError("more than one scene given (" + a.scene + ", " + arg + ")");
        }
    }
    if (a.output.empty())
        throw UsageError("no output given (-o)");
    if (!a.fixture.empty()) {
        static const char* const names[] = {"quad", "skin", "morph", "animated", "sample"};
        if (std::find_if(std::begin(names), std::end(names), [&](const char* n) { return a.fixture == n; }) ==
            std::end(names))
            throw UsageError("--fixture: '" + a.fixture + "' is not a scene of the project "
                             "(quad, skin, morph, animated or sample)");
        if (!a.scene.empty())
            throw UsageError("--fixture writes a scene; no scene is read with it");
        // Returns before the checks on the drawing options, because a fixture is written without
        // drawing anything.
        return a;
    }
    if (a.scene.empty())
        throw UsageError("no scene file given");
    if (!a.over.empty() && (a.pose.empty() || a.width == 0.0))
        throw UsageError("--over needs --pose and --width");
    // Without --over these values would have no effect, so they are refused instead of being
    // silently dropped.
    if (a.over.empty() && (!a.pose.empty() || a.width != 0.0 || a.focal != 0.0))
        throw UsageError("--pose, --width and --focal go with --over");
    if (!a.over.empty() && sizeGiven)
        throw UsageError("--size does not go with --over (the image gives the size)");
    return a;
}

// The last return serves every name not tested before it. It stands for "sample" only because
// parseArguments has already refused names outside its list, so a new fixture has to be added in
// both places.
SceneFile fixtureScene(const std::string& name) {
    if (name == "quad")
        return testsupport::texturedQuadScene();
    if (name == "skin")
        return testsupport::twoJointSkinScene();
    if (name == "morph")
        return testsupport::twelveWeightMorphScene();
    if (name == "animated")
        return testsupport::animatedMorphScene();
    return testsupport::sampleScene();
}

// Row-major products of 4 x 4 matrices.
void multiply(const double a[16], const double b[16], double out[16]) {
    // out is written while a and b are still being read, so it must not be either of them. Applied
    // to a column vector, the product performs b first and then a.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a[4 * r + k] * b[4 * k + c];
            out[4 * r + c] = sum;
        }
}

// The GL matrices that put the scene on the picture: the scene's y axis
// stands out of the picture towards the camera, one scene unit is
// kSceneUnitPerPictureWidth of the picture's width; the projection is the
// pinhole camera of the image (pixel centres at integer positions).
void cameraMatrices(const Arguments& a, int width, int height, double modelView[16], double projection[16]) {
    // The scale from scene units to model units. A picture 2 units wide gives s = 1.
    const double s = a.width * kSceneUnitPerPictureWidth;
    // Scene (x right, y up, z front) to picture (x right, y down, z away from the camera).
    const double sceneToPicture[16] = {s, 0, 0, 0, 0, 0, s, 0, 0, -s, 0, 0, 0, 0, 0, 1};
    // The twelve numbers come as nine for the rotation and then three for the translation, so
    // elements 9, 10 and 11 go into the last column.
    const double pose[16] = {a.pose[0], a.pose[1], a.pose[2], a.pose[9],  a.pose[3], a.pose[4], a.pose[5], a.pose[10],
                             a.pose[6], a.pose[7], a.pose[8], a.pose[11], 0,         0,         0,         1};
    // Camera (y down, z forward) to GL eye space (y up, z backward).
    const double toEye[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    double placed[16];
    // A point goes from scene to picture, to camera, to eye. With s = 1, no rotation and the
    // translation (0, 0, 2), the scene point (0, 1, 0) becomes (0, 0, -1) on the picture, (0, 0,
    // 1) for the camera and (0, 0, -1) in eye space: one unit nearer to the viewer than the
    // picture.
    multiply(pose, sceneToPicture, placed);
    multiply(toEye, placed, modelView);
    // An image 640 pixels wide gets a focal length of 600 by default.
    const double f = a.focal > 0 ? a.focal : 0.9375 * width;
    // With pixel centres at whole numbers the middle of 640 pixels is 319.5, not 320.
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    const double distance = std::sqrt(a.pose[9] * a.pose[9] + a.pose[10] * a.pose[10] + a.pose[11] * a.pose[11]);
    // The clipping planes follow the distance to the picture, since model units can be of any
    // scale. A distance of 0.5 gives 0.005 and 51. The lower bound keeps near above zero when the
    // translation is zero, where the depth terms would otherwise lose their meaning.
    const double near = std::max(distance / 100.0, 1e-6), far = distance * 100.0 + 1.0;
    // Eye space looks along negative z, so w is -z and the centre terms have the opposite sign in
    // x from a camera that looks along positive z. With cx and cy in the middle both terms are 0;
    // they are written out so that the matrix holds for another centre. Here y points up, which is
    // why drawScene flips the rows.
    const double p[16] = {2 * f / width,
                          0,
                          1 - 2 * (cx + 0.5) / width,
                          0,
                          0,
                          2 * f / height,
                          2 * (cy + 0.5) / height - 1,
                          0,
                          0,
                          0,
                          (far + near) / (near - far),
                          2 * far * near / (near - far),
                          0,
                          0,
                          -1,
                          0};
    std::copy(p, p + 16, projection);
}

// Draws the model alone into an offscreen target with alpha and blends it over grey or the image
// afterwards on the CPU, so the background never passes through GL.
int drawScene(const Arguments& a) {
    // Found before any drawing: inputs that cannot be read, outputs that cannot be written.
    ColourPicture background;
    if (!a.over.empty())
        background = loadColourPicture(a.over);
    const std::string folder = std::filesystem::path(a.output).parent_path().string();
    // A bare file name has no parent path; it goes into the current folder, which needs no
    // preparing.
    if (!folder.empty())
        prepareOutputFolder(folder);
    checkOutputFile(a.output);
    const int width = a.over.empty() ? a.size : int(background.width);
    const int height = a.over.empty() ? a.size : int(background.height);
    // Only an image given with --over can get here with such a size, as the parser already limits
    // --size to 4096.
    if (width > 4096 || height > 4096)
        throw std::runtime_error("cannot draw over " + a.over + ": the image is " + std::to_string(width) + " x " +
                                 std::to_string(height) + ", larger than 4096 pixels a side");

    // The reader's own words for these name no file and no plain reason.
    struct stat status;
    if (stat(a.scene.c_str(), &status) != 0)
        throw std::runtime_error("cannot read " + a.scene + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno)));
    if (S_ISDIR(status.st_mode))
        throw std::runtime_error("cannot read " + a.scene + ": a folder, not a file");
    // Size is judged for regular files only, because a pipe or a device may report 0 and still
    // have data to read.
    if (S_ISREG(status.st_mode) && status.st_size == 0)
        throw std::runtime_error("cannot read " + a.scene + ": empty file");
    AnimatedModel model(a.scene, false);
    ::platform::gl::GLThread gl("lumora-scene");
    std::vector<uint8_t> rgba;
    gl.run(
        [&] {
            // The shader cache is set up and shut down on the GL thread, around all drawing. The
            // inner block destroys the offscreen target before the shutdown, while the context is
            // still there.
            ShaderCache::init();
            {
                orvanta::graphics::render::testing::OffscreenTarget target(width, height);
                model.initGL();
                model.play();
                // The first update gives the animation time 0 directly after play(), and the
                // second moves it on to the requested time.
                model.update(0.0);
                model.update(a.time);
                // Row-major, so the -3 in the third row moves the model three units away along the
                // view direction.
                double modelView[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -3, 0, 0, 0, 1};
                // The cotangent of half the 60-degree angle, about 1.732. The output is square in
                // this form, so the same factor serves x and y. At a distance of 3 the view
                // reaches about 1.73 units to each side of the centre.
                const double near = 0.1, far = 100.0, f = 1.0 / std::tan(M_PI / 6.0);
                double projection[16] = {f, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far),
                                         2 * far * near / (near - far), 0, 0, -1, 0};
                // Replaces both matrices set above; without --over they stay as they are.
                if (!a.over.empty())
                    cameraMatrices(a, width, height, modelView, projection);
                model.draw(modelView, projection, 1.0f, 1);
                rgba = target.read();
            }
            ShaderCache::shutdown();
        },
        true);
    // GL rows run bottom up; the PNG's top down, over mid-grey or the image.
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // For a height of 512, output row 0 takes GL row 511.
            const uint8_t* p = &rgba[(size_t(height - 1 - y) * width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                const size_t at = (size_t(y) * width + x) * 3 + c;
                // No pixels were loaded without --over, so an empty vector selects the grey.
                // Otherwise the image has three bytes a pixel and shares the index of the output.
                const unsigned under = background.pixels.empty() ? 128u : background.pixels[at];
                // Weights the model by its alpha and the background by the rest; adding 127 rounds
                // to the nearest value. Colour 200 at alpha 128 over 128 gives (25600 + 16256 +
                // 127) / 255 = 164. Alpha 0 returns the background unchanged, and the result
                // cannot exceed 255.
                rgb[at] = uint8_t((p[c] * p[3] + under * (255 - p[3]) + 127) / 255);
            }
        }
    writePng(a.output, unsigned(width), unsigned(height), 3, rgb);
    return kExitHandled;
}

} // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    try {
        // Parsed in a try block of its own, so that a usage error gets its own exit status and is
        // not reported as a file that cannot be read.
        arguments = parseArguments(argc, argv);
    } catch (const UsageError& e) {
        return reportUsageError(kTool, e.what());
    }
    if (arguments.help) {
        printHelp();
        return kExitHandled;
    }
    try {
        if (!arguments.fixture.empty()) {
            writeOutputFile(arguments.output, testsupport::writeSceneFile(fixtureScene(arguments.fixture)));
            return kExitHandled;
        }
        return drawScene(arguments);
    } catch (const std::exception& e) {
        // Sorts errors by their wording. Those that start with "cannot " are taken as complete,
        // and others are assumed to come from reading the scene and get its name in front. An
        // exception newly thrown in drawScene should therefore start with "cannot " unless it is
        // about the scene. With --fixture no scene is named, so the text is printed as it is.
        const std::string message = e.what();
        // The scene reader's messages do not name the file.
        if (message.find("magic number") != std::string::npos)
            std::fprintf(stderr, "%s: cannot read %s: not a scene file\n", kTool, arguments.scene.c_str());
        else if (!arguments.scene.empty() && message.rfind("cannot ", 0) != 0)
            std::fprintf(stderr, "%s: cannot read %s: %s\n", kTool, arguments.scene.c_str(), message.c_str());
        else
            std::fprintf(stderr, "%s: %s\n", kTool, message.c_str());
        return kExitFailed;
    }
}
