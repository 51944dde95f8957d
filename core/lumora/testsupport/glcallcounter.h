#pragma once

// Counts every OpenGL ES 2 call of a test binary by the thread that made it. glcallcounter.cpp is compiled into
// the test executable itself (not a library), so its definitions of the gl* entry points take the place of the GL
// library's for all code linked into the binary; each counts the call and forwards it to the library's own.

#include <cstdint>
#include <map>
#include <thread>

namespace orvanta::lumora::testsupport {

// Calls per thread since the last reset.
std::map<std::thread::id, uint64_t> glCallsByThread();
void resetGLCallCounts();

} // namespace orvanta::lumora::testsupport
