#pragma once

// The player of one scene file: reads it, owns the renderer that draws it,
// and keeps the animation clock (play, pause with the paused time left out,
// rewind, looping, and whether a non-looping animation has ended). Times are
// seconds on the clock the augmentations are updated with.

#include <memory>
#include <string>

#include "core/graphics/modelrenderer.h"
#include "core/graphics/scenerecords.h"

namespace orvanta::graphics {

class AnimatedModel {
public:
    // Reads the whole file; throws "unable to open file" or the reader's
    // exception. Makes no GL call.
    AnimatedModel(const std::string& path, bool loops);
    ~AnimatedModel();
    AnimatedModel(const AnimatedModel&) = delete;
    AnimatedModel& operator=(const AnimatedModel&) = delete;

    // Prepares the renderer once, on the GL thread; a failure leaves the model
    // uninitialised so that a later call tries again.
    void initGL();
    bool isInitialised() const { return m_initialised; }

    void update(double now);
    // Matrices are 4x4 doubles given in rows. Throws std::logic_error "Draw
    // called before initialise has been called" before initGL.
    void draw(const double modelView[16], const double projection[16], float opacity, int setGLState);

    void play();
    void pause();
    void rewind();
    bool hasFinished(double now) const;

    double duration() const { return m_duration; }
    const ModelRenderer& renderer() const { return *m_renderer; }

private:
    std::unique_ptr<SceneFile> m_sceneFile;
    std::unique_ptr<ModelRenderer> m_renderer;
    bool m_initialised = false;
    bool m_restartPending = true;
    bool m_playing = false;
    double m_startTime;
    double m_duration = 0.0;
    bool m_loops;
    bool m_paused = false;
    double m_lastUpdateTime = 0.0;
};

} // namespace orvanta::graphics
