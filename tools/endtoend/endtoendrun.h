#pragma once

// The kit as one system, headless: a trained picture published on the content service, synced by the data manager
// near a place into the bridge Tracker (its world model verified and stored), then a rendered 30 fps camera view of
// the picture fed to the Tracker as NV12 frames on a capture thread, drawn on the GL thread with the nimbo's image
// overlay into PNG frames. With the service in this process, a newer revision of the trigger with a bad signature is
// published and synced too, and the old model must stay recognisable.

#include <string>
#include <vector>

namespace lumora::tools {

struct EndToEndJob {
    // The service in this process, with this picture (and its model, trained at unitsPerPixel) published on it ...
    std::string picturePng;
    std::string modelFile;
    double unitsPerPixel = 0.000625;
    // ... or a running lumora-contentd: its port and the folder it wrote with --out. The picture is then one of the
    // seeded triggers whose nimbo shows an image, chosen among those synced.
    int servicePort = 0;
    std::string serviceFolder;
    // With a running service: the seeded nimbo to look for (its overlay an image); the phone syncs at its place and
    // then points the camera at its trigger, standing at the trigger's place.
    std::string nimboId = "nimbo-00000";

    double latitude = 51.5; // where the phone is
    double longitude = -0.12;
    std::string outputDirectory; // frames/, after-bad-revision/, device/ (the phone's files) and report.json
    double seconds = 2.0;        // of camera frames at 30 a second, per sequence
    bool writeFrames = true;
};

struct SequenceReport {
    int frames = 0;
    int firstTrackedFrame = -1;
    int firstOverlayFrame = -1;      // the overlay fades in: the first frame it was found drawn in full colour
    int overlayFrames = 0;           // frames where the overlay was found drawn
    int trackedWithoutOverlay = 0;   // tracked frames after the first overlay frame that showed none
    double medianCornerError = -1;   // pixels, overlay corners against where the link places them
    double largestCornerError = -1;
};

struct EndToEndReport {
    std::string triggerId, nimboId, overlayId;
    double syncSeconds = -1;          // from the first sync's start to the content stored
    bool modelStored = false;          // verified and in the Tracker's world-model store
    bool overlayDataStored = false;
    SequenceReport first;
    // The bad revision (service in this process only).
    bool badRevisionTried = false;
    bool badRevisionRefused = false;   // "Unable to insert world model - invalid signature" reported
    bool oldRevisionKept = false;
    SequenceReport afterBadRevision;
    std::vector<std::string> problems; // what falls short, one line each
};

// Throws std::runtime_error when the run cannot be made (files, GL, the service).
EndToEndReport runEndToEnd(const EndToEndJob& job);

} // namespace lumora::tools
