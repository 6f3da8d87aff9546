// The XML element tree that schedules, batch lists, metadata and edit lists are read with, on any
// bytes: it answers with a document or a reason, never faults. A document it accepts must survive
// writing: the written text reads back, and writing that gives the same text (the first write
// settles what XML cannot carry and the indentation).
#include "fuzz_support.h"
#include "platform/foundation/xml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto document = platform::parseXml(fuzzsupport::asText(data, size), &error);
  if (!document) {
    fuzzsupport::check(!error.empty(), "a refused document has a reason");
    return 0;
  }
  const std::string written = platform::writeXml(*document);
  const auto reread = platform::parseXml(written, &error);
  fuzzsupport::check(reread.has_value(), "a written document reads back");
  fuzzsupport::check(platform::writeXml(*reread) == written, "a written document is written again the same");
  return 0;
}
