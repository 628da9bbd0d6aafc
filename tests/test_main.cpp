/*
 * Runs the registered tests, capturing format settings once before the first starts.
 */
#include <gtest/gtest.h>

#include "platform/datetime.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  platform::CaptureFormatSettings();
  return RUN_ALL_TESTS();
}
