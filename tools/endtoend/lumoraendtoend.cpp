// lumora-endtoend: the kit as one system, headless.
//   lumora-endtoend PICTURE MODEL OUTDIR [--seconds S] [--no-frames] [--check]
//       the picture (its model trained by lumora-train) published on a content service in this process
//   lumora-endtoend --service PORT FOLDER OUTDIR [--nimbo ID] [--seconds S] [--no-frames] [--check]
//       a running lumora-contentd (FOLDER as written by its --out): a seeded nimbo whose overlay is an image
//       (nimbo-00000 unless named), synced at its place, and its trigger
// Writes OUTDIR/frames/frame-NNN.png (and after-bad-revision/ with the service in this process) and
// OUTDIR/report.json; prints the summary. With --check the exit status is 1 when anything falls short.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/endtoend/endtoendrun.h"
#include "tools/modelbuilder/toolfiles.h"

namespace {

// Names the tool in usage errors only. The help text and the run's error message spell the name
// out themselves, so a rename has to touch those too.
constexpr const char* kTool = "lumora-endtoend";

// The figures in this text are typed by hand. The 0.1 to 600 range has to match the parseNumber
// call in main, and the defaults of 2 seconds and nimbo-00000 the initialisers in EndToEndJob.
void printHelp() {
    std::printf(
        "usage: lumora-endtoend PICTURE MODEL OUTDIR [--seconds S] [--no-frames] [--check]\n"
        "       lumora-endtoend --service PORT FOLDER OUTDIR [--nimbo ID] [--seconds S] [--no-frames] [--check]\n"
        "\n"
        "The kit as one system, headless. In the first form PICTURE (PNG, JPEG, BMP, ICO or NetPBM) and its\n"
        "MODEL, trained with lumora-train --units-per-pixel 0.000625 (a print 0.2 units wide), are published on\n"
        "a content service in this process; the data manager registers a guest, syncs near the picture's place\n"
        "into the bridge Tracker (the model verified and stored), a rendered 30 fps camera sequence of the\n"
        "picture goes through the Tracker and is drawn with the nimbo's image overlay; then a newer revision\n"
        "with a bad signature must leave the old model in use. In the second form the service is a running\n"
        "lumora-contentd on 127.0.0.1:PORT, FOLDER what its --out wrote, and a seeded nimbo whose overlay is\n"
        "an image is synced at its place.\n"
        "The kit runs on the sequence's own clock (1/30 s a frame), and each frame waits until the data layer and\n"
        "the overlay loads are done, so the overlay is fetched, loaded and faded in over the same frames\n"
        "however fast a run goes.\n"
        "Writes OUTDIR/frames/frame-NNN.png and OUTDIR/report.json (OUTDIR is created when missing) and\n"
        "prints the summary, with a PROBLEM line for each figure that falls short.\n"
        "  --seconds S   length of each camera sequence (0.1 to 600). Default: 2.\n"
        "  --nimbo ID    the seeded nimbo to sync (its overlay an image). Default: nimbo-00000.\n"
        "  --no-frames   write no frames, only the report.\n"
        "  --check       exit 1 when a figure falls short.\n"
        "  --help        this text.\n"
        "\n"
        "Exit status: 0 when the run went through (and, with --check, every figure held), 1 when an input\n"
        "could not be read, an output not written, the service not reached or a figure fell short, 2 for a\n"
        "usage error.\n");
}

// The first-frame numbers and corner errors start at -1 in SequenceReport, so a -1 in this line is
// a figure the run never set, not a measurement.
void printSequence(const char* name, const lumora::tools::SequenceReport& s) {
    std::printf("%s: %d frames, tracked from frame %d, overlay drawn from frame %d in %d frames (%d tracked without), "
                "overlay corners median %.2f px, largest %.2f px\n",
                name, s.frames, s.firstTrackedFrame, s.firstOverlayFrame, s.overlayFrames, s.trackedWithoutOverlay,
                s.medianCornerError, s.largestCornerError);
}

} // namespace

// Turns the arguments into an EndToEndJob, runs it and reduces the report to text and an exit
// status. The two try blocks keep failures apart: a UsageError from parsing goes to
// reportUsageError, while an exception from the run is printed to stderr and gives 1.
int main(int argc, char** argv) {
    using namespace lumora::tools;
    // Handled before parsing, so a --help that still reaches the loop is turned down as a usage
    // error.
    if (askedForHelp(argc, argv)) {
        printHelp();
        return kExitHandled;
    }
    EndToEndJob job;
    bool check = false;
    try {
        std::vector<std::string> positional;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--check") {
                check = true;
            } else if (arg == "--no-frames") {
                job.writeFrames = false;
            } else if (arg == "--seconds") {
                // Nothing else in the loop steps over an option's value, so optionValue has to
                // move i onto it. Otherwise the 3 of "--seconds 3" would be taken as a positional
                // argument on the next pass.
                job.seconds = parseNumber(arg, optionValue(argc, argv, i), 0.1, 600);
            } else if (arg == "--nimbo") {
                job.nimboId = optionValue(argc, argv, i);
            } else if (arg == "--service") {
                // The lower bound of 1 keeps 0 free to mean that no service was named, which is
                // how the form is told apart below.
                job.servicePort = static_cast<int>(parseNumber(arg, optionValue(argc, argv, i), 1, 65535));
            } else if (arg == "--help" || arg == "-h") {
                throw UsageError("--help stands alone");
            } else if (!arg.empty() && arg[0] == '-') {
                // Has to follow the known options, since it catches whatever else begins with a
                // dash. A folder named -out must therefore be given as ./-out.
                throw UsageError("unknown option " + arg);
            } else {
                positional.push_back(arg);
            }
        }
        // Decided after the loop because --service may come after the positional arguments.
        // "seeded out --service 8080" leaves two, so serviceFolder is "seeded" and outputDirectory
        // "out"; without the option three are needed.
        const size_t wanted = job.servicePort > 0 ? 2 : 3;
        // The indexing and back() below rely on this exact count.
        if (positional.size() != wanted)
            throw UsageError(std::string("expected ") + (wanted == 3 ? "PICTURE MODEL OUTDIR" : "FOLDER OUTDIR after --service PORT") +
                             ", got " + std::to_string(positional.size()) + " argument" +
                             (positional.size() == 1 ? "" : "s"));
        if (wanted == 3) {
            job.picturePng = positional[0];
            job.modelFile = positional[1];
        } else {
            job.serviceFolder = positional[0];
        }
        job.outputDirectory = positional.back();
    } catch (const UsageError& e) {
        return reportUsageError(kTool, e.what());
    }
    try {
        RunOutputFolder output(job.outputDirectory);
        const auto report = lumora::tools::runEndToEnd(job);
        // Reached only when runEndToEnd returns. If it throws, output is destroyed without this
        // call; problems listed in the report do not prevent it.
        output.keep();
        std::printf("synced trigger %s (nimbo %s, overlay %s) in %.2f s; model stored: %s\n",
                    report.triggerId.c_str(), report.nimboId.c_str(), report.overlayId.c_str(), report.syncSeconds,
                    report.modelStored ? "yes" : "no");
        printSequence("first sequence", report.first);
        // Without a bad revision these fields hold only their defaults, which would read as a
        // refusal that failed.
        if (report.badRevisionTried) {
            std::printf("newer revision with a bad signature: refused %s, old model kept %s\n",
                        report.badRevisionRefused ? "yes" : "no", report.oldRevisionKept ? "yes" : "no");
            printSequence("after the bad revision", report.afterBadRevision);
        }
        for (const auto& problem : report.problems)
            std::printf("PROBLEM: %s\n", problem.c_str());
        // Problems are printed either way but affect the status only with --check: two problems
        // give 0 without it and 1 with it.
        return check && !report.problems.empty() ? 1 : 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "lumora-endtoend: %s\n", error.what());
        return 1;
    }
}
