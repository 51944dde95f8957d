#pragma once

// One process-wide cache of linked GL programs keyed by the MD5 digests of
// their fragment and vertex sources, so that scenes carrying the same shaders
// share one program. Created after the GL context and shut down before it,
// used on the GL thread only; it has no lock.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vision/graphics/render/glwrappers.h"

namespace orvanta::graphics {

class ShaderCache {
public:
    // MD5(fragment source) followed by MD5(vertex source); ordered bytewise.
    using Key = std::array<uint8_t, 32>;

    static constexpr size_t kMaximumPrograms = 50;
    static constexpr size_t kEvictedPrograms = 20;

    // Throws "Attempting to call init whilst we have a ShaderCache already".
    static void init();
    // Drops the cache's references; programs still held elsewhere live on.
    static void shutdown();
    static ShaderCache* instance();

    // The program of the source pair, compiled and linked on first request.
    // Throws std::logic_error "No shader cache" without an instance, and the
    // compile or link error of the wrappers, leaving the cache as it was.
    static std::shared_ptr<render::Program> acquire(const std::string& fragmentSource, const std::string& vertexSource);

    // The cached program when a cache exists (the tracker's GL thread, where the engine draws), else one of the
    // caller's own: drawing that also runs without a tracker (tests, tools) takes programs through this.
    static std::shared_ptr<render::Program> acquireOrCompile(const std::string& fragmentSource,
                                                             const std::string& vertexSource);

    static Key makeKey(const std::string& fragmentSource, const std::string& vertexSource);

    size_t size() const { return m_programs.size(); }

private:
    struct Entry {
        std::shared_ptr<render::Program> program;
        std::string fragmentSource;
        std::string vertexSource;
    };

    ShaderCache() = default;
    std::shared_ptr<render::Program> get(const std::string& fragmentSource, const std::string& vertexSource);

    std::map<Key, Entry> m_programs;
    std::vector<Key> m_order; // oldest first
};

} // namespace orvanta::graphics
