/*
 * Holds one test that succeeds unconditionally and touches no server code.
 */
#include <gtest/gtest.h>
TEST(Frame, Builds) { SUCCEED(); }
