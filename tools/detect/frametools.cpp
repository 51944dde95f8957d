/*
 * Turns command-line arguments into models and images at a fixed engine frame size, and carries
 * results back out as JSON lines and red outlines. Control starts in parseToolArguments, whose
 * result runOverInputs uses to prepare the drawing folder, call the set-up once and then call the
 * handler it returned for each input. Set-up can fill the model database through addModelFiles; a
 * handler can get its frame and matching camera from loadFrame, which resamples when the width
 * differs. Outlines are drawn on the full-size colour picture, so engine positions must first go
 * through InputFrame's inputX and inputY.
 */
#include "tools/detect/frametools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "tools/modelbuilder/toolfiles.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"

namespace lumora::tools {

// The tolerance is relative to the expected width: a 320-pixel picture at 0.000625 units a pixel
// should give 0.2 units, so widths of about 0.196 to 0.204 pass.
void checkModelScale(const std::string& path, double modelWidth, unsigned pictureWidth, double unitsPerPixel) {
    const double expected = pictureWidth * unitsPerPixel;
    if (std::abs(modelWidth - expected) <= 0.02 * expected)
        return;
    char text[320];
    std::snprintf(text, sizeof text,
                  "the model is %g units wide (trained at %g units a pixel of the %u-pixel-wide picture); the run "
                  "renders the picture at %g units a pixel: train it with --units-per-pixel %g",
                  modelWidth, modelWidth / pictureWidth, pictureWidth, unitsPerPixel, unitsPerPixel);
    throw std::runtime_error("cannot use " + path + ": " + text);
}


// The figures in this text repeat kFrameWidth, kFrameHeight and kDefaultFocalPerWidth by hand (600
// / 640 = 0.9375), so a change to those constants must be made here too.
const char* const kFrameHelp =
    "Images are read as PNG, JPEG, BMP, ICO or NetPBM. The engine works on 640 x 480 frames: an image of\n"
    "another size with the same 4:3 shape (320 x 240, 1280 x 960, 4032 x 3024, ...) is scaled to 640 x 480\n"
    "and its corners are reported in its own pixels; other shapes are refused with their size.\n"
    "Camera: square pixels, no lens distortion, the principal point at the image centre, and a focal\n"
    "length of 0.9375 x the image width (600 pixels at 640 wide: a 56-degree horizontal field of view)\n"
    "unless --focal gives it (lumora-detect: or a picture seen at an angle tells another one).\n";

// Options and models may be mixed before "--". The checks for missing parts run only after the
// loop, in the order models, separator, inputs, so an empty command line is told about the model
// first.
ToolArguments parseToolArguments(int argc, char** argv) {
    ToolArguments arguments;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string arg = argv[i];
        // Help returns at once, so what follows it is not checked and missing models or images do
        // not matter; a bad argument before it still throws.
        if (arg == "--help" || arg == "-h") {
            arguments.help = true;
            return arguments;
        }
        if (arg == "--draw") {
            arguments.drawDirectory = optionValue(argc, argv, i);
            if (arguments.drawDirectory.empty())
                throw UsageError("--draw: the folder name is empty");
        } else if (arg == "--focal") {
            const std::string value = optionValue(argc, argv, i);
            // The word "estimate" leaves focal at 0, the same value as when the option is absent.
            // Both fields are set each time, so the last --focal given wins.
            arguments.estimateFocal = value == "estimate";
            arguments.focal = arguments.estimateFocal ? 0.0 : parseNumber("--focal", value, 1.0, 1e6);
        } else if (arg == "--threads") {
            const double threads = parseNumber("--threads", optionValue(argc, argv, i), 1.0, 1024.0);
            // parseNumber's result is a double, so 2.5 lies within the range and has to be refused
            // here rather than cut to 2 by the cast below.
            if (threads != std::floor(threads))
                throw UsageError("--threads: a whole number of threads is needed");
            arguments.threads = static_cast<unsigned>(threads);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is not an option; it falls through and is taken as a model path.
            throw UsageError("unknown option " + arg);
        } else {
            arguments.models.push_back(arg);
        }
    }
    if (arguments.models.empty())
        throw UsageError("no model file given");
    // The loop stops at "--" or runs out of arguments; i equal to argc means no separator was
    // seen.
    if (i == argc)
        throw UsageError("'--' and the images after the model files are missing");
    // Starts one past the separator. Nothing is read as an option from here on, so an image name
    // may begin with a dash.
    for (++i; i < argc; ++i)
        arguments.inputs.emplace_back(argv[i]);
    if (arguments.inputs.empty())
        throw UsageError("no image given after '--'");
    return arguments;
}

// Models go in one by one, so when a file fails those before it are already in the database.
void addModelFiles(const std::vector<std::string>& paths,
                   orvanta::vision::tracking::VisualTrackingModelDatabase& database) {
    namespace vt = orvanta::vision::tracking;
    for (const std::string& path : paths) {
        const std::vector<uint8_t> bytes = readFileBytes(path);
        if (bytes.empty())
            throw std::runtime_error("cannot read " + path + ": empty file");
        try {
            // The path travels with the model as its metadata, which is how a detection can later
            // be reported under its file name.
            database.add(vt::createVisualTrackingModel(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                       std::make_shared<PathMetaData>(path)),
                         false);
        } catch (const vt::FailedToCreateModel& e) {
            // Only the factory's own exception is reworded to name the file; others pass through
            // unchanged.
            throw std::runtime_error("cannot read " + path + ": not a model file the engine reads (" +
                                     std::string(e.what()) + ")");
        }
    }
}

std::vector<uint8_t> resampleGrey(const std::vector<uint8_t>& grey, unsigned width, unsigned height,
                                  unsigned newWidth, unsigned newHeight) {
    // One axis at a time: per output sample, the input samples and their weights.
    struct Tap {
        unsigned index;
        float weight;
    };
    // Builds the weights for one axis; each output sample's weights add up to 1 apart from
    // rounding, which keeps flat areas at their level.
    const auto taps = [](unsigned from, unsigned to) {
        std::vector<std::vector<Tap>> result(to);
        const double step = double(from) / to; // input pixels per output pixel
        for (unsigned j = 0; j < to; ++j) {
            if (step >= 1.0) {
                // Shrinking: each output pixel averages the span of input it covers. From 960 to
                // 640 the step is 1.5, so output 0 takes pixel 0 at 1 / 1.5 = 0.667 and pixel 1 at
                // 0.333.
                const double begin = j * step, end = begin + step;
                for (unsigned k = unsigned(begin); k < from && k < end; ++k) {
                    const double cover = std::min(end, k + 1.0) - std::max(begin, double(k));
                    // Drops slivers that exist only through rounding of the span's ends.
                    if (cover > 1e-9)
                        result[j].push_back({k, float(cover / step)});
                }
            } else {
                // Enlarging: the half-pixel shifts align pixel centres. From 320 to 640, output 1
                // lies at 1.5 x 0.5 - 0.5 = 0.25, giving weights 0.75 and 0.25; output 0 would lie
                // at -0.25 and is clamped to the first pixel.
                const double x = std::clamp((j + 0.5) * step - 0.5, 0.0, double(from - 1));
                const unsigned k = std::min(unsigned(x), from - 1), k1 = std::min(k + 1, from - 1);
                const double t = x - k;
                result[j].push_back({k, float(1.0 - t)});
                // At the last input pixel there is no right neighbour; t is 0 there, so the single
                // weight is already 1.
                if (k1 != k)
                    result[j].push_back({k1, float(t)});
            }
        }
        return result;
    };
    const auto across = taps(width, newWidth), down = taps(height, newHeight);
    // The half-done picture has the new width and the old height, and stays in floats so that
    // rounding happens once, at the end.
    std::vector<float> rows(size_t(newWidth) * height);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < newWidth; ++x) {
            float sum = 0;
            for (const Tap& t : across[x])
                sum += t.weight * grey[size_t(y) * width + t.index];
            rows[size_t(y) * newWidth + x] = sum;
        }
    std::vector<uint8_t> out(size_t(newWidth) * newHeight);
    for (unsigned y = 0; y < newHeight; ++y)
        for (unsigned x = 0; x < newWidth; ++x) {
            float sum = 0;
            for (const Tap& t : down[y])
                sum += t.weight * rows[size_t(t.index) * newWidth + x];
            out[size_t(y) * newWidth + x] = uint8_t(std::clamp(std::lround(sum), 0L, 255L));
        }
    return out;
}

InputFrame loadFrame(const std::string& path, bool withColour, double focal) {
    const std::vector<uint8_t> bytes = readFileBytes(path);
    GreyPicture grey = decodeGreyPicture(path, bytes);
    InputFrame frame;
    frame.width = grey.width;
    frame.height = grey.height;
    // Only a 4:3 image maps onto the engine's frame without cropping or padding.
    if (uint64_t(grey.width) * kFrameHeight != uint64_t(grey.height) * kFrameWidth)
        throw std::runtime_error("cannot use " + path + ": the image is " + std::to_string(grey.width) + " x " +
                                 std::to_string(grey.height) + ", not 640 x 480 or another 4:3 size");
    // One factor serves both axes because the shape check above has passed.
    frame.scale = double(kFrameWidth) / grey.width;
    frame.grey = grey.width == kFrameWidth ? std::move(grey.pixels)
                                           : resampleGrey(grey.pixels, grey.width, grey.height, kFrameWidth,
                                                          kFrameHeight);
    // A given focal length is in input pixels and is scaled with the image: 900 at 1280 wide
    // becomes 450. The default always comes to 600 in the engine's frame.
    const double focalInput = focal > 0 ? focal : kDefaultFocalPerWidth * grey.width;
    frame.camera = kToolCamera;
    frame.camera.fx = frame.camera.fy = focalInput * frame.scale;
    // Decoded from the same bytes at the input's own size, not the engine's.
    if (withColour)
        frame.colour = decodeColourPicture(path, bytes);
    return frame;
}

namespace {

void drawLine(ColourPicture& picture, int radius, double x0, double y0, double x1, double y1) {
    const double length = std::max(std::fabs(x1 - x0), std::fabs(y1 - y0));
    // A pose far outside the frame is not drawn point by point.
    if (!(length < 1e6))
        return;
    // Steps follow the longer axis and are less than a pixel apart, so the line has no gaps; at
    // least one step keeps the division below valid when both ends coincide.
    const int steps = static_cast<int>(std::ceil(length)) + 1;
    for (int i = 0; i <= steps; ++i) {
        const double t = double(i) / steps;
        const long cx = std::lround(x0 + t * (x1 - x0)), cy = std::lround(y0 + t * (y1 - y0));
        for (long dy = -radius; dy <= radius; ++dy)
            for (long dx = -radius; dx <= radius; ++dx) {
                const long x = cx + dx, y = cy + dy;
                // Clips pixel by pixel, so a line partly outside the picture still shows its inner
                // part.
                if (x < 0 || y < 0 || x >= long(picture.width) || y >= long(picture.height))
                    continue;
                uint8_t* p = &picture.pixels[(size_t(y) * picture.width + size_t(x)) * 3];
                p[0] = 255;
                p[1] = 40;
                p[2] = 40;
            }
    }
}

} // namespace

void drawOutline(ColourPicture& picture, const double corners[4][2]) {
    // The brush is a square of 2 x radius + 1 pixels: 3 at 640 wide, 5 at 1280. The minimum keeps
    // small pictures' outlines visible.
    const int radius = std::max(1, int(std::lround(picture.width / 640.0)));
    for (int c = 0; c < 4; ++c)
        drawLine(picture, radius, corners[c][0], corners[c][1], corners[(c + 1) % 4][0], corners[(c + 1) % 4][1]);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

nlohmann::ordered_json poseJson(const orvanta::numerics::SE3<double>& pose) {
    nlohmann::ordered_json rotation = nlohmann::ordered_json::array();
    for (int r = 0; r < 3; ++r)
        rotation.push_back(
            {pose.m_rotation.m_matrix[r][0], pose.m_rotation.m_matrix[r][1], pose.m_rotation.m_matrix[r][2]});
    // The library turns a list of string-and-value pairs into an object, and the ordered type
    // keeps rotation before translation.
    return {{"rotation", rotation},
            {"translation", {pose.m_translation[0], pose.m_translation[1], pose.m_translation[2]}}};
}

int runOverInputs(const char* tool, const char* noun, const char* resultKey, const ToolArguments& arguments,
                  const std::function<InputHandler()>& setUp) {
    int status = kExitHandled;
    try {
        // Found before any work: a folder that cannot take the drawings.
        if (!arguments.drawDirectory.empty())
            prepareOutputFolder(arguments.drawDirectory);
        // A failure in set-up, such as an unreadable model, reaches the outer catch: no JSON line
        // is printed and the run ends.
        const InputHandler handle = setUp();
        Progress progress;
        const size_t count = arguments.inputs.size();
        for (size_t k = 0; k < count; ++k) {
            const std::string& path = arguments.inputs[k];
            progress.show(std::string(tool) + ": " + noun + " " + std::to_string(k + 1) + "/" + std::to_string(count));
            nlohmann::ordered_json line;
            // One input that cannot be read costs its own answer only: the
            // line says why and the run goes on.
            try {
                // A false return still prints the line as the handler filled it; the failed status
                // then sticks for the rest of the run.
                if (!handle(path, k, line))
                    status = kExitFailed;
            } catch (const std::exception& e) {
                // Starts afresh so that results filled in before the exception do not appear
                // beside the error.
                line = nlohmann::ordered_json();
                line["image"] = path;
                line[resultKey] = nlohmann::ordered_json::array();
                line["error"] = e.what();
                status = kExitFailed;
            }
            progress.clear();
            // Progress is cleared first to keep it out of the answer, and endl flushes, so a
            // reading program gets each line as soon as it is done.
            std::cout << line.dump() << std::endl;
        }
        progress.clear();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", tool, e.what());
        return kExitFailed;
    }
    return status;
}

} // namespace lumora::tools
