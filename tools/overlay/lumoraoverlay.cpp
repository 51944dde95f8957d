// lumora-overlay DETECTIONS.jsonl TYPE DATAFOLDER OVERLAYID OUTDIR [SECONDS] [--asset NAME TYPE FOLDER ID]...:
// takes the first detection with a rigid pose from lumora-detect's output, has the augmentation factory make the
// overlay of runtime type TYPE from DATAFOLDER (its media named by OVERLAYID), and draws it over that frame where the
// picture was detected into OUTDIR/overlay-NNNN.png at 15 frames a second. A scripted overlay (type 13) plays the
// named assets given with --asset, each an overlay of its own type from its own data folder.
#include "tools/detect/frametools.h"
#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/toolfiles.h"
#include "tools/overlay/overlayframes.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

constexpr const char* kTool = "lumora-overlay";

// The overlay types the factory makes, by their runtime number.
constexpr struct {
    int type;
    const char* name;
} kTypes[] = {{1, "image"},     {2, "video"},       {6, "transparent video"}, {7, "application"}, {8, "3-D model"},
              {10, "web page"}, {11, "click area"}, {12, "sound"},            {13, "script"}};

// Joins the rows of kTypes into "1 image, 2 video, ..." for both the help text and the error of
// parseType, so a row added to the table shows up in both.
std::string typeList() {
    std::string text;
    for (const auto& t : kTypes)
        text += (text.empty() ? "" : ", ") + std::to_string(t.type) + " " + t.name;
    return text;
}

void printHelp() {
    std::printf(
        "usage: lumora-overlay DETECTIONS.jsonl TYPE DATAFOLDER OVERLAYID OUTDIR [SECONDS]\n"
        "                      [--asset NAME TYPE FOLDER OVERLAYID]...\n"
        "\n"
        "Takes the first detection with a pose from DETECTIONS.jsonl (lumora-detect's output), has the\n"
        "augmentation factory make the overlay of type TYPE from DATAFOLDER (its media stored under the name\n"
        "OVERLAYID) and draws it over that frame where the picture was detected, into OUTDIR/overlay-NNNN.png\n"
        "at 15 frames a second, in the frame's size. OUTDIR is created when missing (and removed again when\n"
        "the run fails before writing into it).\n"
        "  TYPE      the overlay's type: %s.\n"
        "  SECONDS   how long to draw (0.1 to 3600). Default: 2.\n"
        "  --asset NAME TYPE FOLDER OVERLAYID\n"
        "            a named asset a scripted overlay (type 13) may start: an overlay of its own type from\n"
        "            its own data folder. May be given more than once.\n"
        "  --help    this text.\n"
        "\n"
        "Exit status: 0 when every frame was drawn, 1 when an input could not be read or an output not\n"
        "written, 2 for a usage error.\n",
        typeList().c_str());
}

// Parses over a very wide range on purpose: a number such as 99 gets as far as the table and is
// refused with the list of types instead of a bare range. The comparison is between double and
// int, so 2.5 matches no row. The parameter what names the argument in the message.
int parseType(const std::string& what, const std::string& text) {
    const double value = lumora::tools::parseNumber(what, text, -1e9, 1e9);
    for (const auto& t : kTypes)
        if (value == t.type)
            return t.type;
    throw lumora::tools::UsageError(what + ": " + text + " is not an overlay type (the types are " + typeList() + ")");
}

// The overlay's media file in its data folder: there, a file, and not empty.
void checkDataFile(const std::string& folder, const std::string& id) {
    // The error_code overloads answer false instead of throwing, so a missing folder and a plain
    // file both reach the message below, which tells them apart.
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        throw std::runtime_error("cannot read " + folder + ": " +
                                 (std::filesystem::exists(folder, error) ? "not a folder" : "no such folder"));
    // The bytes are dropped; the read only proves that the media can be opened before the output
    // folder is made.
    lumora::tools::readFileBytes((std::filesystem::path(folder) / id).string()); // throws naming the file and why
}

} // namespace

int main(int argc, char** argv) {
    using namespace lumora::tools;
    // Comes before the argument count is checked, since a lone --help would otherwise be a usage
    // error.
    if (askedForHelp(argc, argv)) {
        printHelp();
        return kExitHandled;
    }
    OverlayFramesJob job;
    std::string detections;
    // Command line mistakes are caught here on their own, because they end in the usage status;
    // whatever fails in the second try block returns kExitFailed.
    try {
        // argc counts the program's name too, so five arguments make argc 6 and the message
        // reports argc - 1.
        if (argc < 6)
            throw UsageError("expected at least 5 arguments, got " + std::to_string(argc - 1));
        detections = argv[1];
        job.overlayType = parseType("TYPE", argv[2]);
        job.dataFolder = argv[3];
        job.overlayId = argv[4];
        job.outputDirectory = argv[5];
        refuseOptionAsName("OUTDIR", job.outputDirectory);
        int a = 6;
        // SECONDS is recognised only by its place: whatever stands sixth is parsed as a number
        // unless it is --asset. When it is left out, job.seconds keeps the default of
        // OverlayFramesJob.
        if (a < argc && std::string(argv[a]) != "--asset")
            job.seconds = parseNumber("SECONDS", argv[a++], 0.1, 3600);
        // One asset takes five arguments, the option and its four values, so a step of 5 lands on
        // the next --asset or on the end.
        for (; a < argc; a += 5) {
            if (std::string(argv[a]) != "--asset")
                throw UsageError("unexpected argument '" + std::string(argv[a]) + "'");
            // The last value stands at a + 4. With --asset at 7 the overlay's id is argument 11,
            // so argc has to be at least 12.
            if (a + 4 >= argc)
                throw UsageError("--asset needs NAME TYPE FOLDER OVERLAYID");
            // The braces follow the field order of AssetSource. Three of the fields are strings,
            // so a change of order there would still compile and mix them up.
            job.assets.push_back({argv[a + 1], parseType("--asset TYPE", argv[a + 2]), argv[a + 3], argv[a + 4]});
        }
    } catch (const UsageError& e) {
        return reportUsageError(kTool, e.what());
    }
    try {
        const auto& camera = kToolCamera;
        // These numbers serve twice, to cast the corner pixels onto the picture's plane and to
        // project the overlay back, so they have to be in the frame's pixels.
        job.camera = {camera.fx, camera.fy, camera.cx, camera.cy};
        const std::vector<uint8_t> bytes = readFileBytes(detections);
        std::istringstream lines(std::string(bytes.begin(), bytes.end()));
        bool found = false;
        for (std::string text; !found && std::getline(lines, text);) {
            // With exceptions turned off, text that is not JSON gives a discarded value. That is
            // no object, so blank or broken lines are skipped by the next test.
            const auto line = nlohmann::json::parse(text, nullptr, false);
            if (!line.is_object() || !line.contains("detections") || !line["detections"].is_array() ||
                !line.contains("image") || !line["image"].is_string())
                continue;
            for (const auto& detection : line["detections"]) {
                if (!detection.is_object() || !detection.contains("pose"))
                    continue;
                // The path is used as the JSON line gives it and is not resolved against the
                // folder of DETECTIONS.jsonl.
                job.framePng = line["image"].get<std::string>();
                // From here on at() and get() throw for a missing or mistyped value, so a
                // detection that has a pose but incomplete numbers ends the run instead of being
                // passed over.
                for (int c = 0; c < 4; ++c)
                    job.corners[c] = {detection.at("corners").at(c).at(0).get<double>(),
                                      detection.at("corners").at(c).at(1).get<double>()};
                for (int r = 0; r < 3; ++r) {
                    for (int c = 0; c < 3; ++c)
                        job.pose.m_rotation.m_matrix(r, c) = detection.at("pose").at("rotation").at(r).at(c).get<double>();
                    job.pose.m_translation[r] = detection.at("pose").at("translation").at(r).get<double>();
                }
                // The break leaves only the loop over this line's detections; found stops the
                // outer loop before it reads another line.
                found = true;
                break;
            }
        }
        if (!found)
            throw std::runtime_error("cannot read " + detections +
                                     ": no detection with a pose (lumora-detect's JSON lines of a frame that shows "
                                     "the picture)");
        loadColourPicture(job.framePng); // the frame the detection names, read before any work
        checkDataFile(job.dataFolder, job.overlayId);
        for (const auto& asset : job.assets)
            checkDataFile(asset.dataFolder, asset.overlayId);
        // Made after the checks above, so an unreadable frame or asset leaves no new folder
        // behind. keep() is reached only when drawOverlayFrames returns; an exception skips it.
        RunOutputFolder output(job.outputDirectory);
        const int written = drawOverlayFrames(job);
        output.keep();
        std::printf("%d overlay frames of %s written to %s\n", written, job.framePng.c_str(),
                    job.outputDirectory.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return kExitFailed;
    }
    return kExitHandled;
}
