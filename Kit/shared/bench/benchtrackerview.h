/*
 * Sets up a tracker and a view for a benchmark and takes them down in reverse: the view lets go of
 * the tracker before either is destroyed, and the scratch folder goes last. Copying is disabled,
 * as two copies would share one folder.
 */
#pragma once

// The benchmarks' engine: a bridge tracker on a scratch folder, with one 640 x 480 GL view drawing it.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Views/openglview.h"

struct BenchTrackerView {
    BenchTrackerView() {
        setenv("ALSOFT_DRIVERS", "null", 0);
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/lumora-bench-XXXXXX";
        dir = mkdtemp(pattern);
        tracker = std::make_unique<Tracker>(dir, false);
        view = std::make_shared<OpenGLView>(platform::ui::Rect{0, 0, 640, 480});
        view->setTracker(tracker.get());
    }
    ~BenchTrackerView() {
        view->setTracker(nullptr);
        view.reset();
        tracker.reset();
        std::filesystem::remove_all(dir);
    }
    BenchTrackerView(const BenchTrackerView&) = delete;
    BenchTrackerView& operator=(const BenchTrackerView&) = delete;

    std::string dir;
    std::unique_ptr<Tracker> tracker;
    std::shared_ptr<OpenGLView> view;
};
