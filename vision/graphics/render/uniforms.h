#pragma once

// The uniform values of one draw, packed back to back in one block in the
// order they were added, uploaded in one pass.

#include <GLES2/gl2.h>

#include <cstdint>
#include <vector>

namespace orvanta::graphics::render {

enum UniformType : uint32_t {
    UniformFloat = 0,
    UniformVec2 = 1,
    UniformVec3 = 2,
    UniformVec4 = 3,
    UniformInt = 4,
    UniformIVec2 = 5,
    UniformIVec3 = 6,
    UniformIVec4 = 7,
    UniformMat2 = 8,
    UniformMat3 = 9,
    UniformMat4 = 10,
};

// Bytes of one element of the type; throws std::logic_error "Invalid Type".
uint32_t uniformElementBytes(UniformType type);

struct UniformAttribute {
    GLint location = -1; // -1: the program has no such uniform
    UniformType type = UniformFloat;
    uint32_t offset = 0; // assigned by the container
    uint32_t number = 1; // array elements
};

class UniformContainer {
public:
    UniformContainer() = default;
    // One initial value per entry of types.
    UniformContainer(const std::vector<UniformAttribute>& types, const std::vector<const void*>& variables);
    ~UniformContainer();
    UniformContainer(const UniformContainer&) = delete;
    UniformContainer& operator=(const UniformContainer&) = delete;

    // Location -1 stores nothing. A known location takes the new value (its
    // number and type must match); a new one is appended.
    void updateUniform(UniformAttribute& attr, const void* value);
    // The program must be in use.
    void upload() const;

    const std::vector<UniformAttribute>& attributes() const { return m_attributes; }
    uint32_t size() const { return m_size; }
    const uint8_t* block() const { return m_block; }

private:
    uint8_t* m_block = nullptr;
    uint32_t m_size = 0;
    std::vector<UniformAttribute> m_attributes;
};

} // namespace orvanta::graphics::render
