// Importing a large schedule file: 8,000 dated events (one a day, the size the file limit allows
// many times over), read, checked for overlaps and stored, beside xmllint parsing the same file in
// the same run. For scale, the every-pair overlap test the import used before, on a smaller list.
//
//   schedule_import_bench [events] [repeats]
#include <fmt/format.h>

#include <QDate>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/scheduling/scheduled_events.h"

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Imports a large schedule file beside xmllint.",
                        {{"COUNT", bench::Argument::Number, "events in the file (default 8000)"},
                         {"REPEATS", bench::Argument::Number, "rounds (default 3)"}});
  const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  QTemporaryDir folder;
  const std::string path = folder.path().toStdString() + "/schedule.xml";
  {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scheduledrecordings>\n";
    QDate day(2027, 1, 1);
    for (int i = 0; i < count; ++i, day = day.addDays(1))
      out << "<event><recordingname>Daily</recordingname><starttime>10:00:00</starttime>"
          << "<duration>01:00:00</duration><date>" << day.toString("yyyy-MM-dd").toStdString()
          << "</date><weeklyflags>0000000</weeklyflags></event>\n";
    out << "</scheduledrecordings>\n";
  }
  auto defaults = std::make_shared<platform::UserDefaults>("bench.schedule", folder.path().toStdString() + "/d.plist");
  platform::UserDefaults::setStandard(defaults);

  automation::ScheduledEvents events(defaults);
  bool imported = true;
  const double ours = bench::bestSeconds(repeats, [&] {
    events.setEvents({});
    imported = imported && events.readSchedulingEventsFromXMLFile(path, true);
  });
  if (!imported || events.size() != static_cast<std::size_t>(count)) {
    fmt::print(stderr, "the import failed\n");
    return 1;
  }
  const double overlap = bench::bestSeconds(repeats, [&] { (void)automation::anyEventsOverlap(events.events()); });
  // The main thread's share of the schedule's other doors at this size: an export's bytes, the
  // launch's read of the stored list (on a worker now: timed until the list is in).
  std::size_t exportedBytes = 0;
  const double exportSeconds = bench::bestSeconds(repeats, [&] { exportedBytes = events.schedulingEventsXML().size(); });
  events.flushSchedulingEvents();
  const double loadSeconds = bench::bestSeconds(repeats, [&] {
    events.readSchedulingEventsFromPreferences();
    (void)events.size();
  });
  double xmllint = -1;
  if (bench::runQuietly({"xmllint", "--version"}) == 0)
    xmllint = bench::bestSeconds(repeats, [&] { bench::runQuietly({"xmllint", "--noout", path}); });

  // The every-pair test on a list a tenth as long (its cost grows with the square of the count).
  const std::vector<automation::CRecordingEvent> part(events.events().begin(), events.events().begin() + count / 10);
  const double pairs = bench::bestSeconds(1, [&] {
    for (std::size_t later = 1; later < part.size(); ++later)
      for (std::size_t earlier = 0; earlier < later; ++earlier)
        if (part[later].isOverlappingEvent(part[earlier])) std::abort();
  });

  fmt::print("schedule import of {} dated events, best of {} runs\n", count, repeats);
  fmt::print("{:<44} {:>10.3f} s\n", "ours: read, check overlaps, store", ours);
  fmt::print("{:<44} {:>10.3f} s\n", "ours: overlap check alone (sorted spans)", overlap);
  fmt::print("{:<44} {:>10.3f} s  ({:.1f} MB)\n", "main thread: the export's bytes", exportSeconds,
             exportedBytes / 1e6);
  fmt::print("{:<44} {:>10.3f} s\n", "the stored list read (launch, until it is in)", loadSeconds);
  if (xmllint >= 0) fmt::print("{:<44} {:>10.3f} s\n", "xmllint --noout (parse only)", xmllint);
  else fmt::print("{:<44} {:>10}\n", "xmllint --noout (parse only)", "missing");
  fmt::print("{:<44} {:>10.3f} s  ({} events; x{} at {})\n", "every-pair overlap check", pairs, part.size(),
             100, count);
  return 0;
}
