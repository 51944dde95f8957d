/*
 * Checks the packing, overwriting and appending of UniformContainer by comparing its raw block,
 * the element sizes and their refusals, and one real upload whose result is read back from a drawn
 * pixel. Only the upload test needs GL; the others use made-up locations.
 */
#include "vision/graphics/render/uniforms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/builtinshaders.h"
#include "vision/graphics/render/rendertestsupport.h"

namespace orvanta::graphics::render {
namespace {

TEST(UniformContainer, EntriesArePackedInOrderOfTheirSizes) {
    const float f = 1.5f;
    const int ivec3[6] = {1, 2, 3, 4, 5, 6};
    const float mat3[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The offset 999 shows that the constructor computes offsets itself: 0, then 0 + 4 = 4, then 4
    // + 2 * 12 = 28, with a total of 28 + 36 = 64.
    std::vector<UniformAttribute> types = {{3, UniformFloat, 999, 1}, {4, UniformIVec3, 0, 2}, {5, UniformMat3, 0, 1}};
    UniformContainer container(types, {&f, ivec3, mat3});
    const auto& a = container.attributes();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].offset, 0u); // whatever the caller passed
    EXPECT_EQ(a[1].offset, 4u);
    EXPECT_EQ(a[2].offset, 28u); // an ivec3 array of 2 takes 24 bytes
    EXPECT_EQ(container.size(), 64u);
    EXPECT_EQ(std::memcmp(container.block() + 4, ivec3, 24), 0);
    EXPECT_EQ(std::memcmp(container.block() + 28, mat3, 36), 0);

    // Unknown location -1: nothing stored.
    UniformAttribute absent{-1, UniformMat4, 0, 1};
    // mat3 holds 9 floats where a mat4 needs 16; that does no harm because location -1 returns
    // before the value is read.
    container.updateUniform(absent, mat3);
    EXPECT_EQ(container.attributes().size(), 3u);
    EXPECT_EQ(container.size(), 64u);
    // A known location is overwritten in place.
    const float g = -2.0f;
    UniformAttribute known{3, UniformFloat, 0, 1};
    container.updateUniform(known, &g);
    EXPECT_EQ(container.size(), 64u);
    EXPECT_EQ(std::memcmp(container.block(), &g, 4), 0);
    // A new location is appended at the end.
    const float vec2[2] = {7, 8};
    UniformAttribute added{9, UniformVec2, 0, 1};
    container.updateUniform(added, vec2);
    EXPECT_EQ(added.offset, 64u);
    EXPECT_EQ(container.size(), 72u);
    EXPECT_EQ(std::memcmp(container.block() + 64, vec2, 8), 0);
}

TEST(UniformContainer, ElementSizesAndInvalidTypes) {
    const uint32_t expected[] = {4, 8, 12, 16, 4, 8, 12, 16, 16, 36, 64};
    for (uint32_t t = 0; t <= 10; ++t)
        EXPECT_EQ(uniformElementBytes(UniformType(t)), expected[t]);
    // The enum has uint32_t as its fixed underlying type, so 11 is a value it can hold and it
    // reaches the range check.
    EXPECT_THROW(uniformElementBytes(UniformType(11)), std::logic_error);
    const float f = 0;
    EXPECT_THROW(UniformContainer({{1, UniformType(11), 0, 1}}, {&f}), std::logic_error);
    UniformContainer empty;
    EXPECT_EQ(empty.size(), 0u);
}

TEST(UniformContainerDeathTest, AChangedTypeAtAKnownLocationIsABrokenAssumption) {
    const float f[4] = {};
    UniformContainer container({{2, UniformVec4, 0, 1}}, {f});
    // The number is 1 in both attributes, so that assertion holds and it is the type assertion
    // that ends the process.
    UniformAttribute other{2, UniformVec3, 0, 1};
    EXPECT_DEATH(container.updateUniform(other, f), "iter->type == attr.type");
}

class UniformUpload : public platform::gl::testing::GLTest {};

TEST_F(UniformUpload, UploadSetsTheProgramsUniforms) {
    onGL([&] {
        testing::OffscreenTarget target(2, 2);
        std::unique_ptr<Shader> v(screenQuadVertexShader()), f(emissionColorFragmentShader());
        Program program(*v, *f);
        // The glUniform calls act on the program in use, so this must come before upload().
        glUseProgram(program.getHandle());
        const float colour[4] = {0.0f, 0.5f, 1.0f, 1.0f};
        UniformAttribute attr{program.getUniformLocation("u_emissionColor"), UniformVec4, 0, 1};
        UniformContainer container;
        container.updateUniform(attr, colour);
        container.upload();
        testing::drawQuad(program.getHandle(), false);
        const auto p = target.pixel(1, 1);
        EXPECT_EQ(p[0], 0);
        // 0.5 * 255 = 127.5 may be stored as 127 or 128, hence the tolerance of 1.
        EXPECT_NEAR(p[1], 128, 1);
        EXPECT_EQ(p[2], 255);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

} // namespace
} // namespace orvanta::graphics::render
