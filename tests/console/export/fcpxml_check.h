#pragma once
// xmllint's verdict on a written edit list: well-formed, and valid against the structure DTD of
// the elements and attributes the export writes.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace consoletest {

inline void expectWellFormedAndValidFcpxml(const std::string& path) {
  const auto wellFormed = testsupport::runProgram("xmllint", {"--noout", path});
  EXPECT_EQ(wellFormed.exitCode, 0) << wellFormed.err;
  const auto valid = testsupport::runProgram(
      "xmllint", {"--noout", "--dtdvalid", testsupport::sourceDir() + "/tests/console/export/fcpxml-structure.dtd", path});
  EXPECT_EQ(valid.exitCode, 0) << valid.err;
}

}  // namespace consoletest
