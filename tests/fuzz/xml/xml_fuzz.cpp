// The XML element tree that schedules, batch lists, metadata and edit lists are read with, on any
// bytes: it answers with a document or a reason, never faults, and agrees with libxml2's own
// verdict (what xmllint says), apart from the refusals the reader makes on purpose. A document it
// accepts must survive writing: the written text reads back, and writing that gives the same text
// (the first write settles what XML cannot carry and the indentation).
#include "fuzz_support.h"
#include "platform/foundation/xml.h"
#include "support/xml_verdict.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::asText(data, size);
  std::string error;
  const auto document = platform::parseXml(input, &error);
  const bool libxml2 = testsupport::libxml2Accepts(input);
  if (!document) {
    fuzzsupport::check(!error.empty(), "a refused document has a reason");
    fuzzsupport::check(!libxml2 || testsupport::refusedOnPurpose(error), "a document libxml2 takes is refused only on purpose");
    return 0;
  }
  fuzzsupport::check(libxml2, "a document libxml2 refuses is refused");
  const std::string written = platform::writeXml(*document);
  const auto reread = platform::parseXml(written, &error);
  fuzzsupport::check(reread.has_value(), "a written document reads back");
  fuzzsupport::check(platform::writeXml(*reread) == written, "a written document is written again the same");
  fuzzsupport::check(testsupport::libxml2Accepts(written), "libxml2 reads a written document");
  return 0;
}
