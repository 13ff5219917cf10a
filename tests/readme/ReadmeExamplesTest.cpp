// The C++ examples of README.md are compiled into this program (each block is
// a file of its own, written by tests/CMakeLists.txt at configure time): an
// example that no longer compiles, or names a header that does not give what
// it uses, breaks the build.
#include <gtest/gtest.h>

TEST(ReadmeExamples, CompileAndLink) { SUCCEED(); }
