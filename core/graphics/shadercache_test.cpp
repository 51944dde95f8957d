/*
 * Exercises the cache's life, its key, sharing, a failed compile and eviction. Tests that compile
 * shaders use the fixture and run their bodies inside onGL; each of them creates its own instance
 * with init, and TearDown removes it even if the test ended early. Programs are told apart by
 * pointer or handle, by log lines and by the grey level that their fragment shader draws.
 */
#include "core/graphics/shadercache.h"

#include <gtest/gtest.h>

#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/rendertestsupport.h"

namespace orvanta::graphics {
namespace {

using render::testing::LogCapture;

const std::string kVertex = "attribute vec2 a_position;\n"
                            "void main() { gl_Position = vec4(a_position, 0., 1.); }\n";

// A distinct fragment shader per value, drawing grey level `value`.
std::string fragment(int value) {
    // fragment(103) divides 103.0 by 255.0, which an 8-bit channel reads back as 103, so a drawn
    // pixel tells which program made it.
    return "precision mediump float;\nvoid main() { gl_FragColor = vec4(vec3(" + std::to_string(value) +
           ".0 / 255.0), 1.); }\n";
}

class ShaderCacheTest : public platform::gl::testing::GLTest {
protected:
    // Dropping the cache may delete GL programs, so it runs on the GL thread, and it must happen
    // after each test or the next init would throw.
    void TearDown() override {
        if (gl())
            gl()->run([] { ShaderCache::shutdown(); }, true);
    }
};

// Needs no GL context: acquire throws before compiling anything, and the cache stays empty.
TEST(ShaderCacheLife, InitShutdownAndAcquireWithoutAnInstance) {
    ShaderCache::shutdown(); // without init: nothing
    EXPECT_EQ(ShaderCache::instance(), nullptr);
    try {
        ShaderCache::acquire(fragment(1), kVertex);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "No shader cache");
    }
    ShaderCache::init();
    ShaderCache* first = ShaderCache::instance();
    ASSERT_NE(first, nullptr);
    try {
        ShaderCache::init();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempting to call init whilst we have a ShaderCache already");
    }
    EXPECT_EQ(ShaderCache::instance(), first);
    ShaderCache::shutdown();
    ShaderCache::shutdown();
    EXPECT_EQ(ShaderCache::instance(), nullptr);
}

TEST(ShaderCacheKey, FragmentDigestFirstThenVertex) {
    const auto key = ShaderCache::makeKey("abc", "");
    // MD5("abc") then MD5("").
    EXPECT_EQ(key[0], 0x90);
    // Bytes 15 and 16 sit on either side of the join between the two 16-byte digests.
    EXPECT_EQ(key[15], 0x72);
    EXPECT_EQ(key[16], 0xd4);
    EXPECT_EQ(key[31], 0x7e);
    EXPECT_NE(ShaderCache::makeKey("x", "y"), ShaderCache::makeKey("y", "x"));
    EXPECT_NE(ShaderCache::makeKey("x", "y"), ShaderCache::makeKey("x ", "y"));
}

// Drawing that runs with and without a tracker: with the cache every caller shares one program, without one each
// gets a working program of its own.
TEST_F(ShaderCacheTest, AcquireOrCompileSharesOnlyWhereACacheExists) {
    onGL([&] {
        auto own = ShaderCache::acquireOrCompile(fragment(20), kVertex);
        auto another = ShaderCache::acquireOrCompile(fragment(20), kVertex);
        ASSERT_TRUE(own && another);
        EXPECT_NE(own->getHandle(), another->getHandle());
        EXPECT_NE(own->getAttribLocation("a_position"), -1);
        ShaderCache::init();
        auto shared = ShaderCache::acquireOrCompile(fragment(20), kVertex);
        EXPECT_EQ(shared.get(), ShaderCache::acquireOrCompile(fragment(20), kVertex).get());
        EXPECT_EQ(shared.get(), ShaderCache::acquire(fragment(20), kVertex).get());
        // The two programs made before init never entered the cache, and the three later calls
        // share one entry.
        EXPECT_EQ(ShaderCache::instance()->size(), 1u);
    });
}

TEST_F(ShaderCacheTest, IdenticalSourcesShareOneProgram) {
    onGL([&] {
        ShaderCache::init();
        LogCapture log(vision::lumoraGraphicsLogger);
        auto a = ShaderCache::acquire(fragment(10), kVertex);
        auto b = ShaderCache::acquire(fragment(10), kVertex);
        EXPECT_EQ(a.get(), b.get());
        EXPECT_EQ(log.count("Reusing previously acquired shader"), 1);
        EXPECT_EQ(log.count("Now this many shaders available: 1"), 1);
        // One trailing space is another pair.
        auto c = ShaderCache::acquire(fragment(10) + " ", kVertex);
        EXPECT_NE(a.get(), c.get());
        EXPECT_EQ(ShaderCache::instance()->size(), 2u);
    });
}

TEST_F(ShaderCacheTest, AFailedCompileLeavesTheCacheAsItWas) {
    onGL([&] {
        ShaderCache::init();
        ShaderCache::acquire(fragment(1), kVertex);
        EXPECT_THROW(ShaderCache::acquire("void main() { broken }", kVertex), std::runtime_error);
        // The repeat shows that a failure leaves no entry behind: the second call compiles again
        // and throws again.
        EXPECT_THROW(ShaderCache::acquire("void main() { broken }", kVertex), std::runtime_error);
        EXPECT_EQ(ShaderCache::instance()->size(), 1u);
    });
}

TEST_F(ShaderCacheTest, FiftyOnePairsLeaveThirtyAndEvictedProgramsStillDraw) {
    onGL([&] {
        ShaderCache::init();
        LogCapture log(vision::lumoraGraphicsLogger);
        std::vector<std::shared_ptr<render::Program>> held;
        for (int i = 0; i < 51; ++i)
            held.push_back(ShaderCache::acquire(fragment(100 + i), kVertex));
        // Logged after the insertion but before the eviction, hence 51 here and 30 in the size
        // below.
        EXPECT_EQ(log.count("Now this many shaders available: 51"), 1);
        EXPECT_EQ(ShaderCache::instance()->size(), 30u);
        // The 21 oldest went: asking again compiles a new program; the newest stayed.
        EXPECT_NE(ShaderCache::acquire(fragment(100), kVertex).get(), held[0].get());
        // Asking for value 100 again raised the size from 30 to 31, which evicts nothing, so
        // values 121 to 150 are still cached; held[21] is 121, the oldest of them.
        EXPECT_EQ(ShaderCache::acquire(fragment(150), kVertex).get(), held[50].get());
        EXPECT_EQ(ShaderCache::acquire(fragment(121), kVertex).get(), held[21].get());

        // An evicted program held by its user still draws.
        render::testing::OffscreenTarget target(2, 2);
        render::testing::drawQuad(held[3]->getHandle(), false);
        EXPECT_EQ(target.pixel(1, 1), (std::array<int, 4>{103, 103, 103, 255}));
        ShaderCache::shutdown();
        // ... and after the cache is gone.
        target.clear();
        // Value 140 was still cached until the shutdown, so now the reference in held alone keeps
        // its program alive.
        render::testing::drawQuad(held[40]->getHandle(), false);
        EXPECT_EQ(target.pixel(0, 0), (std::array<int, 4>{140, 140, 140, 255}));
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    });
}

} // namespace
} // namespace orvanta::graphics
