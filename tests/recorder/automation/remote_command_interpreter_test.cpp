// The remote command interpreter against a scripted recorder: the words on the recording state,
// the settings, naming and stills, property-list and image replies, a RECORD that waits for a stop,
// and a few cases through the real server for the device-index framing.
#include "interpreter_rig.h"

using automation::LumaphoreCommandInterpreter;
using automation::TelnetCommand;
using namespace interpreter_rig;

namespace {

TEST_F(Interpreter, TextQueriesAnswerFromTheRecorder) {
  recorder.fps = 30000.0 / 1001.0;
  recorder.drop = true;
  recorder.dropped = 3;
  recorder.tracks = {PlistDictionary(), PlistDictionary()};
  recorder.settings.setMovieDuration(5400);
  recorder.settings.setRecordingName("Interview");
  recorder.settings.setJPEGDestinationPath("/stills");
  recorder.remaining = "02:03:04";
  struct Case {
    std::string word, argument, reply;
  } cases[] = {
      {"VERSION", "", "203"},
      {"DEVICECOUNT", "", "1"},
      {"DEVICENAME", "", "Input"},
      {"STATUS", "", "IDLE"},
      {"ELAPSED", "", "00:00:00:00"},
      {"TIMECODE", "", "10:00:00:00"},
      {"FRAMESPERSECOND", "", "29.970030"},
      {"DROPFRAME", "", "1"},
      {"AUDIOTRACKSCOUNT", "", "2"},
      {"AUDIO1", "", "0.500000"},
      {"AUDIO2", "", "0.250000"},
      {"AUDIO4", "", "1.000000"},
      {"DESTINATIONCOUNT", "", "1"},
      {"DURATION", "", "5400.000000"},
      {"RECNAME", "", "Interview"},
      {"AUTO", "", "0"},
      {"LOOPRECORDING", "", "0"},
      {"UPDATEMOVIEDURATION", "", "1"},
      {"JPEGCAPTUREPATH", "", "/stills"},
      {"DROPPEDFRAMES", "", "Dropped Frames: 3"},
      {"CAPTUREPATH", "1", RecordingDestination::defaultMovieDestination()},
      {"CAPTUREPATH", "2", "INDEX OUT OF RANGE"},
      {"HIGHRES", "1", "1"},
      {"PROXY", "1", "0"},
      {"PROXY", "0", "INDEX OUT OF RANGE"},
      {"REMAIN", "", "02:03:04"},
      {"COUNTSCHEDULEDRECORDINGS", "", "0"},
      {"SCHEDULEDRECORDING", "1", "INDEX OUT OF RANGE"},
      // Old words that only older recorders knew, login words once logged in, the time-out tag.
      {"COUNT", "", "UNKNOWN COMMAND"},
      {"RAWCAPTUREPATH", "", "UNKNOWN COMMAND"},
      {"USER", "operator", "UNKNOWN COMMAND"},
      {"PASS", "secret", "UNKNOWN COMMAND"},
      {"</PLIST>", "", "UNKNOWN COMMAND"},
      {"", "", "UNKNOWN COMMAND"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
  EXPECT_EQ(ask("version"), "203") << "words are matched upper-cased";
  EXPECT_TRUE(recorder.calls.empty()) << "queries change nothing";
}

TEST_F(Interpreter, HelpTextIsTheFixedListWithoutAFinalLineEnd) {
  const std::string help = ask("HELP");
  EXPECT_EQ(help.rfind("version\nversionString\ndevicecount\ndestinationcount <device index>\n", 0), 0u);
  EXPECT_NE(help.find("\nvalidatepath <path>\n"), std::string::npos);
  EXPECT_NE(help.find("\nclearbatchlist <device index>\n\nvtrstatus <device index>\n"), std::string::npos);
  EXPECT_NE(help.find("\nvtrshuttle <device index> <speed -64.0 to 64.0>\n"), std::string::npos);
  const std::string tail = "\nvtrstopcapture <device index>\n\nRemark: <device index> must always be 1 with Lumaphore PCI";
  ASSERT_GE(help.size(), tail.size());
  EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 71);
}

TEST_F(Interpreter, TransportWordsFollowTheRecordingState) {
  struct Case {
    bool recording, paused;
    std::string word, reply, call;
    bool starts = true;
  } cases[] = {
      {false, false, "RECORD", "OK", "record"},
      // The road refused (no destination, a bad name, a duration too long): no take, no "OK".
      {false, false, "RECORD", "ERROR", "record", false},
      {true, false, "RECORD", "ALREADY RECORDING", ""},
      {false, false, "STOP", "NOT RECORDING", ""},
      {true, false, "STOP", "OK", "stop"},
      {true, true, "STOP", "OK", "stop"},
      {false, false, "PAUSE", "NOT RECORDING", ""},
      {true, false, "PAUSE", "OK", "pause"},
      {true, true, "PAUSE", "OK", "pause"},
      {true, false, "STATUS", "REC", ""},
      {true, true, "STATUS", "PAUSE", ""},
  };
  for (const auto& c : cases) {
    recorder.recording = c.recording;
    recorder.paused = c.paused;
    recorder.recordStarts = c.starts;
    recorder.calls.clear();
    EXPECT_EQ(ask(c.word), c.reply) << c.word << " recording " << c.recording;
    EXPECT_EQ(recorder.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.word << " recording " << c.recording;
  }
  recorder.recording = true;
  recorder.recorded = 61;
  EXPECT_EQ(ask("ELAPSED"), "dur:61");
}

TEST_F(Interpreter, DestinationRoleWordsChangeOneDestinationOrAnswerWhyNot) {
  // Start: 1 full quality, 2 proxy, 3 proxy reference.
  struct Case {
    std::string word, argument, reply, roles;
  } cases[] = {
      {"SETPROXY", "2 1", "OK", "H,P,p"},
      {"SETPROXY", "3 1", "OK", "H,,P"},  // the only proxy: 2 loses it, 3 loses its other role
      {"SETPROXY", "1 1", "OK", "P,,p"},
      {"SETPROXY", "2 0", "OK", "H,,p"},  // clears destination 2's proxy role only
      {"SETPROXY", "3 0", "OK", "H,P,p"},  // a role it does not have
      {"SETHIGHRES", "3 1", "OK", "H,P,H"},
      {"SETHIGHRES", "2 1", "OK", "H,H,p"},  // other destinations keep their roles
      {"SETHIGHRESREFERENCE", "1 1", "OK", "h,P,p"},
      {"SETPROXYREFERENCE", "1 1", "OK", "p,P,p"},
      {"SETHIGHRES", "1 0", "OK", ",P,p"},
      {"SETPROXY", "2 5", "INCORRECT VALUE", "H,P,p"},
      {"SETHIGHRES", "1 -1", "INCORRECT VALUE", "H,P,p"},
      {"SETPROXY", "4 1", "INDEX OUT OF RANGE", "H,P,p"},
      {"SETPROXY", "0 1", "INDEX OUT OF RANGE", "H,P,p"},
      {"SETPROXY", "2", "NOT ENOUGH ARGUMENTS", "H,P,p"},
      {"SETPROXY", "", "NOT ENOUGH ARGUMENTS", "H,P,p"},
      {"SETPROXY", "2 1x", "OK", "H,P,p"},  // the integer value of the second word
  };
  for (const auto& c : cases) {
    recorder.threeDestinations(folder);
    recorder.calls.clear();
    EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.roles(), c.roles) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.calls.size(), c.reply == "OK" ? 1u : 0u) << "the table is reloaded only when accepted";
  }
  recorder.threeDestinations(folder);
  const struct {
    std::string word, reply;
  } queries[] = {{"PROXY", "0"}, {"HIGHRES", "0"}, {"HIGHRESREFERENCE", "0"}, {"PROXYREFERENCE", "1"}};
  for (const auto& q : queries) EXPECT_EQ(ask(q.word, "3"), q.reply) << q.word;
}

TEST_F(Interpreter, AddingAndRemovingDestinations) {
  recorder.threeDestinations(folder);
  EXPECT_EQ(ask("REMOVEDESTINATION", "4"), "INDEX OUT OF RANGE");
  EXPECT_EQ(ask("REMOVEDESTINATION", "2"), "OK");
  EXPECT_EQ(recorder.roles(), "H,p");
  EXPECT_EQ(ask("ADDDESTINATION"), "OK");
  EXPECT_EQ(ask("DESTINATIONCOUNT"), "3");
  EXPECT_EQ(recorder.roles(), "H,p,H");
  EXPECT_EQ(ask("CAPTUREPATH", "3"), RecordingDestination::defaultMovieDestination());
  EXPECT_EQ(ask("CAPTUREPATH", "2"), folder + "/3");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"table", "table"}));
  // 32 destinations are a take's most: sent 60 times, ADDDESTINATION says "ERROR" past them and
  // adds nothing.
  std::vector<std::string> replies;
  for (int i = 0; i < 60; ++i) replies.push_back(ask("ADDDESTINATION"));
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "OK"), 29);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "ERROR"), 31);
  EXPECT_EQ(ask("DESTINATIONCOUNT"), "32");
  EXPECT_NE(log->text().find("ADDDESTINATION refused: a take has at most 32 destinations"), std::string::npos);
}

TEST_F(Interpreter, LoopingAndHeaderUpdateExcludeEachOther) {
  struct Case {
    bool loopBefore;
    std::string word, argument, reply;
    bool loopAfter, updateAfter;
  } cases[] = {
      {false, "SETLOOPRECORDING", "1", "OK", true, false},
      {true, "SETLOOPRECORDING", "0", "OK", false, false},
      {true, "SETLOOPRECORDING", "", "OK", false, false},  // "SETLOOPRECORDING 1": the 1 is the device index
      {true, "SETUPDATEMOVIEDURATION", "1", "OK", false, true},
      {false, "SETUPDATEMOVIEDURATION", "0", "OK", false, false},
      {false, "SETLOOPRECORDING", "2", "INCORRECT VALUE", false, true},
      {true, "SETUPDATEMOVIEDURATION", "-1", "INCORRECT VALUE", true, false},
  };
  for (const auto& c : cases) {
    recorder.settings.setUpdateMovieHeaderAfterCapture(!c.loopBefore);
    recorder.settings.setLooping(c.loopBefore);
    recorder.calls.clear();
    EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.settings.looping(), c.loopAfter) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.settings.updateMovieHeaderAfterCapture(), c.updateAfter) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.calls.size(), c.reply == "OK" ? 1u : 0u);
  }
}

TEST_F(Interpreter, DurationTakesFiniteValuesOfAtLeastOneSecond) {
  struct Case {
    std::string argument, reply;
    double duration;
  } cases[] = {
      {"3600", "OK", 3600},   {"1", "OK", 1},  {"90.5", "OK", 90.5}, {"12ab", "OK", 12},
      {"0.5", "INCORRECT DURATION", 3600}, {"0", "INCORRECT DURATION", 3600}, {"-10", "INCORRECT DURATION", 3600},
      {"", "INCORRECT DURATION", 3600},    {"inf", "INCORRECT DURATION", 3600}, {"nan", "INCORRECT DURATION", 3600},
      {"x", "INCORRECT DURATION", 3600},
      // Past the longest duration whose movie header fits: refused at once.
      {"11195", "OK", 11195},              {"11196", "INCORRECT DURATION", 3600},
      {"1e9", "INCORRECT DURATION", 3600}, {"1e999", "INCORRECT DURATION", 3600},
  };
  for (const auto& c : cases) {
    recorder.settings.setMovieDuration(3600);
    EXPECT_EQ(ask("SETDURATION", c.argument), c.reply) << c.argument;
    EXPECT_EQ(recorder.settings.movieDuration(), c.duration) << c.argument;
  }
}

TEST_F(Interpreter, NamingWords) {
  EXPECT_EQ(ask("SETRECNAME", "Evening  News take"), "OK");
  EXPECT_EQ(ask("RECNAME"), "Evening  News take");
  // A read that ended inside a character: what is kept is valid UTF-8.
  EXPECT_EQ(ask("SETRECNAME", "caf\xC3"), "OK");
  EXPECT_EQ(recorder.settings.recordingName(), "caf\xEF\xBF\xBD");
  // A name is refused where it is set when it breaks the rule, with the reason; the name in use
  // stays. The longest accepted names leave room for a counter and an extension in 255 bytes.
  std::string threeByteName;
  for (int i = 0; i < 84; ++i) threeByteName += "\xE6\x97\xA5";  // 84 characters, 252 bytes
  const struct {
    std::string name;
    const char* reply;
  } refusals[] = {
      {threeByteName, "ERROR NAME TOO LONG"},
      {threeByteName.substr(0, 80 * 3), "ERROR NAME TOO LONG"},  // 240 bytes
      {std::string(121, 'a'), "ERROR NAME TOO LONG"},
      {"My:Take", "ERROR INVALID NAME"},
      {"My.Take", "ERROR INVALID NAME"},
      {"Tab\tTake", "ERROR INVALID NAME"},
      {"News 12/14", "ERROR INVALID NAME"},
      {"bad/name", "ERROR INVALID NAME"},
      {threeByteName.substr(0, 79 * 3), "OK"},  // 237 bytes
      {std::string(120, 'a'), "OK"},
  };
  for (const auto& c : refusals) {
    recorder.settings.setRecordingName("Kept");
    EXPECT_EQ(ask("SETRECNAME", c.name), c.reply) << c.name;
    EXPECT_EQ(recorder.settings.recordingName(), std::string(c.reply) == "OK" ? c.name : "Kept") << c.name;
  }

  struct Case {
    std::string argument;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"256", false}, {"257", true}, {"-1", true}, {"x", false}, {"", false}, {"7", true}};
  for (const auto& c : cases) {
    recorder.settings.setAutoNameRecordings(!c.on);
    EXPECT_EQ(ask("SETAUTO", c.argument), "OK");
    EXPECT_EQ(recorder.settings.autoNameRecordings(), c.on) << c.argument;
    EXPECT_EQ(ask("AUTO"), c.on ? "1" : "0");
  }
  recorder.settings.setAutoNameRecordings(true);
  EXPECT_EQ(ask("RECNAME"), "<<auto>>");
}

TEST_F(Interpreter, StillCaptureChecksTheNameAndReportsTheGrab) {
  struct Case {
    std::string argument;
    int grab;
    std::string reply, call;
  } cases[] = {
      {"", 0, "OK", "still:"},
      {"Slate 1", 0, "OK", "still:Slate 1"},
      {"Slate 1", -61, "ERROR", "still:Slate 1"},
      {"../../etc/passwd", 0, "ERROR", ""},
      {"a/b", 0, "ERROR", ""},
      {"shot.jpg", 0, "ERROR", ""},
      {std::string(121, 'x'), 0, "ERROR", ""},
  };
  for (const auto& c : cases) {
    recorder.stillResult = c.grab;
    recorder.calls.clear();
    EXPECT_EQ(ask("JPEGCAPTURE", c.argument), c.reply) << c.argument;
    EXPECT_EQ(recorder.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

TEST_F(Interpreter, PropertyListAndImageReplies) {
  // FRAME: the JPEG bytes as they are, or the text reply when there is no frame.
  EXPECT_EQ(ask("FRAME"), "ERROR NO VIDEO TRACK");
  recorder.preview = std::string("\xFF\xD8 jpeg \xFF\xD9", 10);
  EXPECT_EQ(raw("FRAME"), *recorder.preview);

  const PlistValue status = plist("STATUSDICT");
  EXPECT_EQ(status["recordingState"].toString(), "IDLE");
  EXPECT_EQ(status["vtrStatus"].toString(), "<NOT CONNECTED>");

  defaults->setString("BonjourCustomName", "Studio A");
  const PlistValue settings = plist("RECORDINGSETTINGS");
  EXPECT_EQ(settings["angleID"].toString(), "Studio A");
  EXPECT_EQ(settings["framesPerSecond"], PlistValue(25.0));
  EXPECT_FALSE(settings.dictionary()->contains("recordPath"));

  // AUDIOTRACKINFO: the grabber's dictionary, or an empty one out of range or when it has none.
  recorder.tracks = {PlistDictionary{{"sampleRate", 48000.0}}, std::nullopt};
  EXPECT_EQ(plist("AUDIOTRACKINFO", "1")["sampleRate"], PlistValue(48000.0));
  for (const std::string t : {"0", "2", "3", "-1", ""})
    EXPECT_EQ(plist("AUDIOTRACKINFO", t), PlistValue(PlistDictionary())) << t;

  // A status that cannot be written as a property list answers "ERROR", never nothing.
  recorder.levels[0] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ask("STATUSDICT"), "ERROR");
}

// Through the server: the device index in front of the argument, as clients send it or leave it out.
TEST_F(Interpreter, RecordWhileStoppingIsAnsweredWhenTheEngineIsIdleOrAfterFiveSeconds) {
  auto deferred = [&] {
    auto command = std::make_shared<TelnetCommand>(nullptr);
    command->setCommandString("RECORD");
    interpreter->answerCommand(*command);
    return command;
  };
  recorder.stopping = true;
  auto first = deferred();
  EXPECT_TRUE(first->isDeferred());
  EXPECT_FALSE(first->hasResponse());
  // The held command looks again and again whether the engine still stops; it runs nothing.
  const int asked = recorder.stoppingAsked;
  ASSERT_TRUE(testsupport::spinUntil([&] { return recorder.stoppingAsked > asked + 3; }, 5000));
  EXPECT_TRUE(recorder.calls.empty()) << "nothing runs while the engine is stopping";
  recorder.stopping = false;
  ASSERT_TRUE(testsupport::spinUntil([&] { return first->hasResponse(); }, 5000));
  EXPECT_EQ(first->responseData(), "OK\n\r");
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"record"});

  // Still stopping when the wait is over: "ERROR" and no take.
  recorder.recording = false;
  recorder.calls.clear();
  recorder.stopping = true;
  interpreter->setStoppingWaitSeconds(0.3);
  auto late = deferred();
  ASSERT_TRUE(testsupport::spinUntil([&] { return late->hasResponse(); }, 5000));
  EXPECT_EQ(late->responseData(), "ERROR\n\r");
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_NE(log->text().find("RECORD refused: the previous recording did not finish stopping"), std::string::npos);

  // A waiting RECORD is answered "ERROR" when the recorder quits.
  interpreter->setStoppingWaitSeconds(5.0);
  auto quitting = deferred();
  interpreter->cancelDeferredCommands();
  EXPECT_EQ(quitting->responseData(), "ERROR\n\r");
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(Interpreter, ADeferredRecordHoldsOnlyItsOwnConnectionsLaterCommands) {
  const int port = serve();
  testsupport::RemoteClient operatorClient("127.0.0.1", port);
  testsupport::RemoteClient other("127.0.0.1", port);
  recorder.stopping = true;
  // The stop that came just before: RECORD and STATUS arrive while the files are being finished.
  operatorClient.sendLine("RECORD 1\r\nSTATUS 1\r\n");
  other.sendLine("STATUS 1\r\n");
  EXPECT_EQ(other.reply(), "REC") << "other connections are served meanwhile, the take not finished";
  EXPECT_TRUE(operatorClient.receiveUntil([](const std::string&) { return false; }, 0).empty());
  recorder.stopping = false;
  EXPECT_EQ(operatorClient.replies(2), (std::vector<std::string>{"OK", "REC"})) << "in order, after the RECORD";
  operatorClient.sendLine("STATUS 1\r\n");
  EXPECT_EQ(operatorClient.reply(), "REC");
}

TEST_F(Interpreter, DeviceIndexIsTakenFromTheLineBeforeTheWordSeesItsArgument) {
  testsupport::RemoteClient client("127.0.0.1", serve());
  ASSERT_TRUE(client.connected());
  recorder.threeDestinations(folder);
  recorder.settings.setLooping(true);
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"SETPROXY 1 2 1\r\n", "OK"},
      {"SETPROXY 2 1\r\n", "NOT ENOUGH ARGUMENTS"},  // the 2 is the device index
      {"SETDURATION 1 3600\r\n", "OK"},
      {"SETDURATION 5\r\n", "INCORRECT DURATION"},  // the 5 is the device index: no argument
      {"SETDURATION 1.5\r\n", "OK"},
      {"SETLOOPRECORDING 1\r\n", "OK"},  // the 1 is the device index: looping off
      {"status\r\n", "IDLE"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.sendLine(c.line));
    EXPECT_EQ(client.reply(), c.reply) << c.line;
  }
  EXPECT_EQ(recorder.roles(), "H,P,p");
  EXPECT_EQ(recorder.settings.movieDuration(), 1.5);
  EXPECT_FALSE(recorder.settings.looping());
}

}  // namespace
