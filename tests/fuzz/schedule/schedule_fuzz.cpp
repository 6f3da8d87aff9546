// The schedule file on any bytes: the import accepts the whole file or refuses it, never faults.
// A schedule it accepted must go round: its export imports again into the same events, and the
// copy kept in the user defaults reads back as the same events too.
#include "fuzz_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/xml.h"
#include "recorder/automation/scheduling/scheduled_events.h"

#include <fstream>
#include <memory>
#include <string>

namespace {

std::string exported(const automation::ScheduledEvents& schedule) {
  return platform::writeXml(automation::scheduleXmlDocument(schedule.events()));
}

// User defaults kept in memory only (a domain that names no file).
std::shared_ptr<platform::UserDefaults> memoryDefaults() { return std::make_shared<platform::UserDefaults>(""); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = testsupport::testHome() + "/input.xml";
  const std::string output = testsupport::testHome() + "/exported.xml";
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto defaults = memoryDefaults();
  automation::ScheduledEvents imported(defaults);
  if (!imported.readSchedulingEventsFromXMLFile(input, true)) {
    fuzzsupport::check(imported.size() == 0, "a refused import leaves the list as it was");
    return 0;
  }
  const std::string first = exported(imported);

  std::string error;
  fuzzsupport::check(imported.writeSchedulingEventsToXMLFile(output, &error), "an imported schedule exports");
  automation::ScheduledEvents reimported(memoryDefaults());
  fuzzsupport::check(reimported.readSchedulingEventsFromXMLFile(output, true), "an exported schedule imports again");
  fuzzsupport::check(exported(reimported) == first, "an exported schedule imports as the same events");

  imported.flushSchedulingEvents();
  automation::ScheduledEvents stored(defaults);
  stored.readSchedulingEventsFromPreferences();
  fuzzsupport::check(exported(stored) == first, "the schedule kept in the defaults reads back as the same events");
  return 0;
}
