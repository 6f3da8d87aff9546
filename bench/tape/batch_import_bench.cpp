// Importing a batch list of real size: 100,000 clips (an XML list of about 40 MB) read, checked
// (labels, names, ranges), matched by identifier and stored, beside a plain parse of the same file
// by xmllint and by Python's ElementTree in the same run. Then the same file again over the
// stored list, so that every record is found by its identifier and replaced in place.
//
//   batch_import_bench [records] [repeats]
#include <fmt/format.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "bench/tape/batch_list_file.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/tape/batch_capture_list.h"

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Importing a batch list of real size beside xmllint and Python.",
                        {{"COUNT", bench::Argument::Number, "clips (default 100000)"},
                         {"REPEATS", bench::Argument::Number, "rounds (default 3)"}});
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  QTemporaryDir folder;
  const std::string path = folder.path().toStdString() + "/batch.xml";
  bench::writeBatchListFile(path, count);
  const auto bytes = std::filesystem::file_size(path);
  auto defaults = std::make_shared<platform::UserDefaults>("bench.batch", folder.path().toStdString() + "/d.plist");
  tape::BatchListContext context;
  context.rate = context.timeCodeRate = {25.0, false};
  // List files' points are read as labels of a deck that has answered at 25.
  context.deckRate = tape::TimeCodeRate{25.0, false};
  tape::BatchCaptureList list(defaults, [&context] { return context; });

  bool imported = true;
  const double fresh = bench::bestSeconds(repeats, [&] {
    list.clear();
    imported = imported && list.importXMLFile(path, true);
    list.flush();
  });
  const double again = bench::bestSeconds(repeats, [&] {
    imported = imported && list.importXMLFile(path, true);
    list.flush();
  });
  if (!imported || list.size() != static_cast<std::size_t>(count)) {
    fmt::print(stderr, "the import failed\n");
    return 1;
  }
  // The list's other doors at this size: an export's bytes (made off the main thread, from
  // copies of the records), a save's copies of the records (main thread), the launch's read of
  // the stored list (off the main thread).
  std::size_t exportedBytes = 0;
  const double exportSeconds = bench::bestSeconds(repeats, [&] { exportedBytes = list.exportXMLData().value_or("").size(); });
  const double saveSeconds = bench::bestSeconds(repeats, [&] { list.save(); });
  list.flush();
  // Read off the main thread at launch; size() waits for it here.
  const double loadSeconds = bench::bestSeconds(repeats, [&] {
    list.load();
    (void)list.size();
  });
  double xmllint = -1, elementTree = -1;
  if (bench::runQuietly({"xmllint", "--version"}) == 0)
    xmllint = bench::bestSeconds(repeats, [&] { bench::runQuietly({"xmllint", "--noout", path}); });
  if (bench::runQuietly({"python3", "-c", "import xml.etree.ElementTree"}) == 0)
    elementTree = bench::bestSeconds(repeats, [&] {
      bench::runQuietly({"python3", "-c", "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])", path});
    });

  fmt::print("batch list import of {} records ({:.1f} MB), best of {} runs\n", count, bytes / 1e6, repeats);
  fmt::print("{:<52} {:>10.3f} s\n", "ours: read, check, store (empty list)", fresh);
  fmt::print("{:<52} {:>10.3f} s\n", "ours: the same file again (every record replaced)", again);
  fmt::print("{:<52} {:>10.3f} s  ({:.1f} MB)\n", "an export's bytes (off the main thread)", exportSeconds, exportedBytes / 1e6);
  fmt::print("{:<52} {:>10.3f} s\n", "main thread: a save's copies of the records", saveSeconds);
  fmt::print("{:<52} {:>10.3f} s\n", "the stored list read (launch, off the main thread)", loadSeconds);
  if (xmllint >= 0) fmt::print("{:<52} {:>10.3f} s\n", "xmllint --noout (parse only)", xmllint);
  else fmt::print("{:<52} {:>10}\n", "xmllint --noout (parse only)", "missing");
  if (elementTree >= 0) fmt::print("{:<52} {:>10.3f} s\n", "Python ElementTree.parse (parse only)", elementTree);
  else fmt::print("{:<52} {:>10}\n", "Python ElementTree.parse (parse only)", "missing");
  // Goal: the whole import (with the store written) within three times a plain parse of the file.
  if (xmllint > 0) {
    const double ratio = std::max(fresh, again) / xmllint;
    bench::printGoal("batch import of 100,000 records vs xmllint parse", bench::figure(std::max(fresh, again), 2, " s"),
                     "xmllint " + bench::figure(xmllint, 2, " s"), ratio, "below 3.0", ratio < 3.0);
  }
  return 0;
}
