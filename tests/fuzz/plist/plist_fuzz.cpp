// The XML property-list reader on any bytes: it must answer with a value or a reason, never
// fault, and refuse every document libxml2 refuses (what xmllint says). What it accepts must
// survive writing: the written text reads back, and writing that gives the same text (the first
// write settles what the format cannot carry: control characters, fractions of dates).
#include "fuzz_support.h"
#include "platform/foundation/plist_xml.h"
#include "support/xml_verdict.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzsupport::asText(data, size);
  std::string error;
  const auto value = platform::parsePlist(input, &error);
  if (!value) {
    fuzzsupport::check(!error.empty(), "a refused property list has a reason");
    return 0;
  }
  fuzzsupport::check(testsupport::libxml2Accepts(input), "a document libxml2 refuses is refused");
  const std::string written = platform::writePlist(*value);
  std::string rereadError;
  const auto reread = platform::parsePlist(written, &rereadError);
  fuzzsupport::check(reread.has_value(), "a written property list reads back");
  fuzzsupport::check(platform::writePlist(*reread) == written, "a written property list is written again the same");
  fuzzsupport::check(testsupport::libxml2Accepts(written), "libxml2 reads a written property list");
  return 0;
}
