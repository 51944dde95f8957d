#pragma once

// An animated 3-D scene standing on the anchor quad of a link, with an optional sound played beside it. The scene
// is read where the augmentation is made (a loader thread); its GL objects are made by initGL and live until the
// augmentation is destroyed. A non-looping animation fires OnEnd once per run.

#include "core/augmentations/audiowrapper.h"
#include "core/augmentations/augmentation.h"
#include "core/graphics/animatedmodel.h"

#include <memory>
#include <string>

namespace orvanta::augmentations {

class AugmentationModelLGF : public Augmentation {
public:
    // Errors of the scene reader (serializer::Exception, "unable to open file") leave the constructor.
    AugmentationModelLGF(const std::string& scenePath, bool loops);
    // Also throws what the sound player throws ("Could not open audio file", "AL problems").
    AugmentationModelLGF(const std::string& scenePath, bool loops, const std::string& soundPath);
    ~AugmentationModelLGF() override;

    bool isReady() override;
    bool hasFinished() override { return m_finished; }
    bool is3D() override { return true; }

    // Model coordinates to anchor coordinates, in rows.
    const Matrix4d& placement() const { return m_placement; }
    const graphics::AnimatedModel& model() const { return m_model; }
    AudioWrapper* sound() const { return m_sound.get(); }

protected:
    // Needs three points: fewer are logged and keep the placement.
    void anchorPointsChanged(const std::vector<Vector3d>& points) override;
    void onPlay() override;
    void onRewind() override;
    void onPause() override;
    void onUpdate(double now) override;
    void initGL() override { m_model.initGL(); }
    void onDraw(const SE3d& pose, const Matrix4d& projection, double opacity) override;
    bool intersect(const TouchEventBase& touch, double* distance) override;

private:
    bool m_finished = false;
    graphics::AnimatedModel m_model;
    Matrix4d m_placement = Matrix4d::identity();
    std::unique_ptr<AudioWrapper> m_sound;
};

} // namespace orvanta::augmentations
