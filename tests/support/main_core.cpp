// Test main for headless tests: isolated home, a QCoreApplication for event loops.
#include "support/test_home.h"

#include <QCoreApplication>
#include <gmock/gmock.h>

int main(int argc, char** argv) {
  testsupport::isolateHome();
  QCoreApplication app(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
