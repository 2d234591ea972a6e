// The entry of every test program: FFmpeg's libraries kept quiet as every
// program of the project keeps them, then GoogleTest.

#include "media/media_input.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  vandrell::quiet_media_libraries();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
