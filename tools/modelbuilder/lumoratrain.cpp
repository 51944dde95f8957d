// lumora-train [--kind hip|osid|hog] [--units-per-pixel U] [--negatives DIR] PICTURE -o MODEL
// lumora-train [--kind hip|osid|hog] [--units-per-pixel U] [--negatives DIR] PICTURE... -o DIR
// Trains a model of each picture (PNG, BMP or PNM): HIP ("PH", the default),
// OSID ("OS") or HOG ("HO"); a model's bounding box is its whole picture, in
// picture pixels or, with --units-per-pixel, in model units of that size per
// pixel (pose tracking is tuned for pictures a fraction of a unit across). A
// picture above the trainer's pixel limit is trained at a halved size (per
// side, as often as needed), keeping its size in model units. With one
// picture and -o naming anything but an existing folder, the model is written
// to that file; otherwise each picture's model is written into the folder DIR
// as NAME.model, NAME being the picture's file name without its extension.
// Pictures are trained in parallel on all cores, with a progress line on
// standard error. The photographs in the --negatives folder (PNG, BMP or PNM
// files that do not show any of the pictures) are what a HIP model's detection
// thresholds are fitted against; without it, the trainer's own clutter
// pictures.

#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/common/fileutils.h"

namespace {

namespace fs = std::filesystem;

int usage() {
    std::fprintf(
        stderr,
        "usage: lumora-train [--kind hip|osid|hog] [--units-per-pixel U] [--negatives DIR] PICTURE -o MODEL\n"
        "       lumora-train [--kind hip|osid|hog] [--units-per-pixel U] [--negatives DIR] PICTURE... -o DIR\n");
    return 1;
}

// Trains one picture into one model file; the line to print, or throws.
std::string trainOne(const std::string& picturePath, const std::string& modelPath, lumora::tools::ModelKind kind,
                     double unitsPerPixel, unsigned threads, const std::vector<lumora::tools::GreyPicture>& negatives) {
    const lumora::tools::GreyPicture loaded = lumora::tools::loadGreyPicture(picturePath);
    if (loaded.width < 64 || loaded.height < 64)
        throw std::runtime_error(picturePath + ": the picture must be at least 64 x 64 pixels");
    const lumora::tools::GreyPicture picture = lumora::tools::fitPictureForTraining(loaded);
    std::string scaled;
    if (picture.width != loaded.width)
        scaled = " (scaled from " + std::to_string(loaded.width) + " x " + std::to_string(loaded.height) + ")";
    lumora::tools::TrainingOptions options = kind == lumora::tools::ModelKind::HIP
                                                 ? lumora::tools::TrainingOptions{}
                                                 : lumora::tools::histogramTrainingOptions();
    options.modelUnitsPerPixel = unitsPerPixel * double(loaded.width) / double(picture.width);
    options.threads = threads;
    options.negatives = &negatives;
    lumora::tools::TrainingSummary summary;
    const std::vector<uint8_t> model = lumora::tools::trainModel(picture, kind, options, &summary);
    // Written beside the destination and moved into place: a failed write (a
    // full disk) leaves no partial model and keeps an old one.
    if (!orvanta::vision::writeFileReplacing(modelPath, model.data(), model.size()))
        throw std::runtime_error("cannot write " + modelPath);
    char line[512];
    std::string thresholds;
    if (summary.maxThreshold > 0)
        thresholds = ", inlier thresholds " + std::to_string(summary.minThreshold) + " to " +
                     std::to_string(summary.maxThreshold) + " (negatives gave " +
                     std::to_string(summary.negativeInliers) + ")";
    if (summary.pixelTests > 0)
        thresholds += ", " + std::to_string(summary.pixelTests) + " pixel tests (" +
                      std::to_string(static_cast<int>(std::lround(100 * summary.pixelTestAgreement))) + " % to agree)";
    std::snprintf(line, sizeof line, "%s: %u x %u picture%s, %u bins, %u features%s, %zu bytes", modelPath.c_str(),
                  picture.width, picture.height, scaled.c_str(), summary.bins, summary.features, thresholds.c_str(),
                  model.size());
    return line;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> pictures;
    std::string output, negativeFolder;
    lumora::tools::ModelKind kind = lumora::tools::ModelKind::HIP;
    double unitsPerPixel = 1.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kind") == 0 && pictures.empty()) {
            if (i + 1 >= argc)
                return usage();
            const std::string name = argv[++i];
            if (name == "hip")
                kind = lumora::tools::ModelKind::HIP;
            else if (name == "osid")
                kind = lumora::tools::ModelKind::OSID;
            else if (name == "hog")
                kind = lumora::tools::ModelKind::HOG;
            else
                return usage();
        } else if (std::strcmp(argv[i], "--units-per-pixel") == 0 && pictures.empty()) {
            if (i + 1 >= argc)
                return usage();
            char* end = nullptr;
            unitsPerPixel = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(unitsPerPixel > 0.0) || unitsPerPixel > 1e6)
                return usage();
        } else if (std::strcmp(argv[i], "-o") == 0) {
            if (i + 1 >= argc || !output.empty())
                return usage();
            output = argv[++i];
        } else if (std::strcmp(argv[i], "--negatives") == 0) {
            if (i + 1 >= argc || !negativeFolder.empty())
                return usage();
            negativeFolder = argv[++i];
        } else {
            pictures.emplace_back(argv[i]);
        }
    }
    if (pictures.empty() || output.empty())
        return usage();

    // Where each model goes.
    std::vector<std::string> modelPaths;
    std::error_code error;
    if (pictures.size() == 1 && !fs::is_directory(output, error)) {
        modelPaths.push_back(output);
    } else {
        if (!fs::is_directory(output, error)) {
            std::fprintf(stderr, "lumora-train: %s is not a folder\n", output.c_str());
            return 2;
        }
        std::set<std::string> names;
        for (const std::string& picture : pictures) {
            const std::string name = fs::path(picture).stem().string();
            if (!names.insert(name).second) {
                std::fprintf(stderr, "lumora-train: two pictures are named %s\n", name.c_str());
                return 2;
            }
            modelPaths.push_back((fs::path(output) / (name + ".model")).string());
        }
    }

    std::vector<lumora::tools::GreyPicture> negatives;
    if (!negativeFolder.empty()) {
        try {
            std::vector<fs::path> files;
            for (const fs::directory_entry& entry : fs::directory_iterator(negativeFolder))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const fs::path& file : files)
                negatives.push_back(lumora::tools::loadGreyPicture(file.string()));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lumora-train: %s\n", e.what());
            return 2;
        }
        if (negatives.empty()) {
            std::fprintf(stderr, "lumora-train: no photographs in %s\n", negativeFolder.c_str());
            return 2;
        }
    }

    const size_t count = pictures.size();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(count, cores));
    // One picture trains its bins on all cores; several train a picture per core.
    const unsigned threadsPerPicture = count == 1 ? cores : 1;
    const bool showProgress = count > 1;
    const bool terminal = isatty(STDERR_FILENO) != 0;
    std::atomic<size_t> next{0};
    std::mutex outputLock;
    size_t done = 0, failed = 0;
    auto work = [&] {
        for (size_t k = next++; k < count; k = next++) {
            std::string line, problem;
            try {
                line = trainOne(pictures[k], modelPaths[k], kind, unitsPerPixel, threadsPerPicture, negatives);
            } catch (const std::exception& e) {
                problem = e.what();
            }
            const std::lock_guard<std::mutex> lock(outputLock);
            ++done;
            if (problem.empty()) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            } else {
                ++failed;
                std::fprintf(stderr, "%slumora-train: %s\n", terminal && showProgress ? "\r\033[K" : "",
                             problem.c_str());
            }
            // On a terminal the line is redrawn; elsewhere it is printed at every
            // tenth.
            if (showProgress && terminal)
                std::fprintf(stderr, "\rlumora-train: %zu/%zu pictures trained%s", done, count,
                             done == count ? "\n" : "");
            else if (showProgress && (done == count || done % std::max<size_t>(1, count / 10) == 0))
                std::fprintf(stderr, "lumora-train: %zu/%zu pictures trained\n", done, count);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < workers; ++t)
        threads.emplace_back(work);
    work();
    for (std::thread& t : threads)
        t.join();
    return failed == 0 ? 0 : 2;
}
