// One element with 160,000 attributes (about 1.8 MB, far inside the import bounds) in a schedule
// and in a batch list: each import refuses it by the reader's bound on attributes, beside
// xmllint's parse of the same file in the same run (libxml2 2.9 compares each attribute's name
// with every earlier one, so its parse grows with the square of their number). The goal: the
// refusal costs no more than xmllint's parse of an ordinary file of the same size.
//
//   xml_attribute_bound_bench [attributes] [repeats]
#include <fmt/format.h>

#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/xml.h"
#include "recorder/automation/scheduling/scheduled_events.h"
#include "recorder/tape/batch_capture_list.h"

namespace {

std::string fileWith(const std::string& path, const std::string& root, int attributes) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" << root << ">\n<event";
  for (int i = 0; i < attributes; ++i) out << " a" << i << "=\"" << i % 10 << '"';
  out << "/>\n</" << root << ">\n";
  return path;
}

// A file of about the same size in ordinary elements, with as many attributes in all.
std::string ordinaryFile(const std::string& path, int attributes) {
  std::ofstream out(path);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scheduledrecordings>\n";
  for (int i = 0; i < attributes; i += 8) {
    out << "<event";
    for (int k = i; k < i + 8; ++k) out << " a" << k % 8 << "=\"" << k % 10 << '"';
    out << "/>\n";
  }
  out << "</scheduledrecordings>\n";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Imports files with one element of many attributes beside xmllint.",
                        {{"COUNT", bench::Argument::Number, "attributes (default 160000)"},
                         {"REPEATS", bench::Argument::Number, "rounds (default 3)"}});
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 160000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  QTemporaryDir folder;
  const std::string dir = folder.path().toStdString();
  const std::string schedulePath = fileWith(dir + "/schedule.xml", "scheduledrecordings", count);
  const std::string batchPath = fileWith(dir + "/batch.xml", "batchcapturelist", count);
  const std::string ordinaryPath = ordinaryFile(dir + "/ordinary.xml", count);
  auto defaults = std::make_shared<platform::UserDefaults>("bench.attributes", dir + "/d.plist");
  platform::UserDefaults::setStandard(defaults);

  std::string reason;
  (void)platform::readXmlFile(schedulePath, &reason);
  const bool byTheBound = reason.find("attributes") != std::string::npos;

  automation::ScheduledEvents events(defaults);
  bool refused = true;
  const double schedule = bench::bestSeconds(repeats, [&] { refused = !events.readSchedulingEventsFromXMLFile(schedulePath, true) && refused; });
  tape::BatchListContext context;
  context.rate = context.timeCodeRate = {25.0, false};
  // List files' points are read as labels of a deck that has answered at 25.
  context.deckRate = tape::TimeCodeRate{25.0, false};
  tape::BatchCaptureList list(defaults, [&context] { return context; });
  const double batch = bench::bestSeconds(repeats, [&] { refused = !list.importXMLFile(batchPath, true) && refused; });
  list.flush();

  // The same file in one run: at this size xmllint takes a minute or more.
  double xmllint = -1, ordinary = -1;
  if (bench::runQuietly({"xmllint", "--version"}) == 0) {
    ordinary = bench::bestSeconds(repeats, [&] { bench::runQuietly({"xmllint", "--noout", "--nonet", ordinaryPath}); });
    xmllint = bench::bestSeconds(1, [&] { bench::runQuietly({"xmllint", "--noout", "--nonet", schedulePath}); });
  }

  fmt::print("one element of {} attributes ({:.1f} MB), best of {} runs\n", count,
             static_cast<double>(std::filesystem::file_size(schedulePath)) / 1e6, repeats);
  fmt::print("reason: {}\n", reason);
  fmt::print("{:<52} {:>10.4f} s\n", "ours: schedule import, refused", schedule);
  fmt::print("{:<52} {:>10.4f} s\n", "ours: batch list import, refused", batch);
  if (xmllint >= 0) {
    fmt::print("{:<52} {:>10.3f} s\n", "xmllint --noout --nonet, the same file (one run)", xmllint);
    fmt::print("{:<52} {:>10.4f} s  ({:.1f} MB)\n", "xmllint --noout --nonet, an ordinary file", ordinary,
               static_cast<double>(std::filesystem::file_size(ordinaryPath)) / 1e6);
  } else {
    fmt::print("{:<52} {:>10}\n", "xmllint --noout --nonet", "missing");
  }
  if (!refused || !byTheBound) {
    fmt::print(stderr, "the file was not refused by the bound on attributes\n");
    return 1;
  }
  if (ordinary > 0) {
    const double slower = std::max(schedule, batch);
    const double ratio = slower / ordinary;
    bench::printGoal("160,000-attribute element refused vs xmllint on an ordinary file", bench::figure(slower, 4, " s"),
                     "xmllint " + bench::figure(ordinary, 4, " s"), ratio, "below 1.0", ratio < 1.0);
  }
  return 0;
}
