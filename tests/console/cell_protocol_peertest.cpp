// A console cell against a scripted recorder (tests/peers/console_recorder_peer.py): login, version
// negotiation, device enumeration, the poll cycles of protocol versions 201 to 203, JPEG frames
// whose end marker is split across reads, the recovery from a reply that does not come (against a
// recorder answering every line and one taking each read as one command, and one stopped with
// SIGSTOP), and a refused login.
// The reply time-out runs on a manual clock that only the tests move.
#include "common/wait_for.h"
#include "console/movie_controller_cell.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder_peer.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

std::string frameJpeg() { return RecorderPeer::frameJpeg(); }
using Peer = RecorderPeer;

// The window's side of a cell, recorded: what the cell could not deliver, and the preferences.
class RecordingHost : public CellHost {
 public:
  struct Report {
    std::vector<std::string> commands;
    std::string reason;
  };
  bool silentMode() const override { return false; }
  bool canDisplayPreferences() const override { return preferences; }
  void displayPreferencesSelectingServer(const std::string& name) override { opened.push_back(name); }
  void commandsNotDelivered(MovieControllerCell*, const std::vector<std::string>& commands,
                            const std::string& reason) override {
    reports.push_back({commands, reason});
  }
  bool preferences = false;
  std::vector<std::string> opened;
  std::vector<Report> reports;
};


class CellProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults_ = std::make_shared<platform::UserDefaults>("com.quorvanmedia.LumaphoreControl");
    defaults_->setInteger("RefreshFrequency", 0);  // 0.01 s ticks
    platform::UserDefaults::setStandard(defaults_);
    alerts_ = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts_);
  }
  void TearDown() override {
    cell_.reset();
    platform::setAlertPresenter(nullptr);
    platform::UserDefaults::setStandard(nullptr);
  }

  void start(const std::vector<std::string>& args, const std::string& user = "", const std::string& password = "") {
    peer_ = std::make_unique<Peer>(args);
    ASSERT_GT(peer_->port(), 0);
    server_ = std::make_shared<ServerInfo>();
    server_->setServerName("Peer");
    server_->setUser(user);
    server_->setPassword(password);
    server_->setServerAddress("127.0.0.1");
    server_->setNetService(NetService{"Peer", "_lumaphore._tcp.", "local.", "peer.local", "127.0.0.1",
                                      static_cast<std::uint16_t>(peer_->port())});
    cell_ = std::make_unique<MovieControllerCell>(0, 0);
    cell_->setHost(&host_);
    // The cell's time stands still unless a test moves it: a slow machine never times a reply out.
    cell_->client().setClock(clock_);
    cell_->updateConnection(server_);
  }

  template <typename Pred>
  bool waitFor(Pred pred, int ms = 60000) {
    return testsupport::waitFor(pred, ms, [&] { peer_->collect(); });
  }
  // Waits until the peer has received n lines; true when it did.
  bool waitForLines(std::size_t n) { return waitFor([&] { return peer_->received().size() >= n; }); }
  std::vector<std::string> firstLines(std::size_t n) {
    auto r = peer_->received();
    r.resize(std::min(n, r.size()));
    return r;
  }

  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::ScriptedAlertPresenter> alerts_;
  std::unique_ptr<Peer> peer_;
  std::shared_ptr<ServerInfo> server_;
  std::unique_ptr<MovieControllerCell> cell_;
  RecordingHost host_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
};

const std::vector<std::string> kLogin = {"USER", "VERSION", "DEVICECOUNT", "DEVICENAME 1", "RECORDINGSETTINGS 1"};
const std::vector<std::string> kFirstCycle = {"STATUS 1",   "RECNAME 1",       "AUTO 1",       "TIMECODE 1",
                                              "ELAPSED 1",  "AUDIO1 1",        "AUDIO2 1",     "AUDIO3 1",
                                              "AUDIO4 1",   "DROPPEDFRAMES 1", "REMAIN 1",     "VTRINPOINT 1",
                                              "VTROUTPOINT 1", "FRAME 1"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST_F(CellProtocol, Version201PollsTheOldCycleAndShowsEveryReply) {
  start({"--version", "201", "--jpeg", frameJpeg()});
  const auto expected = concat({kLogin, kFirstCycle, {"TIMECODE 1"}, kFirstCycle});
  ASSERT_TRUE(waitForLines(expected.size()));
  EXPECT_EQ(firstLines(expected.size()), expected);
  EXPECT_EQ(server_->serverVersion(), 201);
  EXPECT_EQ(cell_->inputNames(), std::vector<std::string>{"Input 1"});
  EXPECT_EQ(cell_->lmState(), 0);
  EXPECT_EQ(cell_->timeCodeText(), "10:00:00:00");
  EXPECT_EQ(cell_->elapsedText(), "00:00:01:00");
  EXPECT_DOUBLE_EQ(cell_->level(0), 0.25);
  EXPECT_DOUBLE_EQ(cell_->level(3), 1.0);
  EXPECT_EQ(cell_->droppedFramesText(), "Dropped Frames: 3");
  EXPECT_FALSE(cell_->droppedFramesHidden());
  EXPECT_EQ(cell_->recordingNameText(), "Take A");
  // The recorder does not know REMAIN yet: the field shows its answer.
  EXPECT_EQ(cell_->remainingDiskText(), "UNKNOWN COMMAND");
  // The frame's last two bytes came in separate writes and it was still read whole.
  EXPECT_GE(cell_->previewFrameCount(), 1u);
  EXPECT_EQ(cell_->previewImage().size(), QSize(320, 240));
  // A version-201 recorder answers RECORDINGSETTINGS with a text line, which ends that request.
  EXPECT_FALSE(server_->recordingSettings().has_value());
  EXPECT_EQ(cell_->client().mismatchedReplies(), 0u);
  EXPECT_EQ(alerts_->shownCount(), 0u);
}

class CellProtocolStatusDict : public CellProtocol, public ::testing::WithParamInterface<int> {};

TEST_P(CellProtocolStatusDict, LaterCyclesAskTheStatusDictionary) {
  const int version = GetParam();
  std::vector<std::string> args{"--version", std::to_string(version), "--jpeg", frameJpeg()};
  if (version == 203) args.push_back("--deck-words");
  start(args);
  const std::vector<std::string> later = {"STATUSDICT 1", "DROPPEDFRAMES 1", "REMAIN 1", "VTRINPOINT 1",
                                          "VTROUTPOINT 1", "FRAME 1"};
  const auto expected = concat({kLogin, kFirstCycle, later, later, {"STATUSDICT 1"}});
  ASSERT_TRUE(waitForLines(expected.size() + 1));
  EXPECT_EQ(firstLines(expected.size()), expected);
  // Values from the status dictionary.
  EXPECT_EQ(cell_->timeCodeText(), "11:00:00:00");
  EXPECT_EQ(cell_->elapsedText(), "00:00:02:00");
  EXPECT_DOUBLE_EQ(cell_->level(0), 0.5);
  EXPECT_DOUBLE_EQ(cell_->level(1), 0.25);
  EXPECT_EQ(server_->serialVTRStatus(), 7);
  ASSERT_TRUE(server_->recordingSettings().has_value());
  EXPECT_EQ(*(*server_->recordingSettings())["angleName"].string(), "Peer");
  EXPECT_EQ(*(*server_->recordingSettings())["hSize"].integer(), 320);
  if (version == 203) {
    EXPECT_EQ(cell_->remainingDiskText(), "01:30:00");
    EXPECT_EQ(server_->vtrInPoint(), "01:00:00:00");
    EXPECT_EQ(server_->vtrOutPoint(), "");  // "NOT_SET": no out point marked
  }
  EXPECT_EQ(cell_->previewImage().size(), QSize(320, 240));
  EXPECT_EQ(cell_->client().mismatchedReplies(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, CellProtocolStatusDict, ::testing::Values(202, 203));

TEST_F(CellProtocol, LoginWithUserAndPassword) {
  start({"--version", "203", "--login", "admin:secret"}, "admin", "secret");
  ASSERT_TRUE(waitForLines(5));
  EXPECT_EQ(firstLines(5), (std::vector<std::string>{"USER admin", "PASS secret", "VERSION", "DEVICECOUNT", "DEVICENAME 1"}));
  ASSERT_TRUE(waitFor([&] { return cell_->client().isPolling(); }));
}

// A refused login: one alert, then the cell waits for other credentials instead of sending the
// same password again on every time-out. "Change..." is offered only where the preferences exist.
class CellWrongPassword : public CellProtocol, public ::testing::WithParamInterface<bool> {};

TEST_P(CellWrongPassword, OneAlertThenTheCellWaitsForOtherCredentials) {
  host_.preferences = GetParam();
  alerts_->queueAnswer(0);  // "Change..." where offered, else "OK"
  start({"--version", "203", "--login", "admin:secret"}, "admin", "wrong");
  ASSERT_TRUE(waitFor([&] { return alerts_->shownCount() == 1; }));
  EXPECT_EQ(alerts_->shown()[0].title, "Warning!");
  EXPECT_EQ(alerts_->shown()[0].message, "Authentication Error: Incorrect password");
  if (GetParam()) {
    EXPECT_EQ(alerts_->shown()[0].buttons, (std::vector<std::string>{"Change...", "Cancel"}));
    EXPECT_EQ(host_.opened, std::vector<std::string>{"Peer"});
  } else {
    EXPECT_EQ(alerts_->shown()[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_TRUE(host_.opened.empty());
  }
  EXPECT_EQ(cell_->status(), 20);
  EXPECT_TRUE(cell_->waitingForUser());
  // Thirty seconds on the cell's clock: no new connection, no second password, no second alert.
  for (int i = 0; i < 6; ++i) {
    clock_->advanceSeconds(6.0);
    waitFor([] { return false; }, 100);
  }
  EXPECT_EQ(alerts_->shownCount(), 1u);
  EXPECT_EQ(peer_->count("CONNECT"), 1);
  EXPECT_EQ(peer_->countReceived("PASS wrong"), 1);
  EXPECT_EQ(peer_->countReceived("VERSION"), 0);
  // A command meanwhile is reported, not queued for a login that will not come.
  cell_->recordButtonPushed();
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].commands, std::vector<std::string>{"RECORD 1"});
  EXPECT_EQ(host_.reports[0].reason, "the login was refused");
  EXPECT_EQ(cell_->client().queuedCommandCount(), 0u);
  // Choosing the recorder again with the same login changes nothing; with the right one it logs in.
  cell_->updateConnection(server_);
  EXPECT_EQ(peer_->count("CONNECT"), 1);
  server_->setPassword("secret");
  cell_->updateConnection(server_);
  ASSERT_TRUE(waitFor([&] { return cell_->client().isPolling() && peer_->countReceived("PASS secret") == 1; }));
  EXPECT_FALSE(cell_->waitingForUser());
  EXPECT_EQ(peer_->count("CONNECT"), 2);
  EXPECT_EQ(alerts_->shownCount(), 1u);
}

// The recorder closes the refused connection (a login time limit): the cell does not log in again
// with the same password when the directory asks it to reconnect, only with other credentials.
TEST_F(CellProtocol, RefusedLoginStaysRefusedAfterTheRecorderClosesTheConnection) {
  start({"--version", "203", "--login", "admin:secret", "--close-on-refusal"}, "admin", "wrong");
  ASSERT_TRUE(waitFor([&] { return alerts_->shownCount() == 1 && peer_->count("DISCONNECT") == 1; }));
  ASSERT_TRUE(waitFor([&] { return cell_->status() == 0; }));
  EXPECT_TRUE(cell_->waitingForUser());
  cell_->updateConnection(server_);  // what a change of the recorder list does
  waitFor([] { return false; }, 300);
  EXPECT_EQ(peer_->count("CONNECT"), 1);
  EXPECT_EQ(alerts_->shownCount(), 1u);
  server_->setPassword("secret");
  cell_->updateConnection(server_);
  ASSERT_TRUE(waitFor([&] { return cell_->client().isPolling() && peer_->countReceived("PASS secret") == 1; }));
  EXPECT_FALSE(cell_->waitingForUser());
  EXPECT_EQ(alerts_->shownCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Preferences, CellWrongPassword, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithPreferences") : std::string("WithoutPreferences");
                         });

TEST_F(CellProtocol, RecorderWithoutVersionWordIsVersion100AndCountsWithCount) {
  start({"--version", "0"});
  ASSERT_TRUE(waitFor([&] { return cell_->client().isPolling() && peer_->countReceived("STATUS 1") > 0; }));
  EXPECT_EQ(firstLines(4), (std::vector<std::string>{"USER", "VERSION", "COUNT", "DEVICENAME 1"}));
  EXPECT_EQ(server_->serverVersion(), 100);
}

TEST_F(CellProtocol, Version200AlertsButIsStillPolled) {
  start({"--version", "200", "--devices", "9"});
  ASSERT_TRUE(waitFor([&] { return peer_->countReceived("STATUS 1") > 0; }));
  ASSERT_TRUE(waitFor([&] { return alerts_->shownCount() == 1; }));
  EXPECT_EQ(alerts_->shown()[0].title, "Version Compatibility Error");
  EXPECT_FALSE(cell_->settingsButtonEnabled());
  // Nine devices are read as seven.
  EXPECT_EQ(cell_->client().inputCount(), 7);
  EXPECT_EQ(peer_->countReceived("DEVICENAME 7"), 1);
  EXPECT_EQ(peer_->countReceived("DEVICENAME 8"), 0);
}

// Time-outs against both framings of the recorder: one reply per line, and one command per read
// (where "STATUS 1" and a following line read together are one command, answered once).
struct LateReplyCase {
  const char* framing;
  const char* version;
  const char* stalled;  // the request left unanswered
};

void PrintTo(const LateReplyCase& c, std::ostream* os) { *os << c.framing << "/" << c.stalled; }

class CellLateReply : public CellProtocol, public ::testing::WithParamInterface<LateReplyCase> {};

TEST_P(CellLateReply, TimeOutConnectsAgainAndReportsTheQueuedCommand) {
  const LateReplyCase c = GetParam();
  start({"--version", c.version, "--jpeg", frameJpeg(), "--framing", c.framing, "--stall", c.stalled});
  ASSERT_TRUE(waitFor([&] { return peer_->count(std::string("STALLED ") + c.stalled) == 1; }));
  cell_->recordButtonPushed();  // queued behind the stalled reply
  EXPECT_EQ(cell_->client().queuedCommandCount(), 1u);
  waitFor([] { return false; }, 50);
  EXPECT_EQ(peer_->count("CONNECT"), 1);
  EXPECT_TRUE(host_.reports.empty());
  const std::size_t mark = peer_->received().size();
  clock_->advanceSeconds(6.0);
  // A new connection, its login, and the first cycle from STATUS again.
  const auto expected = concat({kLogin, kFirstCycle});
  ASSERT_TRUE(waitFor([&] { return peer_->count("CONNECT") == 2 && peer_->received().size() >= mark + expected.size(); }));
  auto r = peer_->received();
  EXPECT_EQ(std::vector<std::string>(r.begin() + static_cast<long>(mark), r.begin() + static_cast<long>(mark + expected.size())),
            expected);
  // The queued command was not sent, and said so.
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].commands, std::vector<std::string>{"RECORD 1"});
  EXPECT_EQ(host_.reports[0].reason, "the recorder is not answering");
  EXPECT_EQ(peer_->countReceived("RECORD 1"), 0);
  EXPECT_EQ(peer_->countReceived("</plist>"), 0);
  EXPECT_EQ(cell_->client().queuedCommandCount(), 0u);
  // Every reply after the recovery went to its own request.
  ASSERT_TRUE(waitFor([&] { return cell_->client().isPolling() && !cell_->notAnswering() && cell_->elapsedText() != "00:00:00:00"; }));
  const std::uint64_t readings = cell_->timeCodeReadings();
  ASSERT_TRUE(waitFor([&] { return cell_->timeCodeReadings() >= readings + 2; }));
  EXPECT_EQ(cell_->timeCodeText(), std::string(c.version) == "201" ? "10:00:00:00" : "11:00:00:00");
  EXPECT_DOUBLE_EQ(cell_->level(0), std::string(c.version) == "201" ? 0.25 : 0.5);
  EXPECT_EQ(cell_->client().mismatchedReplies(), 0u);
  EXPECT_EQ(cell_->lmState(), 0);
}

INSTANTIATE_TEST_SUITE_P(Framings, CellLateReply,
                         ::testing::Values(LateReplyCase{"line", "203", "STATUSDICT"}, LateReplyCase{"read", "203", "STATUSDICT"},
                                           LateReplyCase{"line", "201", "TIMECODE"}, LateReplyCase{"read", "201", "TIMECODE"},
                                           LateReplyCase{"read", "203", "FRAME"}),
                         [](const ::testing::TestParamInfo<LateReplyCase>& info) {
                           return std::string(info.param.framing) + "_" + info.param.stalled;
                         });

// The recorder process stopped by the system (SIGSTOP) for longer than the time-out, then continued:
// commands meanwhile are reported at once, and polling resumes once it answers (idle, so the stop
// given meanwhile is not sent).
class CellPausedRecorder : public CellProtocol, public ::testing::WithParamInterface<const char*> {};

TEST_P(CellPausedRecorder, CommandsDuringThePauseAreReportedAndPollingResumes) {
  start({"--version", "203", "--jpeg", frameJpeg(), "--framing", GetParam()});
  ASSERT_TRUE(waitFor([&] { return cell_->client().isPolling() && peer_->countReceived("STATUSDICT 1") >= 2; }));
  peer_->pause();
  waitFor([] { return false; }, 200);  // the cell's next request stays unanswered
  cell_->recordButtonPushed();
  EXPECT_TRUE(host_.reports.empty());
  clock_->advanceSeconds(6.0);
  ASSERT_TRUE(waitFor([&] { return cell_->notAnswering(); }));
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].commands, std::vector<std::string>{"RECORD 1"});
  // Not queued while it does not answer: reported at once.
  cell_->stopButtonPushedWithoutWarning();
  ASSERT_EQ(host_.reports.size(), 2u);
  EXPECT_EQ(host_.reports[1].commands, std::vector<std::string>{"STOP 1"});
  EXPECT_EQ(host_.reports[1].reason, "the recorder is not answering; the stop is sent when it answers again");
  EXPECT_EQ(cell_->client().queuedCommandCount(), 0u);

  // It answers again idle: the stop given meanwhile is not sent, nor the record before it.
  const std::uint64_t readings = cell_->timeCodeReadings();
  peer_->resume();
  ASSERT_TRUE(waitFor([&] { return !cell_->notAnswering() && cell_->timeCodeReadings() >= readings + 2; }));
  EXPECT_EQ(cell_->timeCodeText(), "11:00:00:00");
  EXPECT_EQ(cell_->elapsedText(), "00:00:02:00");
  EXPECT_EQ(peer_->countReceived("RECORD 1"), 0);
  EXPECT_EQ(peer_->countReceived("STOP 1"), 0);
  EXPECT_EQ(cell_->client().mismatchedReplies(), 0u);
  // Commands go through again.
  cell_->recordButtonPushed();
  ASSERT_TRUE(waitFor([&] { return cell_->lmState() == 2; }));
  EXPECT_EQ(host_.reports.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Framings, CellPausedRecorder, ::testing::Values("line", "read"));

TEST_F(CellProtocol, NoAnswerDuringLoginReconnects) {
  start({"--version", "203", "--stall", "VERSION"});
  ASSERT_TRUE(waitFor([&] { return peer_->count("STALLED VERSION") == 1; }));
  EXPECT_EQ(cell_->status(), 24);
  clock_->advanceSeconds(6.0);
  ASSERT_TRUE(waitFor([&] { return peer_->count("CONNECT") == 2 && cell_->client().isPolling(); }));
  EXPECT_EQ(peer_->countReceived("USER"), 2);
  EXPECT_EQ(peer_->countReceived("</plist>"), 0);
}

TEST_F(CellProtocol, QueuedCommandsGoOnSeparateIdleTicks) {
  start({"--version", "203"});
  ASSERT_TRUE(waitFor([&] { return cell_->client().isPolling(); }));
  cell_->recordButtonPushed();
  cell_->stopButtonPushedWithoutWarning();
  ASSERT_TRUE(waitFor([&] { return peer_->countReceived("STOP 1") == 1; }));
  auto r = peer_->received();
  auto rec = std::find(r.begin(), r.end(), "RECORD 1");
  auto stop = std::find(r.begin(), r.end(), "STOP 1");
  ASSERT_NE(rec, r.end());
  // Each waits for the other's reply: they go on consecutive idle ticks, one line each.
  EXPECT_EQ(stop - rec, 1);
  EXPECT_TRUE(cell_->isConnected());
}

TEST_F(CellProtocol, OversizedFrameIsSkippedAndTheNextFrameShows) {
  start({"--version", "203", "--jpeg", frameJpeg(), "--huge-frame"});
  ASSERT_TRUE(waitFor([&] { return peer_->count("HUGE") == 1; }));
  // The oversized reply is dropped without waiting for the time-out; polling goes on.
  ASSERT_TRUE(waitFor([&] { return peer_->countReceived("FRAME 1") >= 2 && cell_->previewFrameCount() >= 1; }));
  EXPECT_EQ(cell_->previewImage().size(), QSize(320, 240));
  EXPECT_EQ(peer_->countReceived("</plist>"), 0);
}

TEST_F(CellProtocol, ReplyOfTheWrongKindIsDropped) {
  start({"--version", "201", "--wrong-kind", "TIMECODE"});
  ASSERT_TRUE(waitFor([&] { return peer_->count("WRONG TIMECODE") == 1; }));
  // The next TIMECODE is answered and shown as usual.
  ASSERT_TRUE(waitFor([&] { return cell_->client().mismatchedReplies() == 1 && cell_->timeCodeText() == "10:00:00:00"; }));
  EXPECT_EQ(peer_->countReceived("</plist>"), 0);
}
