/*
 * Checks how NetworkFilePath confines a path received from the network to one kind folder.
 * resolveInFolder accepts a bare name or a path whose parent is the folder itself. isImportable,
 * isExportable, read and write then decide what may be done with the entry there. Fixture builds a
 * folder holding a plain file, a subfolder, links leading in and out, a FIFO and a directory link
 * to the folder, so every case meets a real entry. Afterwards the folder and the outside file must
 * be as they were.
 */
#include "platform/foundation/network_files.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Binary mode writes the text byte for byte.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A kind folder with the things a peer might aim at: a file, links, a FIFO, a folder, and a file
// outside beside it.
struct Fixture {
  // Each Fixture gets its own temporary root, so tests never see each other's entries.
  std::string root = testsupport::makeTempDir("netfiles");
  std::string folder = root + "/Schedules";
  std::string outside = root + "/outside.xml";
  Fixture() {
    fs::create_directories(folder + "/sub");
    writeText(folder + "/plain.xml", "<inside/>");
    writeText(folder + "/sub/deep.xml", "<deep/>");
    writeText(outside, "<outside/>");
    fs::create_symlink(outside, folder + "/link-out.xml");
    fs::create_symlink(folder + "/plain.xml", folder + "/link-in.xml");
    ::mkfifo((folder + "/fifo.xml").c_str(), 0644);
    // The alias names the same folder by another route, for the case that reaches plain.xml
    // through it.
    fs::create_directory_symlink(folder, root + "/alias");
  }
};

}  // namespace

TEST(NetworkFiles, KindFoldersLieInTheInstanceDataFolder) {
  const std::string data = instanceDataFolder();
  // The data folder depends on the main bundle's name, so it follows whatever bundle is installed.
  EXPECT_EQ(data, userPath("~/Library/Application Support/" + mainBundleInfo().name()));
  for (auto [kind, name] : {std::pair{NetworkFileKind::Schedule, "Schedules"},
                            std::pair{NetworkFileKind::BatchList, "Batch Lists"},
                            std::pair{NetworkFileKind::Metadata, "Metadata"}}) {
    const std::string folder = networkFileFolder(kind);
    EXPECT_EQ(folder, data + "/" + name);
    // Asking for a kind folder is expected to create it.
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

TEST(NetworkFiles, PathsFromTheNetworkReachOnlyRegularFilesOfTheirFolder) {
  const Fixture f;
  struct Case {
    std::string text;
    bool resolves;
    bool importable;
    bool exportable;
  };
  // Resolving only decides where the path lands. Importable needs an existing regular file reached
  // without a link. Exportable also allows a name with nothing there yet. Any link, the FIFO and
  // the subfolder are neither. Text with ".." or with folders below the kind folder is refused,
  // while "." is accepted; empty text, a NUL and a 256-character name fail too.
  const Case cases[] = {
      {"plain.xml", true, true, true},                          // a name alone
      {f.folder + "/plain.xml", true, true, true},              // the absolute path
      {f.root + "/alias/plain.xml", true, true, true},          // the folder reached through a link
      {"new.xml", true, false, true},                           // nothing there yet
      {f.folder + "/link-out.xml", true, false, false},         // a link leading outside
      {"link-in.xml", true, false, false},                      // even a link to a file inside
      {"fifo.xml", true, false, false},                         // a FIFO
      {"sub", true, false, false},                              // a folder
      {f.outside, false, false, false},                         // outside the folder
      {"/etc/passwd", false, false, false},
      {"/dev/zero", false, false, false},
      {f.folder + "/sub/deep.xml", false, false, false},        // below the folder
      {"sub/deep.xml", false, false, false},                    // relative with folders
      {"../outside.xml", false, false, false},
      {f.folder + "/../Schedules/plain.xml", false, false, false},  // ".." even when it comes back
      {f.folder + "/./plain.xml", true, true, true},
      {f.folder + "/", false, false, false},                    // no file name
      {"", false, false, false},
      {"..", false, false, false},
      {std::string("pl\0ain.xml", 10), false, false, false},
      {std::string(256, 'a'), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string reason;
    const auto path = NetworkFilePath::resolveInFolder(f.folder, c.text, &reason);
    // ASSERT stops the case before a missing path would be dereferenced below.
    ASSERT_EQ(path.has_value(), c.resolves) << reason;
    if (!path) {
      EXPECT_FALSE(reason.empty());
      continue;
    }
    // The folder is reported in canonical form, so the alias case gives the real folder.
    EXPECT_EQ(path->folder(), fs::canonical(f.folder).string());
    EXPECT_EQ(path->isImportable(), c.importable);
    EXPECT_EQ(path->isExportable(), c.exportable);
    // read succeeds exactly for importable entries; the 1024-byte cap is above every fixture
    // file's size.
    EXPECT_EQ(path->read(1024).has_value(), c.importable);
  }
  // Nothing was created, removed or changed by the tests.
  EXPECT_EQ(readText(f.outside), "<outside/>");
  EXPECT_EQ(readText(f.folder + "/plain.xml"), "<inside/>");
  EXPECT_FALSE(fs::exists(f.folder + "/new.xml"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.folder)) ++entries;
  // plain.xml, sub, link-out.xml, link-in.xml and fifo.xml make five, so nothing was added by the
  // cases.
  EXPECT_EQ(entries, 5u);
}

TEST(NetworkFiles, AFifoNeitherBlocksTheReaderNorIsRead) {
  const Fixture f;
  const auto path = NetworkFilePath::resolveInFolder(f.folder, "fifo.xml");
  ASSERT_TRUE(path);
  // Nobody writes to the fifo: a reader that opened it to read would wait here for ever.
  std::string error;
  // The FIFO resolves, but read refuses it as not regular instead of opening it.
  EXPECT_FALSE(path->read(1024, &error));
  EXPECT_NE(error.find("regular"), std::string::npos) << error;
}

TEST(NetworkFiles, ReadsStopAtTheSizeCap) {
  const Fixture f;
  writeText(f.folder + "/big.xml", std::string(2048, 'x'));
  const auto path = NetworkFilePath::resolveInFolder(f.folder, "big.xml");
  ASSERT_TRUE(path);
  std::string error;
  // A cap one byte below the 2048-byte file fails and a cap equal to its size succeeds, so the cap
  // is inclusive.
  EXPECT_FALSE(path->read(2047, &error));
  EXPECT_NE(error.find("larger"), std::string::npos) << error;
  EXPECT_EQ(path->read(2048).value_or(""), std::string(2048, 'x'));
}

TEST(NetworkFiles, ExportsReplaceTheFileInOneStepAndNeverWriteThroughALink) {
  const Fixture f;
  const auto plain = NetworkFilePath::resolveInFolder(f.folder, "plain.xml");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->write("<new/>"));
  EXPECT_EQ(readText(f.folder + "/plain.xml"), "<new/>");
  struct stat st {};
  ASSERT_EQ(::stat((f.folder + "/plain.xml").c_str(), &st), 0);
  // After the replacing write the file has mode 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const auto link = NetworkFilePath::resolveInFolder(f.folder, "link-out.xml");
  ASSERT_TRUE(link);
  std::string error;
  // The link itself must stay a link, and the file it points to keeps its text.
  EXPECT_FALSE(link->write("<evil/>", 0644, &error));
  EXPECT_EQ(readText(f.outside), "<outside/>");
  EXPECT_TRUE(fs::is_symlink(f.folder + "/link-out.xml"));

  // No temporary file is left beside the targets.
  for (const auto& e : fs::directory_iterator(f.folder))
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}
