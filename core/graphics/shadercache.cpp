/*
 * Finds a linked program by the digests of its two sources and compiles one only when the lookup
 * gives no match. While an instance exists, acquire and acquireOrCompile both end in get; without
 * one the first throws and the second compiles a program for its caller alone. get works on a map
 * for lookup and a list of keys in insertion order, and both must hold the same keys, since
 * eviction walks the list to shrink the map. A second init needs a shutdown in between.
 */
#include "core/graphics/shadercache.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vision/graphics/render/md5.h"
#include "vision/visualtracking/common/logger.h"

namespace orvanta::graphics {

using vision::LOG_SPAM;
using vision::lumoraGraphicsLogger;

namespace {

ShaderCache* cacheInstance = nullptr;

std::shared_ptr<render::Program> compile(const std::string& fragmentSource, const std::string& vertexSource) {
    // Destroyed fragment first, then vertex; the linked program keeps working.
    render::Shader vertex(GL_VERTEX_SHADER, vertexSource.c_str());
    render::Shader fragment(GL_FRAGMENT_SHADER, fragmentSource.c_str());
    return std::make_shared<render::Program>(fragment, vertex);
}

} // namespace

void ShaderCache::init() {
    if (cacheInstance)
        throw std::runtime_error("Attempting to call init whilst we have a ShaderCache already");
    cacheInstance = new ShaderCache();
}

// Does nothing without an instance, so it may be called twice or before init.
void ShaderCache::shutdown() {
    ShaderCache* cache = cacheInstance;
    cacheInstance = nullptr;
    if (cache) {
        cache->m_order.clear();
        cache->m_programs.clear();
        delete cache;
    }
}

ShaderCache* ShaderCache::instance() { return cacheInstance; }

ShaderCache::Key ShaderCache::makeKey(const std::string& fragmentSource, const std::string& vertexSource) {
    const render::MD5Digest fragment = render::md5Digest(fragmentSource);
    const render::MD5Digest vertex = render::md5Digest(vertexSource);
    Key key;
    std::copy(fragment.begin(), fragment.end(), key.begin());
    std::copy(vertex.begin(), vertex.end(), key.begin() + 16);
    return key;
}

std::shared_ptr<render::Program> ShaderCache::acquire(const std::string& fragmentSource,
                                                      const std::string& vertexSource) {
    if (!cacheInstance)
        throw std::logic_error("No shader cache");
    return cacheInstance->get(fragmentSource, vertexSource);
}

std::shared_ptr<render::Program> ShaderCache::acquireOrCompile(const std::string& fragmentSource,
                                                               const std::string& vertexSource) {
    return cacheInstance ? cacheInstance->get(fragmentSource, vertexSource) : compile(fragmentSource, vertexSource);
}

std::shared_ptr<render::Program> ShaderCache::get(const std::string& fragmentSource, const std::string& vertexSource) {
    const Key key = makeKey(fragmentSource, vertexSource);
    const auto found = m_programs.find(key);
    if (found != m_programs.end()) {
        // Sources come with downloaded scenes: a digest match alone does not
        // prove the texts equal. A colliding pair gets its own, uncached program.
        if (found->second.fragmentSource == fragmentSource && found->second.vertexSource == vertexSource) {
            lumoraGraphicsLogger.getStream(LOG_SPAM, 0) << "Reusing previously acquired shader" << std::endl;
            return found->second.program;
        }
        return compile(fragmentSource, vertexSource);
    }

    // Compiling comes before either container is touched, so a throw leaves both unchanged.
    std::shared_ptr<render::Program> program = compile(fragmentSource, vertexSource);
    m_programs.emplace(key, Entry{program, fragmentSource, vertexSource});
    m_order.push_back(key);
    lumoraGraphicsLogger.getStream(LOG_SPAM, 0)
        << "Now this many shaders available: " << m_programs.size() << std::endl;
    // The 51st program takes the count over 50, and the loop erases the oldest until 50 - 20 = 30
    // remain, 21 in all. Age counts from insertion, since a hit does not move its key. The erased
    // keys are then cut from the front of the list to keep it in step with the map.
    if (m_programs.size() > kMaximumPrograms) {
        size_t evicted = 0;
        while (m_programs.size() > kMaximumPrograms - kEvictedPrograms && evicted < m_order.size())
            m_programs.erase(m_order[evicted++]);
        m_order.erase(m_order.begin(), m_order.begin() + std::ptrdiff_t(evicted));
    }
    return program;
}

} // namespace orvanta::graphics
