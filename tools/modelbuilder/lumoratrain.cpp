// lumora-train [--kind hip|osid|hog] [--units-per-pixel U] [--negatives DIR] PICTURE -o MODEL
// lumora-train [--kind hip|osid|hog] [--units-per-pixel U] [--negatives DIR] PICTURE... -o DIR
// Trains a model of each picture: HIP ("PH", the default), OSID ("OS") or HOG
// ("HO"); a model's bounding box is its whole picture, in picture pixels or,
// with --units-per-pixel, in model units of that size per pixel (pose tracking
// is tuned for pictures a fraction of a unit across). A picture above the
// trainer's pixel limit is trained at a halved size (per side, as often as
// needed), keeping its size in model units. With one picture and -o naming
// anything but a folder (or a name ending in '/'), the model is written to
// that file; otherwise each picture's model is written into the folder DIR,
// created when missing, as NAME.model. Every output is checked before any
// training starts. A model that could never be detected (too few features) is
// refused. Exit 0 when every picture was trained, 1 when one failed, 2 for a
// usage error.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/modelbuilder/picturefile.h"
#include "tools/modelbuilder/toolfiles.h"
#include "tools/modelbuilder/trainer.h"

namespace {

namespace fs = std::filesystem;
using namespace lumora::tools;

// Put in front of messages on standard error, in the status line and in usage errors.
constexpr const char* kTool = "lumora-train";
// Applies to each side of a picture twice: as loaded, and again after the training limit has
// scaled it. Negatives are not held to it.
constexpr unsigned kMinPictureSide = 64;

void printHelp() {
    // The format takes four values in this order: the list of image formats, the smallest side
    // twice, and the pixel limit, 1048576. The limit is spelled out here, so it has to be kept
    // equal to the one fitPictureForTraining applies.
    std::printf(
        "usage: lumora-train [OPTIONS] PICTURE -o MODEL\n"
        "       lumora-train [OPTIONS] PICTURE... -o DIR\n"
        "\n"
        "Trains a model file of each picture for lumora-detect and lumora-track. Pictures are read as\n"
        "%s, any size from %u x %u pixels; a picture above %u pixels is trained at a\n"
        "halved size (per side, as often as needed), keeping its size in model units.\n"
        "With one picture and -o naming a file, the model is written there. With several pictures, or\n"
        "-o naming a folder (or a name ending in '/'), each model goes into that folder as NAME.model\n"
        "(NAME: the picture's file name without extension); the folder is created when missing.\n"
        "Outputs are checked before training starts; an existing output is replaced only when it is a\n"
        "regular file, and only once the new model is written whole.\n"
        "\n"
        "Options:\n"
        "  -o MODEL|DIR            where the models go (required).\n"
        "  --kind hip|osid|hog     the kind of model. Default: hip.\n"
        "  --units-per-pixel U     the size of one picture pixel in model units (poses are in model\n"
        "                          units), above 0 and at most 1000000. Default: 1 (picture pixels).\n"
        "                          Tracking is tuned for pictures a fraction of a unit across.\n"
        "  --negatives DIR         photographs that do not show any of the pictures (same formats, any\n"
        "                          size), which a HIP model's detection thresholds are fitted against.\n"
        "                          Default: the trainer's own clutter pictures.\n"
        "  --help                  this text.\n"
        "\n"
        "A picture that gives too few features to ever be detected (a flat or featureless picture) is\n"
        "refused with the reason. Training a picture takes several seconds; several pictures are trained\n"
        "in parallel on all cores. Progress (steps per picture, pictures done) is shown on standard error\n"
        "when it is a terminal. One line per trained model is printed on standard output.\n"
        "\n"
        "Exit status: 0 when every picture was trained, 1 when a picture, a negative or an output failed\n"
        "(each reported on standard error), 2 for a usage error.\n",
        kImageFormats, kMinPictureSide, kMinPictureSide, unsigned(1u << 20));
}

// Trains one picture into one model file; the line to print, or throws.
std::string trainOne(const std::string& picturePath, const std::string& modelPath, ModelKind kind,
                     double unitsPerPixel, unsigned threads, const std::vector<GreyPicture>& negatives,
                     const std::function<void(const std::string&)>& progress) {
    const GreyPicture loaded = loadGreyPicture(picturePath);
    // Builds the error without throwing it, so that each refusal below stays visible as a throw
    // and names the picture it concerns.
    const auto refuse = [&](const std::string& reason) {
        return std::runtime_error("cannot train " + picturePath + ": " + reason);
    };
    // Checked on the loaded size first, so that a picture too small from the start is not reported
    // as one the training limit made too small.
    if (loaded.width < kMinPictureSide || loaded.height < kMinPictureSide)
        throw refuse("the picture is " + std::to_string(loaded.width) + " x " + std::to_string(loaded.height) +
                     ", smaller than " + std::to_string(kMinPictureSide) + " x " + std::to_string(kMinPictureSide));
    const GreyPicture picture = fitPictureForTraining(loaded);
    std::string scaled;
    // Comparing widths is enough to notice scaling, because both sides are halved together. A
    // 20000 x 100 picture (2000000 pixels) becomes 10000 x 50, and its height then fails the
    // second size check.
    if (picture.width != loaded.width) {
        scaled = " (scaled from " + std::to_string(loaded.width) + " x " + std::to_string(loaded.height) + ")";
        // The training size limit halves both sides: a very long picture ends too narrow.
        if (picture.width < kMinPictureSide || picture.height < kMinPictureSide)
            throw refuse("the picture is " + std::to_string(loaded.width) + " x " + std::to_string(loaded.height) +
                         ", which the training limit scales to " + std::to_string(picture.width) + " x " +
                         std::to_string(picture.height) + ", smaller than " + std::to_string(kMinPictureSide) +
                         " x " + std::to_string(kMinPictureSide));
    }
    // OSID and HOG share the histogram options. This has to come before the assignments below,
    // which overwrite single fields of whichever set was chosen.
    TrainingOptions options = kind == ModelKind::HIP ? TrainingOptions{} : histogramTrainingOptions();
    // A pixel of a scaled picture covers more of the original, so its size in model units grows by
    // the same factor. A 2000 x 1000 picture trained at 1000 x 500 with 0.001 units per pixel gets
    // 0.002 and stays 2 units wide. Unscaled, the ratio is 1.
    options.modelUnitsPerPixel = unitsPerPixel * double(loaded.width) / double(picture.width);
    options.threads = threads;
    // Only a pointer is handed over: the vector belongs to main and has to stay alive and
    // unchanged while a worker trains. Without --negatives it points to an empty vector, not to
    // null.
    options.negatives = &negatives;
    options.progress = progress;
    TrainingSummary summary;
    const std::vector<uint8_t> model = trainModel(picture, kind, options, &summary);
    // A detection needs at least as many matching features as the least
    // threshold of the model: with fewer, the model can never be detected.
    const unsigned needed =
        summary.minThreshold > 0 ? summary.minThreshold : unsigned(std::max(1, options.detectionThreshold));
    // The feature count is known only after training, but the check still comes before the file is
    // written, so a refused picture leaves an existing model as it was. When the summary gives no
    // threshold, the one in the options is used, raised to at least 1, so a picture with no
    // features is refused in any case.
    if (summary.features < needed)
        throw refuse("the picture gave " + std::to_string(summary.features) + " features, fewer than the " +
                     std::to_string(needed) +
                     " a detection needs, so it could never be detected (a flat or featureless picture?)");
    writeOutputFile(modelPath, model);
    char line[512];
    std::string thresholds;
    // The two parts are added independently, so the printed line can carry thresholds, pixel
    // tests, both or neither.
    if (summary.maxThreshold > 0)
        thresholds = ", inlier thresholds " + std::to_string(summary.minThreshold) + " to " +
                     std::to_string(summary.maxThreshold) + " (negatives gave " +
                     std::to_string(summary.negativeInliers) + ")";
    if (summary.pixelTests > 0)
        thresholds += ", " + std::to_string(summary.pixelTests) + " pixel tests (" +
                      std::to_string(static_cast<int>(std::lround(100 * summary.pixelTestAgreement))) + " % to agree)";
    // The size printed is the one trained; the original size follows it only when the two differ.
    std::snprintf(line, sizeof line, "%s: %u x %u picture%s, %u bins, %u features%s, %zu bytes", modelPath.c_str(),
                  picture.width, picture.height, scaled.c_str(), summary.bins, summary.features, thresholds.c_str(),
                  model.size());
    return line;
}

// What the command line asked for. Unless help is set, parseArguments returns it with at least one
// picture and a non-empty output, which main relies on when it calls output.back().
struct Arguments {
    bool help = false;
    std::vector<std::string> pictures;
    std::string output, negativeFolder;
    ModelKind kind = ModelKind::HIP;
    double unitsPerPixel = 1.0;
};

// Goes through the arguments once, left to right, and throws UsageError at the first bad one. The
// checks for a missing picture or output wait until the end, so options and pictures can come in
// any order. A repeated --kind or --units-per-pixel takes the last value, while a second -o is
// refused.
Arguments parseArguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Returns at once, so help needs neither a picture nor an output and what follows it is
        // not looked at. A mistake before it still throws.
        if (arg == "--help" || arg == "-h") {
            arguments.help = true;
            return arguments;
        }
        if (arg == "--kind") {
            const std::string name = optionValue(argc, argv, i);
            if (name == "hip")
                arguments.kind = ModelKind::HIP;
            else if (name == "osid")
                arguments.kind = ModelKind::OSID;
            else if (name == "hog")
                arguments.kind = ModelKind::HOG;
            else
                throw UsageError("--kind: '" + name + "' is not a kind of model (hip, osid or hog)");
        } else if (arg == "--units-per-pixel") {
            const std::string text = optionValue(argc, argv, i);
            arguments.unitsPerPixel = parseNumber("--units-per-pixel", text, 0.0, 1e6);
            // Zero is the lower bound handed to parseNumber, so zero itself is refused here.
            // Written as a negated comparison, the test would also refuse a NaN.
            if (!(arguments.unitsPerPixel > 0.0))
                throw UsageError("--units-per-pixel: " + text + " is out of range (it must be above 0)");
        } else if (arg == "-o") {
            // An empty output stands for "not given yet", here and in the check after the loop,
            // which is why an empty name is refused as soon as it is read.
            if (!arguments.output.empty())
                throw UsageError("-o given twice");
            arguments.output = optionValue(argc, argv, i);
            if (arguments.output.empty())
                throw UsageError("-o: the output name is empty");
        } else if (arg == "--negatives") {
            if (!arguments.negativeFolder.empty())
                throw UsageError("--negatives given twice");
            arguments.negativeFolder = optionValue(argc, argv, i);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not get here, since an option needs a second character; it is taken
            // as a picture name.
            throw UsageError("unknown option " + arg);
        } else {
            arguments.pictures.push_back(arg);
        }
    }
    if (arguments.pictures.empty())
        throw UsageError("no picture given");
    if (arguments.output.empty())
        throw UsageError("no output given (-o MODEL or -o DIR)");
    return arguments;
}

} // namespace

// Works in stages, and a failure in one ends the program before the next begins: parse, work out
// and check the output paths, load the negatives, train. Cheap mistakes thus show before training
// time is spent. Once training has begun, a failing picture no longer stops the others and only
// changes the exit status.
int main(int argc, char** argv) {
    Arguments arguments;
    try {
        arguments = parseArguments(argc, argv);
    } catch (const UsageError& e) {
        return reportUsageError(kTool, e.what());
    }
    if (arguments.help) {
        printHelp();
        return kExitHandled;
    }
    const std::vector<std::string>& pictures = arguments.pictures;
    const std::string& output = arguments.output;

    // Where each model goes, every output checked before any training.
    std::vector<std::string> modelPaths;
    // modelPaths is filled in the order of pictures, one path for each, because the workers use
    // the same index k for both.
    try {
        std::error_code error;
        // With one picture, "-o models/" is the folder form even when models does not exist yet.
        // The error_code overload makes is_directory answer false for a path it cannot examine,
        // instead of throwing.
        const bool folderForm = pictures.size() > 1 || fs::is_directory(output, error) || output.back() == '/';
        if (!folderForm) {
            // A bare name such as cat.model has an empty parent path, which means the current
            // folder, so nothing needs preparing.
            const std::string folder = fs::path(output).parent_path().string();
            if (!folder.empty())
                prepareOutputFolder(folder);
            modelPaths.push_back(checkOutputFile(output));
        } else {
            prepareOutputFolder(output);
            std::set<std::string> names;
            for (const std::string& picture : pictures) {
                const std::string name = stemName(picture);
                // Pictures from different folders can share a stem: a/cat.png and b/cat.jpg would
                // both become cat.model, and the second would replace the first. insert reports
                // false for a name already in the set.
                if (!names.insert(name).second)
                    return reportUsageError(kTool, "two pictures are named " + name +
                                                       ": their models would both be " + name + ".model");
                modelPaths.push_back(checkOutputFile((fs::path(output) / (name + ".model")).string()));
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", kTool, e.what());
        return kExitFailed;
    }

    std::vector<GreyPicture> negatives;
    if (!arguments.negativeFolder.empty()) {
        try {
            std::error_code error;
            if (!fs::is_directory(arguments.negativeFolder, error))
                throw std::runtime_error("cannot read the negatives " + arguments.negativeFolder + ": " +
                                         (fs::exists(arguments.negativeFolder, error) ? "not a folder"
                                                                                      : "no such folder"));
            std::vector<fs::path> files;
            // Takes the regular files directly in the folder and does not search subfolders. Each
            // file taken must decode, so a single one that is not a readable picture ends the run.
            for (const fs::directory_entry& entry : fs::directory_iterator(arguments.negativeFolder))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            // Directory iteration has no set order; sorting gives the trainer the negatives in the
            // same order on each run over the same folder.
            std::sort(files.begin(), files.end());
            for (const fs::path& file : files)
                negatives.push_back(loadGreyPicture(file.string()));
            if (negatives.empty())
                throw std::runtime_error("no photographs in " + arguments.negativeFolder);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", kTool, e.what());
            return kExitFailed;
        }
    }

    const size_t count = pictures.size();
    // hardware_concurrency may return 0 when the number is not known, so at least one core is
    // assumed.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // No more workers than pictures or cores: on 8 cores, 3 pictures give 3 workers and 20
    // pictures give 8.
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(count, cores));
    // One picture trains its bins on all cores; several train a picture per core.
    const unsigned threadsPerPicture = count == 1 ? cores : 1;
    Progress progress;
    // The workers draw picture indices from this one counter, so no picture is trained twice, and
    // a worker that finishes early takes the next one.
    std::atomic<size_t> next{0};
    // While the workers run, this guards done, failed, steps, the status line and the printing of
    // results.
    std::mutex outputLock;
    size_t done = 0, failed = 0;
    std::vector<std::string> steps(count);
    // The status line: pictures done, and the step of each picture in training.
    const auto showStatus = [&] {
        // The caller must hold outputLock, because done and steps are read here while other
        // workers may change them.
        std::string text = std::string(kTool) + ": " + std::to_string(done) + "/" + std::to_string(count) +
                           " pictures trained";
        // The length is tested before each addition, so the text stops growing once it has reached
        // 200 characters, though the last entry may carry it past that.
        for (size_t k = 0; k < count && text.size() < 200; ++k)
            if (!steps[k].empty())
                text += ", " + stemName(pictures[k]) + " " + steps[k];
        progress.show(text);
    };
    auto work = [&] {
        // Each worker ends on the first index at or above count, so the counter finishes beyond
        // count by the number of workers.
        for (size_t k = next++; k < count; k = next++) {
            std::string line, problem;
            // Takes outputLock itself, so it must not be called from the locked part below:
            // std::mutex cannot be locked twice by one thread. trainOne runs with the lock free.
            const auto step = [&, k](const std::string& name) {
                const std::lock_guard<std::mutex> lock(outputLock);
                steps[k] = name;
                showStatus();
            };
            // The failure is kept as text instead of being passed on, because an exception leaving
            // a thread's function would end the whole program and the other pictures with it.
            try {
                line = trainOne(pictures[k], modelPaths[k], arguments.kind, arguments.unitsPerPixel,
                                threadsPerPicture, negatives,
                                progress.enabled() ? std::function<void(const std::string&)>(step) : nullptr);
            } catch (const std::exception& e) {
                problem = e.what();
            }
            // Held to the end of the iteration, so that the counters, the result line and the
            // redrawn status change together and lines of two workers do not mix.
            const std::lock_guard<std::mutex> lock(outputLock);
            // Failed pictures count as done too, so done reaches count however the training went.
            ++done;
            steps[k].clear();
            // The status line has to go before a result is printed in its place; it is drawn again
            // below unless this was the last picture.
            progress.clear();
            if (problem.empty()) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            } else {
                ++failed;
                std::fprintf(stderr, "%s: %s\n", kTool, problem.c_str());
            }
            if (done < count)
                showStatus();
        }
    };
    std::vector<std::thread> threads;
    // Starts at 1 because the main thread is a worker as well; with one picture no extra thread is
    // started.
    for (unsigned t = 1; t < workers; ++t)
        threads.emplace_back(work);
    work();
    // The workers use main's local variables by reference, so they must all have ended before main
    // returns, and before failed is read below without the lock.
    for (std::thread& t : threads)
        t.join();
    progress.clear();
    if (count > 1)
        std::fprintf(stderr, "%s: %zu of %zu pictures trained\n", kTool, count - failed, count);
    return failed == 0 ? kExitHandled : kExitFailed;
}
