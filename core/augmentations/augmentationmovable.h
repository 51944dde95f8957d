#pragma once

// A wrapper that lets the user move, tilt, scale and turn another augmentation with drag, pinch and rotate
// gestures. It owns the inner augmentation, passes the lifecycle on to it and draws nothing of its own; the inner
// one keeps its own state, opacity and calls to action.

#include "core/augmentations/augmentation.h"

#include <memory>

namespace orvanta::augmentations {

class AugmentationMovable : public Augmentation {
public:
    enum DragMode { DragRotate = 0, DragMove = 1 };

    // Takes the inner augmentation's id and layer. Throws std::invalid_argument for a null inner augmentation.
    explicit AugmentationMovable(std::unique_ptr<Augmentation> inner);
    ~AugmentationMovable() override;

    // 1 moves the quad, 0 tilts it about its centre; any other mode makes drags do nothing.
    void setDragMode(int mode) { m_dragMode = mode; }
    int getDragMode() const { return m_dragMode; }
    Augmentation& inner() const { return *m_inner; }

    bool isReady() override { return m_inner->isReady(); }
    void onCameraFrame(const vision::tracking::GameTracker& tracker, double time) override {
        m_inner->onCameraFrame(tracker, time);
    }
    bool wantsCameraFrames() override { return m_inner->wantsCameraFrames(); }

protected:
    void anchorPointsChanged(const std::vector<Vector3d>& points) override;
    void onPlay() override { m_inner->start(); }
    void onRewind() override { m_inner->reset(); }
    void onPause() override { m_inner->pause(); }
    void onUpdate(double time) override { m_inner->update(time); }
    void initGL() override { m_inner->ensureGLInitialised(); }
    // The inner augmentation draws with its own opacity.
    void onDraw(const SE3d& pose, const Matrix4d& projection, double) override {
        m_inner->draw(pose, projection, false);
    }
    void onDrawOffscreen(const SE3d& pose, const Matrix4d& projection, double) override {
        m_inner->draw(pose, projection, true);
    }
    void releaseGL() override;
    // Every touch offered is a hit at distance 0.
    bool intersect(const TouchEventBase&, double* distance) override;
    void onTouch(const TouchEventBase& touch, double distance) override;

    std::vector<Vector3d> m_points;
    std::unique_ptr<Augmentation> m_inner;
    bool m_dragging = false;
    Vector3d m_dragPlaneNormal = Vector3d(0, 0, 1);
    Vector3d m_dragStart = Vector3d(0, 0, 0);
    bool m_pinching = false;
    Vector3d m_pinchCentre = Vector3d(0, 0, 0);
    double m_lastPinchScale = 1.0;
    numerics::Matrix<3, 3, double> m_pinchRotation = numerics::Matrix<3, 3, double>::identity();
    double m_rotationAngle = 0.0;
    bool m_scaleX = true, m_scaleY = true, m_scaleZ = true;
    bool m_rotating = false;
    Vector3d m_centre = Vector3d(0, 0, 0);
    double m_gestureRotation = 0.0;
    int m_dragMode = DragMove;

private:
    void dragBegin(const TouchEventBase& touch);
    void dragStep(const TouchEventBase& touch);
    void pinchBegin(double angle);
    void pinchStep(double scale);
    void rotateBegin();
    void rotateStep(double angle);
    Vector3d quadCentre() const;
    // Every point p of m_points becomes centre + transform(p - centre); the result becomes the anchor points.
    void transformPoints(const Vector3d& centre, const numerics::Matrix<3, 3, double>& transform);
};

} // namespace orvanta::augmentations
