/*
 * Loads a scene file and drives its renderer with a clock made of a start time and the time of the
 * last update. After initGL(), play() followed by update() turns the caller's time into seconds
 * since the start, and draw() hands the matrices on. The restart flag links the calls: rewind()
 * sets it, the next update() while playing takes its own time as the new start, and until then
 * draw() shows nothing.
 */
#include "core/graphics/animatedmodel.h"

#include <fstream>
#include <limits>
#include <stdexcept>

#include "core/graphics/scenefile.h"

namespace orvanta::graphics {

AnimatedModel::AnimatedModel(const std::string& path, bool loops)
    : m_sceneFile(std::make_unique<SceneFile>()), m_renderer(std::make_unique<ModelRenderer>()),
      m_startTime(std::numeric_limits<double>::lowest()), m_loops(loops) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("unable to open file");
    serializer::readSceneFile(file, *m_sceneFile);
}

// The renderer goes first: it refers to the scene file.
AnimatedModel::~AnimatedModel() { m_renderer.reset(); }

void AnimatedModel::initGL() {
    if (m_initialised)
        return;
    m_renderer->prepare(*m_sceneFile, m_loops);
    m_duration = m_renderer->animation() ? m_renderer->animation()->getDuration() : 0.0;
    m_initialised = true;
}

void AnimatedModel::update(double now) {
    if (!m_playing)
        return;
    if (m_restartPending) {
        m_startTime = now;
        // A pause before this update must not move the start by an unknown
        // amount: the clock's last reading is the restart itself.
        m_lastUpdateTime = now;
        m_restartPending = false;
    }
    // The subtraction is done in double and only the difference is narrowed, so a large clock
    // value does not cost the animation its precision.
    if (m_initialised && !m_paused)
        m_renderer->update(static_cast<float>(now - m_startTime));
    // The start moves along while paused: with a start of 10 and a last update at 12, a paused
    // update at 15 makes it 13, so the animation time is still 2.
    if (m_paused)
        m_startTime += now - m_lastUpdateTime;
    m_lastUpdateTime = now;
}

void AnimatedModel::draw(const double modelView[16], const double projection[16], float opacity, int setGLState) {
    if (!m_initialised)
        throw std::logic_error("Draw called before initialise has been called");
    if (m_restartPending || !m_playing)
        return;
    float mv[16], p[16];
    for (int i = 0; i < 16; ++i) {
        mv[i] = static_cast<float>(modelView[i]);
        p[i] = static_cast<float>(projection[i]);
    }
    m_renderer->draw(mv, p, opacity, setGLState);
}

void AnimatedModel::play() {
    m_playing = true;
    m_paused = false;
}

void AnimatedModel::pause() { m_paused = true; }

void AnimatedModel::rewind() {
    m_restartPending = true;
    m_playing = false;
}

bool AnimatedModel::hasFinished(double now) const { return m_playing && !m_loops && m_duration < now - m_startTime; }

} // namespace orvanta::graphics
