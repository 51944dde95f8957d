#pragma once

// Overlays the host program implements itself, made usable as augmentations: an Application (single-precision
// matrices and its own touch records; the loader's, handed back when the wrapper goes) and an InsideOutContent
// (the augmentation operations themselves; owned by its wrapper).

#include "core/augmentations/augmentation.h"

#include <vector>

namespace orvanta::augmentations {

class ApplicationLoader;

// What an application loader supplies: an Application or an InsideOutContent, told apart by dynamic type.
class ApplicationObject {
public:
    virtual ~ApplicationObject() = default;
};

class Application : public ApplicationObject {
public:
    using Vector3f = numerics::Vector<3, float>;

    class TouchEvent {
    public:
        virtual ~TouchEvent() = default;
        float m_rayOrigin[3] = {0, 0, 0};
        float m_rayDirection[3] = {0, 0, 0};
        int m_phase = 0; // 1 to 4 as the touch's phase, otherwise 0
    };
    class DoubleTap : public TouchEvent {};
    class Pinch : public TouchEvent {
    public:
        double m_scale = 1.0;
        double m_angle = 0.0;
    };
    class Rotate : public TouchEvent {
    public:
        double m_angle = 0.0;
    };
    class Swipe : public TouchEvent {};
    class Touch : public TouchEvent {};
    class Tap : public TouchEvent {};

    virtual void anchorPointsChanged(const std::vector<Vector3f>& points) = 0;
    virtual bool isReady() = 0;
    virtual bool hasFinished() = 0;
    virtual void onPlay() = 0;
    virtual void onRewind() = 0;
    virtual void onPause() = 0;
    virtual void onStart() = 0;
    virtual void onReset() = 0;
    virtual void onUpdate(double time) = 0;
    virtual void initGL() = 0;
    // Model-view and projection as 16 floats each, in rows.
    virtual void onDraw(const float modelView[16], const float projection[16], double opacity) = 0;
    virtual void onDrawOffscreen(const float modelView[16], const float projection[16], double opacity) = 0;
    virtual void releaseGL() = 0;
    // The event lives only for the call.
    virtual bool intersect(const TouchEvent* touch, double* distance) = 0;
    virtual void onTouch(const TouchEvent* touch, double distance) = 0;
};

// Content that implements the augmentation operations itself.
class InsideOutContent : public ApplicationObject {
public:
    virtual void anchorPointsChanged(const std::vector<Vector3d>& points) = 0;
    virtual bool isReady() = 0;
    virtual void onPlay() = 0;
    virtual void onRewind() = 0;
    virtual void onPause() = 0;
    virtual void onStart() = 0;
    virtual void onReset() = 0;
    virtual void onUpdate(double time) = 0;
    virtual void initGL() = 0;
    virtual void onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) = 0;
    virtual void onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double opacity) = 0;
    virtual void releaseGL() = 0;
    virtual bool intersect(const TouchEventBase& touch, double* distance) = 0;
    virtual void onTouch(const TouchEventBase& touch, double distance) = 0;
    virtual bool wantsCameraFrames() = 0;
    virtual void onCameraFrame(const vision::tracking::GameTracker& tracker, double time) = 0;
    virtual void onCustomAction(const CTA::CustomActionPayload& payload) = 0;
    virtual bool canPerformCustomAction(const CTA::CustomActionPayload& payload) = 0;
    virtual void updateTouches() = 0;
};

class AugmentationApplication : public Augmentation {
public:
    // The application stays the loader's; the destructor hands it back exactly once.
    AugmentationApplication(Application* application, ApplicationLoader* loader);
    ~AugmentationApplication() override;

    bool isReady() override { return m_application->isReady(); }
    // Set on the first update after the application finished; cleared by a rewind.
    bool hasFinished() override { return m_finished; }

protected:
    void anchorPointsChanged(const std::vector<Vector3d>& points) override;
    void onPlay() override { m_application->onPlay(); }
    void onRewind() override;
    void onPause() override { m_application->onPause(); }
    void onStart() override { m_application->onStart(); }
    void onReset() override { m_application->onReset(); }
    // Fires OnEnd once per run when the application reports it has finished.
    void onUpdate(double time) override;
    void initGL() override { m_application->initGL(); }
    void onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) override;
    void onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double opacity) override;
    void releaseGL() override { m_application->releaseGL(); }
    // Throw std::runtime_error "Unknown Touch type for application" for a kind the application has no record of.
    bool intersect(const TouchEventBase& touch, double* distance) override;
    void onTouch(const TouchEventBase& touch, double distance) override;

private:
    Application* const m_application;
    ApplicationLoader* const m_loader;
    bool m_finished = false;
};

class AugmentationInsideOut : public Augmentation {
public:
    // Owns the content.
    explicit AugmentationInsideOut(InsideOutContent* content);
    ~AugmentationInsideOut() override;

    bool isReady() override { return m_content->isReady(); }
    bool wantsCameraFrames() override { return m_content->wantsCameraFrames(); }
    void onCameraFrame(const vision::tracking::GameTracker& tracker, double time) override {
        m_content->onCameraFrame(tracker, time);
    }
    bool canPerformCustomAction(const CTA::CustomActionPayload& payload) override {
        return m_content->canPerformCustomAction(payload);
    }
    void updateTouches() override { m_content->updateTouches(); }

protected:
    void anchorPointsChanged(const std::vector<Vector3d>& points) override { m_content->anchorPointsChanged(points); }
    void onPlay() override { m_content->onPlay(); }
    void onRewind() override { m_content->onRewind(); }
    void onPause() override { m_content->onPause(); }
    void onStart() override { m_content->onStart(); }
    void onReset() override { m_content->onReset(); }
    void onUpdate(double time) override { m_content->onUpdate(time); }
    void initGL() override { m_content->initGL(); }
    void onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) override {
        m_content->onDraw(pose, projection, opacity);
    }
    void onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double opacity) override {
        m_content->onDrawOffscreen(pose, projection, opacity);
    }
    void releaseGL() override { m_content->releaseGL(); }
    bool intersect(const TouchEventBase& touch, double* distance) override {
        return m_content->intersect(touch, distance);
    }
    void onTouch(const TouchEventBase& touch, double distance) override { m_content->onTouch(touch, distance); }
    void onCustomAction(const CTA::CustomActionPayload& payload) override { m_content->onCustomAction(payload); }

private:
    InsideOutContent* const m_content;
};

} // namespace orvanta::augmentations
