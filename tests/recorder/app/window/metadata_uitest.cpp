// The metadata window on the test pattern: a keyset of the user's data folder fills the values,
// a value edited in the table is stored at once (read back by plistlib), the values are in the
// header of the recorded movie as ffprobe reads it, and a change written during the take reaches
// its header at once, while the take runs (here with the header update at the stop turned off, so
// only the write brings it). The custom keyset gets new items; the window's picture is saved.
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>

#include <fstream>

#include "../plistlib_reader.h"
#include "platform/foundation/plist_xml.h"
#include "recorder/app/metadata/metadata_window.h"
#include "window_rig.h"

namespace fs = std::filesystem;

namespace {

using MetadataWindowTest = windowtest::MainWindowRig;

// ffprobe's format tags of a movie.
QJsonObject formatTags(const std::string& path) {
  const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_format", "-of", "json", path}, 60000);
  if (r.exitCode != 0) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["format"].toObject()["tags"].toObject();
}

int rowOfKey(const app::MetadataWindowController& w, const std::string& key) {
  for (int row = 0; row < w.tableView()->rowCount(); ++row)
    if (w.keyAtRow(row) == key) return row;
  return -1;
}

}  // namespace

TEST_F(MetadataWindowTest, KeysetValuesReachTheMovieAndAChangeReachesItsHeader) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  // The user's own keyset, in the data folder.
  const std::string keysets = app::MetadataController::userKeysetsFolder();
  fs::create_directories(keysets);
  platform::PlistArray items;
  items.push_back(platform::PlistDictionary{{"Key", "com.quorvanmedia.test.show"}, {"Label", "Show"}, {"Value", "Evening News"}});
  items.push_back(platform::PlistDictionary{{"Key", "com.quorvanmedia.test.segment"}, {"Label", "Segment"}, {"Value", ""}});
  ASSERT_TRUE(platform::writePlistFile(keysets + "/Test Show.keyset", items));
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 600.0));
  // Without the header update at the stop, only the write button brings a change into the take.
  controller->recordingSettings().setUpdateMovieHeaderAfterCapture(false);
  EXPECT_EQ(controller->metadataController().userMetadataValueForKey("com.quorvanmedia.test.show"), "Evening News");

  QTest::mouseClick(window->metadataButton(), Qt::LeftButton);
  app::MetadataWindowController* w = window->metadataWindow();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->isVisible());
  w->keysetPopUpButton()->setCurrentText("Test Show");
  EXPECT_EQ(w->tableView()->rowCount(), 2);
  EXPECT_FALSE(w->addButton()->isEnabled());  // keys are the user's only in "Custom"
  const int segment = rowOfKey(*w, "com.quorvanmedia.test.segment");
  ASSERT_GE(segment, 0);
  w->tableView()->item(segment, 2)->setText("Weather");
  const apptest::PlistlibFile stored(defaults->filePath());
  ASSERT_TRUE(stored.ok()) << stored.error();
  const QJsonObject settings = stored["Recording Settings 1"].value.toObject();
  EXPECT_EQ(settings["User Metadata"].toObject()["com.quorvanmedia.test.segment"].toString(), "Weather");
  EXPECT_EQ(settings["Metadata Set Name"].toString(), "Test Show");
  // Idle, the write button changes nothing.
  EXPECT_FALSE(controller->writeMetadataToMovie());

  QTest::mouseClick(window->recordButton(), Qt::LeftButton);
  ASSERT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);
  const std::string movie = dir + "/a/Take.mov";
  QJsonObject tags;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    tags = formatTags(movie);
    return !tags.isEmpty();
  }, 20000));
  EXPECT_EQ(tags["com.quorvanmedia.test.show"].toString(), "Evening News");
  EXPECT_EQ(tags["com.quorvanmedia.test.segment"].toString(), "Weather");
  // A change written during the take reaches the movie's header.
  w->tableView()->item(segment, 2)->setText("Sports");
  QTest::mouseClick(w->writeToMovieButton(), Qt::LeftButton);
  // It is in the file while the take runs: what a crash or a killed recorder leaves (a killed
  // process loses nothing it wrote).
  EXPECT_TRUE(QTest::qWaitFor([&] { return formatTags(movie)["com.quorvanmedia.test.segment"].toString() == "Sports"; },
                              10000));
  EXPECT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);
  QTest::mouseClick(window->stopButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
  tags = formatTags(movie);
  EXPECT_EQ(tags["com.quorvanmedia.test.segment"].toString(), "Sports");
  EXPECT_EQ(tags["com.quorvanmedia.test.show"].toString(), "Evening News");

  // The custom keyset: three new items, one renamed (its value goes with it).
  w->keysetPopUpButton()->setCurrentText("Custom");
  EXPECT_TRUE(w->addButton()->isEnabled());
  for (int i = 0; i < 3; ++i) QTest::mouseClick(w->addButton(), Qt::LeftButton);
  ASSERT_EQ(w->tableView()->rowCount(), 3);
  EXPECT_EQ(w->keyAtRow(2), "newKey 2");
  w->tableView()->item(0, 2)->setText("Studio 4");
  w->tableView()->item(0, 0)->setText("com.quorvanmedia.test.location");
  EXPECT_EQ(w->keyAtRow(2), "com.quorvanmedia.test.location");
  EXPECT_EQ(controller->metadataController().userMetadataValueForKey("com.quorvanmedia.test.location"), "Studio 4");
  // A name already used is refused with an alert.
  alerts->clear();
  w->tableView()->item(0, 0)->setText("newKey 2");
  EXPECT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(w->keyAtRow(0), "newKey 1");
  const QJsonObject custom =
      apptest::PlistlibFile(defaults->filePath())["Recording Settings 1"].value.toObject()["Custom Metadata Keyset"].toObject();
  EXPECT_EQ(custom.keys(), (QStringList{"com.quorvanmedia.test.location", "newKey 1", "newKey 2"}));
  // Remove works on a selected row of "Custom" only.
  w->tableView()->selectRow(0);
  EXPECT_TRUE(w->removeButton()->isEnabled());
  const std::string picture = testsupport::binaryDir() + "/metadata_window.png";
  EXPECT_TRUE(w->grab().save(QString::fromStdString(picture)));
  QTest::mouseClick(w->removeButton(), Qt::LeftButton);
  EXPECT_EQ(w->tableView()->rowCount(), 2);
  // Import and export through the controller.
  const std::string exported = dir + "/values.xml";
  ASSERT_TRUE(controller->exportXMLMetadataFileAtPath(exported));
  const apptest::PlistlibFile values(exported);
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values["com.quorvanmedia.test.segment"].value.toString(), "Sports");
  std::ofstream(dir + "/bad.xml") << "<plist><dict><key>x</key><integer>1</integer></dict></plist>";
  EXPECT_FALSE(controller->importXMLMetadataFileAtPath(dir + "/bad.xml"));
  EXPECT_FALSE(controller->importXMLMetadataFileAtPath(dir + "/missing.xml"));
  // The remote words' side: the same rules, stored at once.
  automation::RemoteDocument* remote = controller->metadataDocument();
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(remote->importXML(platform::writePlist(platform::PlistDictionary{{"com.quorvanmedia.test.segment", "Remote"}})));
  EXPECT_FALSE(remote->importXML(platform::writePlist(platform::PlistArray{"not", "a", "dictionary"})));
  EXPECT_EQ(apptest::PlistlibFile(defaults->filePath())["Recording Settings 1"]
                .value.toObject()["User Metadata"]
                .toObject()["com.quorvanmedia.test.segment"]
                .toString(),
            "Remote");
  const auto exportedByRemote = remote->exportXML();
  ASSERT_TRUE(exportedByRemote);
  EXPECT_NE(exportedByRemote->find("<string>Remote</string>"), std::string::npos);
}

// Ctrl+W closes the metadata window as it closes the scheduling window: pressed in its table (which
// has the focus and takes plain keys for editing) and in a cell editor, where a plain "w" is typed
// and does not close it.
TEST_F(MetadataWindowTest, CtrlWClosesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 600.0));
  for (const bool editing : {false, true}) {
    SCOPED_TRACE(editing ? "in a cell editor" : "in the table");
    QTest::mouseClick(window->metadataButton(), Qt::LeftButton);
    app::MetadataWindowController* w = window->metadataWindow();
    ASSERT_NE(w, nullptr);
    w->keysetPopUpButton()->setCurrentText("Custom");
    if (w->tableView()->rowCount() == 0) QTest::mouseClick(w->addButton(), Qt::LeftButton);
    ASSERT_GT(w->tableView()->rowCount(), 0);
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
    w->tableView()->setFocus();
    w->tableView()->setCurrentCell(0, 2);
    if (editing) w->tableView()->editItem(w->tableView()->item(0, 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() && QApplication::focusWidget()->window() == w &&
                                             (QApplication::focusWidget() == w->tableView()) != editing; }, 5000));
    QWidget* target = QApplication::focusWidget();
    if (editing) {
      // Typed into the cell; in the table a plain key would start editing.
      QTest::keyClick(target, Qt::Key_W);
      EXPECT_TRUE(w->isVisible());
    }
    QTest::keyClick(target, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, 5000));
  }
}
