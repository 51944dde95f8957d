#pragma once
// The picker's camera on the desktop: the capture session's latest frames, taken 15 times a second for a few
// seconds, written as a 640 x 480 MP4 (MPEG-4 Part 2) into a private folder; in photo mode the latest frame as a
// PNG. Installed on a media chooser as its camera; the file goes to the picker, which hands it over as the phone's
// camera would.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/ui/imagepicker.h"

class LMAVCapture;

class LMCameraClipRecorder : public std::enable_shared_from_this<LMCameraClipRecorder> {
public:
    static constexpr double kClipSeconds = 5.0;
    static constexpr int kFramesPerSecond = 15;

    // capture null: the kit's shared capture object.
    static std::shared_ptr<LMCameraClipRecorder> create(std::shared_ptr<LMAVCapture> capture, std::string folder,
                                                        double seconds = kClipSeconds);
    ~LMCameraClipRecorder();

    // Makes this recorder the chooser's camera (held weakly: the camera goes with the recorder).
    void installOn(platform::ui::MediaChooser& chooser);
    // The kit's camera for pickers: one recorder on the shared capture object, writing into folder, installed on
    // the shared chooser and kept for the life of the process (a later call moves it to the new folder).
    static void installShared(const std::string& folder);
    // Starts the capture when it is not running, records, stops what it started; done runs on the main thread with
    // the written file, or none when nothing could be recorded. One recording at a time: a second gets none.
    void record(const platform::ui::MediaChoiceRequest& request, std::function<void(std::optional<std::string>)> done);
    bool isRecording() const { return m_recording.load(); }

    LMCameraClipRecorder(std::shared_ptr<LMAVCapture> capture, std::string folder, double seconds);

private:
    std::optional<std::string> recordClip(bool startedCapture);
    std::optional<std::string> takePhoto();

    std::shared_ptr<LMAVCapture> m_capture;
    std::string m_folder;
    double m_seconds;
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_stop{false};
    std::thread m_worker;
};
