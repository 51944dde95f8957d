/*
 * Keeps uniform values as raw bytes next to a list of attributes whose offsets say where each
 * value starts, and hands them to GL by type. The constructor lays out and copies a whole set at
 * once, updateUniform overwrites or appends single values, and upload walks the list without
 * changing it. The block is malloc memory so that it can grow with realloc, and the destructor
 * frees it.
 */
#include "vision/graphics/render/uniforms.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::graphics::render {

// The table is indexed by the enum value, so its order must follow UniformType: UniformMat3 is 9
// and gives 9 floats, 36 bytes.
uint32_t uniformElementBytes(UniformType type) {
    static const uint32_t bytes[] = {4, 8, 12, 16, 4, 8, 12, 16, 16, 36, 64};
    if (uint32_t(type) > UniformMat4)
        throw std::logic_error("Invalid Type");
    return bytes[type];
}

UniformContainer::UniformContainer(const std::vector<UniformAttribute>& types,
                                   const std::vector<const void*>& variables)
    : m_attributes(types) {
    VISION_ASSERT(types.size() == variables.size());
    uint32_t total = 0;
    // Offsets are running sums that replace those passed in. An invalid type throws here, before
    // the allocation, when there is no block to leak.
    for (UniformAttribute& a : m_attributes) {
        a.offset = total;
        total += uniformElementBytes(a.type) * a.number;
    }
    if (total != 0) {
        m_block = static_cast<uint8_t*>(std::malloc(total));
        if (!m_block)
            throw std::bad_alloc();
    }
    m_size = total;
    for (size_t i = 0; i < m_attributes.size(); ++i)
        std::memcpy(m_block + m_attributes[i].offset, variables[i],
                    uniformElementBytes(m_attributes[i].type) * m_attributes[i].number);
}

UniformContainer::~UniformContainer() { std::free(m_block); }

void UniformContainer::updateUniform(UniformAttribute& attr, const void* value) {
    if (attr.location == -1)
        return;
    for (auto iter = m_attributes.begin(); iter != m_attributes.end(); ++iter) {
        if (iter->location != attr.location)
            continue;
        // The slot's size is fixed because the next entry starts right behind it, so a value of
        // another size cannot go here.
        VISION_ASSERT(iter->number == attr.number);
        VISION_ASSERT(iter->type == attr.type);
        std::memcpy(m_block + iter->offset, value, uniformElementBytes(iter->type) * iter->number);
        return;
    }
    const uint32_t bytes = uniformElementBytes(attr.type) * attr.number;
    // On failure the container keeps its previous list, size and block.
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(m_block, m_size + bytes));
    if (!grown && m_size + bytes != 0)
        throw std::bad_alloc();
    m_block = grown;
    // The caller's attr learns its offset only when the value is appended, not when a known
    // location is overwritten.
    attr.offset = m_size;
    m_attributes.push_back(attr);
    std::memcpy(m_block + m_size, value, bytes);
    m_size += bytes;
}

void UniformContainer::upload() const {
    for (const UniformAttribute& a : m_attributes) {
        if (a.location == -1)
            continue;
        const GLsizei n = GLsizei(a.number);
        // Each element size is a multiple of 4, so the offsets stay aligned for GLfloat and GLint.
        const auto* f = reinterpret_cast<const GLfloat*>(m_block + a.offset);
        const auto* i = reinterpret_cast<const GLint*>(m_block + a.offset);
        switch (a.type) {
        case UniformFloat:
            glUniform1fv(a.location, n, f);
            break;
        case UniformVec2:
            glUniform2fv(a.location, n, f);
            break;
        case UniformVec3:
            glUniform3fv(a.location, n, f);
            break;
        case UniformVec4:
            glUniform4fv(a.location, n, f);
            break;
        case UniformInt:
            glUniform1iv(a.location, n, i);
            break;
        case UniformIVec2:
            glUniform2iv(a.location, n, i);
            break;
        case UniformIVec3:
            glUniform3iv(a.location, n, i);
            break;
        case UniformIVec4:
            glUniform4iv(a.location, n, i);
            break;
        // OpenGL ES 2.0 accepts only GL_FALSE for transpose, so matrices must be stored column by
        // column.
        case UniformMat2:
            glUniformMatrix2fv(a.location, n, GL_FALSE, f);
            break;
        case UniformMat3:
            glUniformMatrix3fv(a.location, n, GL_FALSE, f);
            break;
        case UniformMat4:
            glUniformMatrix4fv(a.location, n, GL_FALSE, f);
            break;
        default:
            throw std::logic_error("Invalid Type");
        }
    }
}

} // namespace orvanta::graphics::render
