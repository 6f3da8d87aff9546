// Test main for widget tests: isolated home, offscreen platform, a QApplication.
#include "support/test_home.h"

#include <QApplication>
#include <gmock/gmock.h>

int main(int argc, char** argv) {
  testsupport::isolateHome();
  QApplication app(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
