// The XML property-list reader on any bytes: it must answer with a value or a reason, never
// fault. What it accepts must survive writing: the written text reads back, and writing that
// gives the same text (the first write settles what the format cannot carry: control
// characters, fractions of dates).
#include "fuzz_support.h"
#include "platform/foundation/plist_xml.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto value = platform::parsePlist(fuzzsupport::asText(data, size), &error);
  if (!value) {
    fuzzsupport::check(!error.empty(), "a refused property list has a reason");
    return 0;
  }
  const std::string written = platform::writePlist(*value);
  std::string rereadError;
  const auto reread = platform::parsePlist(written, &rereadError);
  fuzzsupport::check(reread.has_value(), "a written property list reads back");
  fuzzsupport::check(platform::writePlist(*reread) == written, "a written property list is written again the same");
  return 0;
}
