// The remote-control server driven over real sockets by a plain POSIX client, with a stub
// interpreter that echoes what it was given: framing, login, property-list arguments, bounds.
#include "common/captured_log.h"
#include "recorder/automation/command_queue.h"
#include "recorder/automation/login_guard.h"
#include "recorder/automation/tcp_server.h"
#include "recorder/automation/telnet_password.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "remote_client.h"
#include "support/test_support.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

using automation::RemoteCommandQueue;
using automation::TCPServer;
using automation::TelnetCommand;
using testsupport::RemoteClient;
using testsupport::spinUntil;

namespace {

// No test here may reach a real Avahi daemon (mDNS would leave the machine): the system bus is one
// that does not exist, set before anything connects (libdbus reads it once).
const bool kNoSystemBus = [] {
  // Runs during static initialisation, before any test builds a server; the third argument 1 makes
  // it replace any address already in the environment.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-test-bus", 1);
  return true;
}();

// Answers "<WORD>|<index>|<argument>"; words starting with "</" or the login words get
// "UNKNOWN COMMAND" as the real interpreter would answer them.
class EchoInterpreter : public automation::RemoteCommandInterpreter {
 public:
  // Records every command word and argument, so tests can count and inspect what reached the
  // interpreter.
  void answerCommand(TelnetCommand& command) override {
    answered.push_back(command.commandString());
    arguments.push_back(command.argument());
    if (command.commandString() == "USER" || command.commandString() == "PASS" ||
        command.commandString().rfind("</", 0) == 0) {
      command.setResponseString("UNKNOWN COMMAND");
      return;
    }
    // Replies in the framed form: "SETDURATION 1 3600" arrives as word SETDURATION, index 0 and
    // argument 3600, which gives "SETDURATION|0|3600".
    command.setResponseString(command.commandString() + "|" + std::to_string(command.deviceIndex()) + "|" +
                              command.argument());
  }
  std::vector<std::string> answered;
  std::vector<std::string> arguments;
};

using LogRecorder = testsupport::CapturedLog;

class RemoteServer : public ::testing::Test {
 protected:
  // Each test gets a fresh captured log and defaults file and a started server whose commands go
  // through queue to the echo interpreter.
  void SetUp() override {
    log = std::make_shared<LogRecorder>();
    platform::setLogSink(log);
    defaults = std::make_shared<platform::UserDefaults>("com.lumaphore.test.remote",
                                                        testsupport::makeTempDir("defaults") + "/d.plist");
    server = std::make_unique<TCPServer>(defaults);
    server->setDelegate(&queue);
    automation::TCPServerError error;
    // A failed start fills error, whose description is shown; a port of 0 afterwards would mean no
    // listening port was taken.
    ASSERT_TRUE(server->start(&error)) << error.description;
    ASSERT_NE(server->port(), 0);
  }
  void TearDown() override {
    // The server goes before the log sink is cleared, so anything it logs while shutting down
    // still lands in the captured log.
    server.reset();
    platform::setLogSink(nullptr);
  }
  void requireLogin(const std::string& user, const std::string& password) {
    defaults->setBool("RequireTelnetAuthentication", true);
    defaults->setString("TelnetUser", user);
    automation::setTelnetPassword(*defaults, password);
  }
  bool logHas(const std::string& text) { return log->contains(text); }

  std::shared_ptr<LogRecorder> log;
  std::shared_ptr<platform::UserDefaults> defaults;
  // interpreter is declared before queue, which is built with its address, so it exists first and
  // outlives the queue.
  EchoInterpreter interpreter;
  RemoteCommandQueue queue{&interpreter};
  std::unique_ptr<TCPServer> server;
};

TEST_F(RemoteServer, CommandLinesAreFramedIntoWordIndexAndArgument) {
  RemoteClient client("127.0.0.1", server->port());
  ASSERT_TRUE(client.connected());
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"STATUS\r\n", "STATUS|0|"},
      {"status 1\r\n", "STATUS|0|"},
      {"SETDURATION 1 3600\r\n", "SETDURATION|0|3600"},
      {"SETDURATION 3600\r\n", "SETDURATION|0|3600"},
      {"SETDURATION 5\r\n", "SETDURATION|4|"},
      {"SETDURATION 1.5\r\n", "SETDURATION|0|1.5"},
      {"SETRECNAME 2 two  blanks inside\r\n", "SETRECNAME|1|two  blanks inside"},
      {"SETRECNAME  3600\r\n", "SETRECNAME|0| 3600"},
      {"\t\r\n", "|0|"},
  };
  // Each line is answered before the next is sent. In these cases the word is upper-cased; a lone
  // 5 becomes index 4 while a lone 3600 or 1.5 stays the argument; and a second blank after the
  // word keeps the argument's leading blank.
  for (const auto& c : cases) {
    ASSERT_TRUE(client.sendLine(c.line));
    EXPECT_EQ(client.reply(), c.reply) << c.line;
  }
  // After all replies nothing more is waiting, so no line produced a second reply.
  EXPECT_TRUE(client.received().empty()) << "one reply per read";
}

// Commands the connection hands on, as "WORD|index|argument".
class CollectingDelegate : public automation::TCPConnection_Delegate {
 public:
  // Formats commands like the echo interpreter does, but at the connection, with no queue or
  // server involved.
  void receivedNewCommand(std::shared_ptr<TelnetCommand> command) override {
    commands.push_back(command->commandString() + "|" + std::to_string(command->deviceIndex()) + "|" +
                       command->argument());
  }
  std::vector<std::string> commands;
};

TEST(CommandFraming, EveryCompleteLineOfAReadIsACommandInOrder) {
  using Commands = std::vector<std::string>;
  const struct {
    std::vector<std::string> reads;
    Commands commands;
  } cases[] = {
      {{"STATUS 1\r\nTIMECODE 1\r\n"}, {"STATUS|0|", "TIMECODE|0|"}},
      // Any line end, blank lines between commands skipped.
      {{"A\nB 2\rC\r\n\r\n\tD x\n\r"}, {"A|0|", "B|1|", "C|0|", "D|0|x"}},
      // A line cut between two reads is one command.
      {{"STATUS 1\r\nTIME", "CODE 1\r\n"}, {"STATUS|0|", "TIMECODE|0|"}},
      // A read with no line end at all is one command; a blank read is one empty command.
      {{"STATUS 1", "VERSION"}, {"STATUS|0|", "VERSION|0|"}},
      {{"\r\n"}, {"|0|"}},
      // From a property-list word on, the rest of the read and later reads are its argument.
      {{"STATUS\r\nSETDESTINATIONS 1 <plist>\r\nVERSION\r\n", "</plist>\r\n", "STATUS\r\n"},
       {"STATUS|0|", "SETDESTINATIONS|0|<plist>\r\nVERSION</plist>\r\n", "STATUS|0|"}},
      {{"VERSION\r\nsetscheduledrecording 1 <plist version=\"1.0\"><dict/></plist>\r\n"},
       {"VERSION|0|", "SETSCHEDULEDRECORDING|0|<plist version=\"1.0\"><dict/></plist>"}},
  };
  for (const auto& c : cases) {
    CollectingDelegate delegate;
    // A connection with no socket: handleRead takes the bytes as if they had been read from one.
    auto connection = std::make_shared<automation::TCPConnection>(nullptr);
    connection->setDelegate(&delegate);
    for (const auto& read : c.reads) connection->handleRead(read);
    EXPECT_EQ(delegate.commands, c.commands) << c.reads.front();
  }
}

TEST(CommandFraming, ATailWithoutLineEndRunsAfterATenthOfASecond) {
  CollectingDelegate delegate;
  auto connection = std::make_shared<automation::TCPConnection>(nullptr);
  connection->setDelegate(&delegate);
  // The complete line is delivered at once while "VERSION" waits; spinUntil runs the event loop,
  // during which the tenth-of-a-second timer hands the tail on.
  connection->handleRead("STATUS 1\r\nVERSION");
  EXPECT_EQ(delegate.commands, std::vector<std::string>{"STATUS|0|"}) << "the tail waits for its line end";
  ASSERT_TRUE(spinUntil([&] { return delegate.commands.size() == 2; }, 5000));
  EXPECT_EQ(delegate.commands.back(), "VERSION|0|");
}

TEST_F(RemoteServer, SeveralLinesInOneWriteGetOneReplyEachInOrder) {
  RemoteClient client("127.0.0.1", server->port());
  // Four commands in one write, the last without a line end, come back as four replies in order.
  ASSERT_TRUE(client.send("STATUS 1\r\nTIMECODE 1\r\nSETRECNAME 1 two  words\r\nVERSION"));
  EXPECT_EQ(client.replies(4), (std::vector<std::string>{"STATUS|0|", "TIMECODE|0|", "SETRECNAME|0|two  words",
                                                          "VERSION|0|"}));
  // Lines that straddle the 2048-byte reads lose nothing.
  std::string many;
  std::vector<std::string> expected;
  // 300 lines of about 20 bytes make over 6000 bytes, so several 2048-byte reads end in the middle
  // of a line.
  for (int i = 0; i < 300; ++i) {
    many += "SETRECNAME 1 take " + std::to_string(i) + "\r\n";
    expected.push_back("SETRECNAME|0|take " + std::to_string(i));
  }
  ASSERT_TRUE(client.send(many));
  EXPECT_EQ(client.replies(300, 10000), expected);
}

TEST_F(RemoteServer, LoginAndCommandsInOneWrite) {
  requireLogin("operator", "pw");
  RemoteClient client("127.0.0.1", server->port());
  // The password check does not lose the line after it in the same write: all three are answered
  // in order.
  ASSERT_TRUE(client.send("USER operator\r\nPASS pw\r\nSTATUS 1\r\n"));
  EXPECT_EQ(client.replies(3), (std::vector<std::string>{"USER OK", "PASS OK", "STATUS|0|"}));
}

TEST_F(RemoteServer, RepliesEndWithLineFeedThenCarriageReturn) {
  RemoteClient client("127.0.0.1", server->port());
  client.sendLine("VERSION 1\r\n");
  // Replies end with "\n" then "\r", the reverse of the usual order.
  EXPECT_EQ(client.receiveUntil([](const std::string& r) { return r.size() >= 11; }), "VERSION|0|\n\r");
}

TEST_F(RemoteServer, ReadSplittingAUtf8CharacterKeepsItsBytes) {
  RemoteClient client("127.0.0.1", server->port());
  // "café" with the é cut after its first byte.
  client.sendLine("SETRECNAME 1 caf\xC3");
  EXPECT_EQ(client.reply(), "SETRECNAME|0|caf\xC3");
}

TEST_F(RemoteServer, ALongCommandIsTakenAs2048ByteReads) {
  RemoteClient client("127.0.0.1", server->port());
  // "SETRECNAME 1 " is 13 bytes; with 4985 x's and the 2-byte line end the line is 5000 bytes.
  std::string line = "SETRECNAME 1 " + std::string(5000 - 15, 'x') + "\r\n";
  ASSERT_EQ(line.size(), 5000u);
  client.sendLine(line);
  const auto replies = client.replies(3);
  ASSERT_EQ(replies.size(), 3u) << client.received();
  // The first 2048-byte read is one command: 13 bytes of word and index leave 2035 x's. The second
  // read is 2048 x's taken as a command word and upper-cased; the third holds the 904 bytes left,
  // 902 once the line end is trimmed.
  EXPECT_EQ(replies[0], "SETRECNAME|0|" + std::string(2048 - 13, 'x'));
  EXPECT_EQ(interpreter.answered.size(), 3u);
  EXPECT_EQ(interpreter.answered[1], std::string(2048, 'X'));
  EXPECT_EQ(interpreter.answered[2], std::string(5000 - 4096 - 2, 'X'));
}

TEST_F(RemoteServer, PropertyListArgumentIsGatheredUntilItsClosingTag) {
  RemoteClient client("127.0.0.1", server->port());
  const std::string parts[] = {
      "SETDESTINATIONS 1 <?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
      "<plist version=\"1.0\">\n<array>\n",
      "\t<dict><key>folder</key><string>/tmp/caf\xC3",
      "\xA9</string></dict>\n</array>\n",
      "</plist>\r\n",
  };
  for (const auto& p : parts) client.sendLine(p);
  // The first read is a command line: its line end is trimmed; later reads are kept as they are.
  ASSERT_EQ(client.reply(), "SETDESTINATIONS|0|<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">\n"
                            "<array>\n\t<dict><key>folder</key><string>/tmp/caf\xC3\xA9</string></dict>\n</array>\n"
                            "</plist>\r\n");
  // Five reads made one command.
  EXPECT_EQ(interpreter.answered.size(), 1u);
  client.sendLine("STATUS\r\n");
  EXPECT_EQ(client.reply(), "STATUS|0|");
}

TEST_F(RemoteServer, ClosingTagEndsAnUnfinishedArgumentAndIsACommandOnItsOwn) {
  RemoteClient client("127.0.0.1", server->port());
  client.sendLine("SETSCHEDULEDRECORDING 1 <plist version=\"1.0\"><dict>\r\n");
  // Sent before the closing tag, so it becomes argument text instead of a command.
  client.sendLine("STATUS\r\n");  // part of the argument now
  client.sendLine("</plist>\r\n");
  // The first reply answers the whole argument: neither its first line nor STATUS ran on its own.
  EXPECT_EQ(client.reply(), "SETSCHEDULEDRECORDING|0|<plist version=\"1.0\"><dict>STATUS\r\n</plist>\r\n");
  EXPECT_EQ(interpreter.answered, std::vector<std::string>{"SETSCHEDULEDRECORDING"});
  // A closing tag with no argument open is a command on its own; the echo interpreter answers
  // words starting with "</" with UNKNOWN COMMAND.
  client.sendLine("</plist>\r\n");
  EXPECT_EQ(client.reply(), "UNKNOWN COMMAND");
}

TEST_F(RemoteServer, PropertyListArgumentOverOneMebibyteAnswersInvalidXmlAndIsDropped) {
  RemoteClient client("127.0.0.1", server->port());
  client.sendLine("SETDESTINATIONS 1 <plist version=\"1.0\"><array>\r\n");
  const std::string chunk(64 * 1024, 'a');
  // 20 chunks of 64 KiB make 1280 KiB, past the 1 MiB limit.
  for (int i = 0; i < 20; ++i) client.send(chunk);
  client.sendLine("</array></plist>");
  EXPECT_EQ(client.reply(10000), "INVALID XML");
  EXPECT_TRUE(interpreter.answered.empty()) << "the oversized argument never reaches the interpreter";
  // The connection stays usable after the argument is dropped.
  client.sendLine("STATUS\r\n");
  EXPECT_EQ(client.reply(), "STATUS|0|");
}

TEST_F(RemoteServer, LoginStatesAnswerAsThePeerExpects) {
  requireLogin("operator", "s3cret pass");
  RemoteClient client("127.0.0.1", server->port());
  // PASS before USER is the wrong state. Before login only the upper-case USER is taken as a login
  // word, so "user" and every other line ask to authenticate first. The password runs to the end
  // of the line, blank included. After login USER is an ordinary command the interpreter does not
  // know.
  const std::pair<std::string, std::string> steps[] = {
      {"PASS s3cret pass\r\n", "INCORRECT STATE"},
      {"STATUS\r\n", "PLEASE AUTHENTIFY FIRST"},
      {"user operator\r\n", "PLEASE AUTHENTIFY FIRST"},
      {"</plist>\r\n", "PLEASE AUTHENTIFY FIRST"},
      {"USER operator\r\n", "USER OK"},
      {"PASS wrong\r\n", "INCORRECT PASSWORD"},
      {"PASS s3cret pass\r\n", "PASS OK"},
      {"STATUS\r\n", "STATUS|0|"},
      {"USER operator\r\n", "UNKNOWN COMMAND"},
  };
  for (const auto& [line, expected] : steps) {
    client.sendLine(line);
    EXPECT_EQ(client.reply(), expected) << line;
  }
  // Neither the right password nor the wrong one may show up in any logged line.
  EXPECT_FALSE(logHas("s3cret")) << "the password never reaches the log";
  EXPECT_FALSE(logHas("wrong"));
}

TEST_F(RemoteServer, LoginIsOffUnlessRequired) {
  // A user name alone does not turn login on; RequireTelnetAuthentication is not set in this test.
  defaults->setString("TelnetUser", "operator");
  RemoteClient client("127.0.0.1", server->port());
  client.sendLine("STATUS\r\n");
  EXPECT_EQ(client.reply(), "STATUS|0|");
}

TEST_F(RemoteServer, WithoutAStoredPasswordNobodyLogsIn) {
  defaults->setBool("RequireTelnetAuthentication", true);
  defaults->setString("TelnetUser", "operator");
  RemoteClient client("127.0.0.1", server->port());
  const std::pair<std::string, std::string> steps[] = {
      {"USER operator\r\n", "USER OK"},
      {"PASS\r\n", "INCORRECT PASSWORD"},
      {"PASS \r\n", "INCORRECT PASSWORD"},
      {"PASS anything\r\n", "INCORRECT PASSWORD"},
  };
  for (const auto& [line, expected] : steps) {
    client.sendLine(line);
    EXPECT_EQ(client.reply(), expected) << line;
  }
  // An empty user name admits nobody either.
  defaults->setString("TelnetUser", "");
  // A new connection sees the changed user name and refuses the empty USER.
  RemoteClient second("127.0.0.1", server->port());
  second.sendLine("USER\r\n");
  EXPECT_EQ(second.reply(), "INCORRECT USER");
}

TEST_F(RemoteServer, FiveFailedLoginsCloseTheConnection) {
  requireLogin("operator", "right");
  RemoteClient client("127.0.0.1", server->port());
  // Counting the unknown user name, PASS d is the fifth failure; after its reply the server closes
  // the connection.
  client.sendLine("USER nobody\r\n");
  client.sendLine("USER operator\r\n");
  client.sendLine("PASS a\r\n");
  client.sendLine("PASS b\r\n");
  client.sendLine("PASS c\r\n");
  const auto first = client.replies(4);
  EXPECT_EQ(first, (std::vector<std::string>{"INCORRECT USER", "USER OK", "INCORRECT PASSWORD", "INCORRECT PASSWORD"}));
  client.sendLine("PASS d\r\n");
  EXPECT_EQ(client.reply(), "INCORRECT PASSWORD");
  EXPECT_TRUE(client.waitForClose());
  // The closed connection leaves the server's list.
  EXPECT_TRUE(spinUntil([&] { return server->tcpConnections().empty(); }, 2000)) << "closed connections are dropped";
  // A new connection starts counting afresh.
  RemoteClient again("127.0.0.1", server->port());
  again.sendLine("USER operator\r\n");
  EXPECT_EQ(again.reply(), "USER OK");
}

TEST_F(RemoteServer, WhenAllPlacesAreTakenTheConnectionIdleLongestMakesRoom) {
  std::vector<std::unique_ptr<RemoteClient>> clients;
  // Fills every place, waiting each time until the server has counted the new connection, so the
  // idle order follows the order of connection.
  for (std::size_t i = 0; i < TCPServer::kMaxConnections; ++i) {
    clients.push_back(std::make_unique<RemoteClient>("127.0.0.1", server->port()));
    ASSERT_TRUE(spinUntil([&] { return server->tcpConnections().size() == i + 1; }, 5000)) << i;
  }
  // The first client keeps working: it is not the one idle longest any more.
  clients[0]->sendLine("STATUS\r\n");
  EXPECT_EQ(clients[0]->reply(), "STATUS|0|");
  RemoteClient console("127.0.0.1", server->port());
  console.sendLine("VERSION\r\n");
  EXPECT_EQ(console.reply(), "VERSION|0|") << "a new connection is never locked out";
  EXPECT_TRUE(clients[1]->waitForClose()) << "the connection idle longest made room";
  EXPECT_TRUE(logHas("makes room for 127.0.0.1"));
  clients[0]->sendLine("STATUS\r\n");
  EXPECT_EQ(clients[0]->reply(), "STATUS|0|");
  clients[2]->sendLine("STATUS\r\n");
  EXPECT_EQ(clients[2]->reply(), "STATUS|0|");
  // Still full: one connection left and one came.
  EXPECT_EQ(server->tcpConnections().size(), TCPServer::kMaxConnections);
}

TEST_F(RemoteServer, RefusingNewWorkClosesTheListenerAndEveryConnection) {
  RemoteClient client("127.0.0.1", server->port());
  client.sendLine("STATUS\r\n");
  EXPECT_EQ(client.reply(), "STATUS|0|");
  const auto port = server->port();
  // Both the queue and the server are told to refuse new work.
  queue.refuseNewWork();
  server->refuseNewWork();
  EXPECT_TRUE(client.waitForClose());
  EXPECT_FALSE(server->isListening());
  RemoteClient late("127.0.0.1", port);
  // The late client must either fail to connect or be closed within 2 s; a connection that stays
  // open fails the check.
  EXPECT_FALSE(late.connected() && !late.waitForClose(2000)) << "no new connection is served";
  EXPECT_TRUE(logHas("Remote control takes no new work"));
}

TEST(LoginGuard, DelayGrowsWithEachFailureUpToFiveSeconds) {
  // Each failure doubles the delay from a quarter second: 1 gives 0.25 and 5 gives 4; 6 would give
  // 8 and is held at 5, as is any higher count; no failures means no delay.
  const std::pair<int, double> cases[] = {{0, 0.0}, {1, 0.25}, {2, 0.5}, {3, 1.0}, {4, 2.0}, {5, 4.0}, {6, 5.0}, {40, 5.0}};
  for (const auto& [failures, seconds] : cases)
    EXPECT_DOUBLE_EQ(automation::LoginGuard::delayAfterFailures(failures), seconds) << failures;
}

// An operator (an address that has logged in before) is never queued behind the checks of other
// addresses, fresh ones or ones with failures behind them, however many wait: here every other
// check is held until the operator's answer has come. A check whose connection has gone by its
// turn costs no derivation.
TEST(LoginGuard, AnOperatorsCheckIsNotQueuedBehindOtherAddresses) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> derivations{0};
  // Each call is counted; the operator's right password returns at once, and every other one
  // blocks until release is set.
  automation::LoginGuard guard([&](const std::string& password, const std::string&) {
    ++derivations;
    if (password == "right") return true;
    std::unique_lock<std::mutex> lock(mutex);
    released.wait(lock, [&] { return release; });
    return false;
  });
  guard.loginSucceeded("10.1.1.1");
  guard.attemptFailed("127.9.9.9");
  int guesses = 0;
  std::optional<bool> operatorAccepted;
  // 61 checks that will block: 60 fresh addresses and the one with a failure.
  for (int i = 0; i < 60; ++i)
    guard.checkPassword("127.1." + std::to_string(i) + ".1", "guess", "", [&](bool) { ++guesses; });
  guard.checkPassword("127.9.9.9", "guess", "", [&](bool) { ++guesses; });
  guard.checkPassword("10.1.1.1", "right", "", [&](bool accepted) { operatorAccepted = accepted; });
  // The wait ends once the operator is answered, while every other check is still held.
  const bool answered = spinUntil([&] { return operatorAccepted.has_value(); }, 30000);
  // Queued behind the held ones: a check whose asker is gone, then one whose asker stays.
  auto gone = std::make_shared<int>(0);
  auto stays = std::make_shared<int>(0);
  bool goneAnswered = false, staysAnswered = false;
  // The shared pointer ties a check to its asker; gone is released before its turn comes, so that
  // check must neither answer nor derive.
  guard.checkPassword("127.2.0.1", "guess", "", [&](bool) { goneAnswered = true; }, gone);
  guard.checkPassword("127.2.0.2", "guess", "", [&](bool) { staysAnswered = true; }, stays);
  gone.reset();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  // Asserted only after the release, so a failure here cannot return while the held checks are
  // still blocked.
  ASSERT_TRUE(answered) << "the operator's check waited behind the others";
  EXPECT_TRUE(*operatorAccepted);
  EXPECT_EQ(guesses, 0);
  EXPECT_TRUE(spinUntil([&] { return guesses == 61 && staysAnswered; }, 30000)) << guesses;
  EXPECT_FALSE(goneAnswered);
  // 61 plus 1 plus 1 is 63; the check whose asker went adds none.
  EXPECT_EQ(derivations.load(), 63);  // 61 guesses, the operator's and the one whose asker stays
}

// On the worker other addresses share, an address whose earlier check still waits goes behind an
// address never seen before: many connections of one address cannot hold up a newcomer.
TEST(LoginGuard, ANewcomerGoesBeforeAnAddressWithACheckWaiting) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::vector<std::string> order;
  // Each call records its password in the order it runs and then blocks until release.
  automation::LoginGuard guard([&](const std::string& password, const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    order.push_back(password);
    released.wait(lock, [&] { return release; });
    return false;
  });
  int answered = 0;
  // Three checks from one address, then one from an address not seen before.
  for (const char* password : {"x1", "x2", "x3"})
    guard.checkPassword("127.3.0.1", password, "", [&](bool) { ++answered; });
  guard.checkPassword("127.3.0.2", "newcomer", "", [&](bool) { ++answered; });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(spinUntil([&] { return answered == 4; }, 30000)) << answered;
  std::lock_guard<std::mutex> lock(mutex);
  // x1 was already running; the newcomer went ahead of the two checks that address still had
  // waiting.
  EXPECT_EQ(order, (std::vector<std::string>{"x1", "newcomer", "x2", "x3"}));
}

// Seconds from sending line until the next reply arrives.
double secondsToReply(RemoteClient& client, const std::string& line, std::string* reply) {
  // Times from just before sending to the reply's arrival, waiting up to 20 s for it.
  const auto start = std::chrono::steady_clock::now();
  client.send(line);
  *reply = client.reply(20000);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(RemoteServer, FailedLoginsSlowTheNextAttemptsOfTheirAddressUntilOneSucceeds) {
  requireLogin("operator", "right");
  // Failures on several connections of one address add up: the cells of one console share it.
  for (int i = 0; i < 3; ++i) {
    RemoteClient guesser("127.0.0.1", server->port());
    guesser.sendLine("USER operator\r\n");
    guesser.send("PASS guess\r\n");
    ASSERT_EQ(guesser.replies(2, 20000), (std::vector<std::string>{"USER OK", "INCORRECT PASSWORD"}));
  }
  // Three failures: the next attempt of this address waits at least one second.
  RemoteClient operatorCell("127.0.0.1", server->port());
  std::string reply;
  // Three failures give a delay of 1 s by the table above, and 0.9 allows for timer slack; USER
  // and PASS each wait their turn.
  EXPECT_GE(secondsToReply(operatorCell, "USER operator\r\n", &reply), 0.9);
  EXPECT_EQ(reply, "USER OK");
  EXPECT_GE(secondsToReply(operatorCell, "PASS right\r\n", &reply), 0.9) << "each attempt takes its turn";
  EXPECT_EQ(reply, "PASS OK");
  // The success cleared the address's record: its next attempt has no turn to wait for, and a
  // new failure starts from the first delay.
  EXPECT_EQ(server->loginGuard().failures("127.0.0.1"), 0);
  RemoteClient after("127.0.0.1", server->port());
  after.send("USER operator\r\n");
  EXPECT_EQ(after.reply(20000), "USER OK");
}

TEST_F(RemoteServer, ConnectionsThatNeverLogInCannotPushOutALoggedInOperator) {
  requireLogin("operator", "right");
  RemoteClient operatorCell("127.0.0.1", server->port());
  operatorCell.sendLine("USER operator\r\n");
  operatorCell.sendLine("PASS right\r\n");
  ASSERT_EQ(operatorCell.replies(2, 20000), (std::vector<std::string>{"USER OK", "PASS OK"}));
  // Every place is taken, and taken again, by connections that never log in.
  std::vector<std::unique_ptr<RemoteClient>> strangers;
  // kMaxConnections + 8 strangers plus the operator make kMaxConnections + 9 connections, so at
  // least 9 have to make room; the short spin lets the server accept each one in turn.
  for (std::size_t i = 0; i < TCPServer::kMaxConnections + 8; ++i) {
    strangers.push_back(std::make_unique<RemoteClient>("127.0.0.1", server->port()));
    spinUntil([&] { return false; }, 5);
  }
  ASSERT_TRUE(spinUntil([&] { return log->countContaining("makes room") >= 9; }, 10000)) << log->text();
  operatorCell.sendLine("STATUS\r\n");
  EXPECT_EQ(operatorCell.reply(), "STATUS|0|") << "the operator keeps its place";
  // Still full, with the operator among the connections.
  EXPECT_EQ(server->tcpConnections().size(), TCPServer::kMaxConnections);
}

// Peers that never log in chatter while newcomers take their places: a connection whose password
// is being checked keeps its place until the answer, one that has sent USER goes only after every
// peer that has sent no login, and those go in the order they connected, whatever their chatter.
TEST_F(RemoteServer, ALoginUnderWayKeepsItsPlaceAmongChatteringPeersThatNeverLogIn) {
  defaults->setBool("RequireTelnetAuthentication", true);
  defaults->setString("TelnetUser", "operator");
  // A slow hash (seconds per check): the newcomers arrive while the password is being checked.
  defaults->setString(automation::kTelnetPasswordHashKey, automation::hashTelnetPassword("right", 1'000'000));
  // The third argument gives a distinct loopback source address, so the two cells differ from the
  // chatter peers, which all come from 127.0.0.1.
  RemoteClient operatorCell("127.0.0.1", server->port(), "127.0.5.1");
  operatorCell.sendLine("USER operator\r\n");
  ASSERT_EQ(operatorCell.reply(), "USER OK");
  RemoteClient secondCell("127.0.0.1", server->port(), "127.0.5.2");
  secondCell.sendLine("USER operator\r\n");
  ASSERT_EQ(secondCell.reply(), "USER OK");
  std::vector<std::unique_ptr<RemoteClient>> chatter;
  auto chatterOnce = [&](std::unique_ptr<RemoteClient>& peer) {
    peer->send("STATUS\r\n");
    return peer->reply();
  };
  // Chatter fills the remaining kMaxConnections − 2 places, and each peer is asked to
  // authenticate.
  for (std::size_t i = 2; i < TCPServer::kMaxConnections; ++i) {
    chatter.push_back(std::make_unique<RemoteClient>("127.0.0.1", server->port()));
    ASSERT_EQ(chatterOnce(chatter.back()), "PLEASE AUTHENTIFY FIRST") << i;
  }
  ASSERT_EQ(server->tcpConnections().size(), TCPServer::kMaxConnections);
  operatorCell.send("PASS right\r\n");
  // The front connection, the operator's, is watched until its password check is under way.
  ASSERT_TRUE(spinUntil([&] { return server->tcpConnections().front()->isCheckingPassword(); }, 5000));
  const auto checked = server->tcpConnections().front();
  // Every peer that never logs in has spoken since the two cells did.
  for (auto& peer : chatter) ASSERT_EQ(chatterOnce(peer), "PLEASE AUTHENTIFY FIRST");
  constexpr std::size_t kNewcomers = 8;
  // Each of the 8 newcomers has to push out one connection.
  for (std::size_t i = 0; i < kNewcomers; ++i) {
    chatter.push_back(std::make_unique<RemoteClient>("127.0.0.1", server->port()));
    ASSERT_EQ(chatterOnce(chatter.back()), "PLEASE AUTHENTIFY FIRST") << i;
  }
  EXPECT_TRUE(checked->isCheckingPassword()) << "the newcomers came while the password was being checked";
  // The check finishes even though 8 places changed hands meanwhile.
  EXPECT_EQ(operatorCell.reply(60000), "PASS OK") << "the connection being checked kept its place";
  secondCell.send("PASS right\r\n");
  EXPECT_EQ(secondCell.reply(60000), "PASS OK") << "a connection that sent USER outlasts those that sent nothing";
  // The 8 chatter peers that connected first are the ones closed; the rest, newcomers included,
  // still answer.
  for (std::size_t i = 0; i < kNewcomers; ++i) EXPECT_TRUE(chatter[i]->waitForClose()) << "connected first, out first: " << i;
  for (std::size_t i = kNewcomers; i < chatter.size(); ++i) EXPECT_EQ(chatterOnce(chatter[i]), "PLEASE AUTHENTIFY FIRST") << i;
}

TEST_F(RemoteServer, ANewcomerIsRefusedWhenEveryPlaceHoldsAWorkingClient) {
  // Without login, a working client is one that sent a command within the last minute.
  std::vector<std::unique_ptr<RemoteClient>> clients;
  for (std::size_t i = 0; i < TCPServer::kMaxConnections; ++i) {
    clients.push_back(std::make_unique<RemoteClient>("127.0.0.1", server->port()));
    // Each client sends a command and is answered before the next one connects, so every place
    // holds a client that worked within the minute.
    clients.back()->sendLine("STATUS\r\n");
    ASSERT_EQ(clients.back()->reply(), "STATUS|0|") << i;
  }
  RemoteClient late("127.0.0.1", server->port());
  EXPECT_TRUE(late.waitForClose()) << "no working client makes room";
  // The refusal is logged with the refused address.
  EXPECT_TRUE(logHas("places are held by working clients: the connection from 127.0.0.1 is refused"));
  for (auto& client : clients) {
    client->sendLine("VERSION\r\n");
    EXPECT_EQ(client->reply(), "VERSION|0|");
  }
}

TEST_F(RemoteServer, ACorrectLoginIsAnsweredWhileAPasswordAttacksGuessesAreStillQueued) {
  defaults->setBool("RequireTelnetAuthentication", true);
  defaults->setString("TelnetUser", "operator");
  // A hash slow enough that the attack's checks queue up behind each other.
  defaults->setString(automation::kTelnetPasswordHashKey, automation::hashTelnetPassword("right", 50'000));
  // Sixty other hosts on the loopback, each guessing four passwords in one write.
  std::vector<std::unique_ptr<RemoteClient>> attackers;
  for (int host = 2; host < 62; ++host) {
    const std::string source = "127.0.0." + std::to_string(host);
    attackers.push_back(std::make_unique<RemoteClient>("127.0.0.1", server->port(), source.c_str()));
    ASSERT_TRUE(attackers.back()->connected()) << source;
    attackers.back()->send("USER operator\r\nPASS a\r\nPASS b\r\nPASS c\r\nPASS d\r\n");
    spinUntil([] { return false; }, 5);  // the server accepts as it goes
  }
  // Counts the guessing clients with at least n replies so far; the zero timeout reads only what
  // has already arrived.
  auto answered = [&](std::size_t n) {
    std::size_t count = 0;
    for (auto& a : attackers)
      if (RemoteClient::countReplies(a->receiveUntil([](const std::string&) { return true; }, 0)) >= n) ++count;
    return count;
  };
  // Every attacking host has failed once: its next guesses are queued behind.
  ASSERT_TRUE(spinUntil([&] { return answered(2) == attackers.size(); }, 60000));
  // Fewer than all have their fifth reply, so guesses are still waiting.
  ASSERT_LT(answered(5), attackers.size()) << "the attack is still going on";
  // The operator's login is answered ahead of the guesses queued before it.
  RemoteClient operatorCell("127.0.0.1", server->port());
  operatorCell.send("USER operator\r\n");
  EXPECT_EQ(operatorCell.reply(20000), "USER OK");
  operatorCell.send("PASS right\r\n");
  EXPECT_EQ(operatorCell.reply(20000), "PASS OK");
  // Checked after PASS OK: the operator was answered before the guessing clients' checks ran out.
  EXPECT_LT(answered(5), attackers.size()) << "the operator was answered while guesses were still queued";
}

TEST_F(RemoteServer, PasswordChecksDoNotHoldUpOtherClients) {
  defaults->setBool("RequireTelnetAuthentication", true);
  defaults->setString("TelnetUser", "operator");
  // A slow hash (seconds per check) makes the overlap visible.
  defaults->setString(automation::kTelnetPasswordHashKey, automation::hashTelnetPassword("right", 1'000'000));
  RemoteClient slow("127.0.0.1", server->port());
  RemoteClient other("127.0.0.1", server->port());
  slow.sendLine("USER operator\r\n");
  EXPECT_EQ(slow.reply(), "USER OK");
  slow.send("PASS right\r\n");
  // Sent while the slow check runs.
  other.sendLine("STATUS\r\n");
  EXPECT_EQ(other.reply(), "PLEASE AUTHENTIFY FIRST");
  // With a zero timeout, slow has received nothing yet, so other was answered first.
  EXPECT_TRUE(slow.receiveUntil([](const std::string&) { return false; }, 0).empty())
      << "the other client was answered while the password was being checked";
  EXPECT_EQ(slow.reply(30000), "PASS OK");
}

TEST_F(RemoteServer, ConnectionsClosedByTheClientAreDroppedAndLogged) {
  {
    RemoteClient a("127.0.0.1", server->port());
    RemoteClient b("127.0.0.1", server->port());
    ASSERT_TRUE(spinUntil([&] { return server->tcpConnections().size() == 2; }, 2000));
  }
  EXPECT_TRUE(spinUntil([&] { return server->tcpConnections().empty(); }, 2000));
  // Adding and closing are each logged.
  EXPECT_TRUE(logHas("Added connection."));
  EXPECT_TRUE(logHas("Connection closed."));
}

TEST_F(RemoteServer, IPv4AndIPv6ClientsShareOnePort) {
  RemoteClient v4("127.0.0.1", server->port());
  v4.sendLine("STATUS\r\n");
  EXPECT_EQ(v4.reply(), "STATUS|0|");
  // IPv6 is tried only when the server listens on it; there the index 1 is taken and "from six" is
  // the argument.
  if (!server->isListeningOnIPv6()) GTEST_SKIP() << "no IPv6 on this machine";
  RemoteClient v6("::1", server->port());
  ASSERT_TRUE(v6.connected());
  v6.sendLine("STATUS 1 from six\r\n");
  EXPECT_EQ(v6.reply(), "STATUS|0|from six");
}

TEST_F(RemoteServer, APortInUseFailsTheStartWithCode1) {
  TCPServer second(defaults);
  // The same port as the running server, so binding fails.
  second.setPort(server->port());
  automation::TCPServerError error;
  EXPECT_FALSE(second.start(&error));
  EXPECT_EQ(error.code, 1);
  EXPECT_FALSE(second.isListening());
}

TEST_F(RemoteServer, InputWaitsWhileAModalPanelIsUp) {
  RemoteClient client("127.0.0.1", server->port());
  ASSERT_TRUE(spinUntil([&] { return server->tcpConnections().size() == 1; }, 2000));
  {
    // The guard holds the modal gate for the length of this block.
    platform::ModalGate::Guard modal;
    RemoteClient during("127.0.0.1", server->port());  // accepted while the panel is up
    const std::string line = "STATUS\r\n";
    client.sendLine(line);
    // The line has reached the connection (its socket has told it so) and stays unread.
    const auto& waiting = server->tcpConnections().front();
    // The 8 bytes of "STATUS\r\n" wait unread; a connection made during the gate is still accepted
    // (the count reaches 2), and nothing reaches the interpreter or the client.
    EXPECT_TRUE(spinUntil([&] { return waiting->unreadInput() == line.size(); }, 10000));
    EXPECT_TRUE(spinUntil([&] { return server->tcpConnections().size() == 2; }, 10000));
    EXPECT_EQ(waiting->unreadInput(), line.size());
    EXPECT_TRUE(interpreter.answered.empty());
    EXPECT_TRUE(client.received().empty());
  }
  // Once the guard is gone the waiting line is read and answered.
  EXPECT_EQ(client.reply(), "STATUS|0|");
}

TEST_F(RemoteServer, StartUpLogsThePortAndMovesAClearPasswordIntoAHash) {
  // A clear password under the old key.
  defaults->setString("TelnetPassword", "old clear one");
  TCPServer second(defaults);
  ASSERT_TRUE(automation::startRemoteControlServer(second, &queue, 0, *defaults));
  EXPECT_TRUE(logHas("Starting server on port " + std::to_string(second.port())));
  // Start-up removes the clear value, and the same password still checks against what replaced it.
  EXPECT_FALSE(defaults->hasStoredValue("TelnetPassword"));
  EXPECT_TRUE(automation::checkTelnetPassword(*defaults, "old clear one"));

  TCPServer third(defaults);
  // The running server's port, so the start fails and logs error code 1, the code the test above
  // expects.
  EXPECT_FALSE(automation::startRemoteControlServer(third, &queue, server->port(), *defaults));
  EXPECT_TRUE(logHas("Error starting server: TCPServerErrorDomain error 1"));
}

// A deck command overtakes the deck commands still waiting while an answer runs the event loop.
class NestingInterpreter : public automation::RemoteCommandInterpreter {
 public:
  // Holds a reference to a pointer, so the queue can be built after the interpreter and the
  // pointer filled in afterwards.
  explicit NestingInterpreter(RemoteCommandQueue*& queue) : queue_(queue) {}
  void answerCommand(TelnetCommand& command) override {
    answered.push_back(command.commandString());
    if (command.commandString() == "SLOW") {
      // Queues four more commands while SLOW is being answered.
      for (const char* word : {"VTRPLAY", "STATUS", "VTRSTOP", "VTRSHUTTLE"}) {
        auto c = std::make_shared<TelnetCommand>(nullptr);
        c->setCommandString(word);
        queue_->receivedNewCommand(c);
      }
    }
    command.setResponseString("OK");
  }
  std::vector<std::string> answered;

 private:
  RemoteCommandQueue*& queue_;
};

TEST(RemoteCommandQueue, DeckCommandRemovesQueuedDeckCommands) {
  RemoteCommandQueue* queuePointer = nullptr;
  NestingInterpreter interpreter(queuePointer);
  RemoteCommandQueue queue(&interpreter);
  queuePointer = &queue;
  auto slow = std::make_shared<TelnetCommand>(nullptr);
  slow->setCommandString("slow");
  queue.receivedNewCommand(slow);
  // Of the four queued during SLOW, VTRPLAY and VTRSTOP were removed by the deck commands queued
  // after them; STATUS stays, and VTRSHUTTLE, the last deck command, runs.
  EXPECT_EQ(interpreter.answered, (std::vector<std::string>{"SLOW", "STATUS", "VTRSHUTTLE"}));
  EXPECT_TRUE(queue.commandsToProcess().empty());
}

TEST(TCPConnection, PlistTerminationLooksAtTheLastTwelveBytes) {
  using automation::TCPConnection;
  EXPECT_FALSE(TCPConnection::checkForXMLPLISTTermination(""));
  // Twelve bytes are needed: "</plist>" alone is 8 and fails; "xxxx</plist>" and "</plist>" with
  // two line ends are 12 and pass; one more trailing byte pushes the tag out of the last twelve;
  // "</plist x>" is not the tag.
  EXPECT_FALSE(TCPConnection::checkForXMLPLISTTermination("</plist>"));
  EXPECT_TRUE(TCPConnection::checkForXMLPLISTTermination("xxxx</plist>"));
  EXPECT_TRUE(TCPConnection::checkForXMLPLISTTermination("</plist>\r\n\r\n"));
  EXPECT_FALSE(TCPConnection::checkForXMLPLISTTermination("</plist>\r\n\r\n "));
  EXPECT_FALSE(TCPConnection::checkForXMLPLISTTermination("</plist x>\r\n"));
}

TEST(TelnetCommand, RepliesThatCannotBeWrittenAsPropertyListsAnswerError) {
  TelnetCommand command(nullptr);
  // An empty value cannot be written; the reply falls back to ERROR with the "\n\r" ending.
  EXPECT_FALSE(command.setResponsePlist(platform::PlistValue()));
  EXPECT_EQ(command.responseData(), "ERROR\n\r");
  // NaN cannot be written as a property-list real, so this dictionary fails too.
  platform::PlistDictionary bad{{"audio1", platform::PlistValue(std::numeric_limits<double>::quiet_NaN())}};
  EXPECT_FALSE(command.setResponsePlist(platform::PlistValue(bad)));
  platform::PlistDictionary good{{"recordingState", platform::PlistValue("IDLE")}};
  EXPECT_TRUE(command.setResponsePlist(platform::PlistValue(good)));
  EXPECT_NE(command.responseData().find("<key>recordingState</key>"), std::string::npos);
  // A property-list reply ends with "</plist>\n" (9 bytes), not with the "\n\r" of plain replies.
  EXPECT_EQ(command.responseData().substr(command.responseData().size() - 9), "</plist>\n");
}

TEST(RemoteServerName, ChosenFromCustomNameGivenNameOrHostName) {
  auto defaults = std::make_shared<platform::UserDefaults>("com.lumaphore.test.name", testsupport::makeTempDir("defaults") + "/d.plist");
  TCPServer server(defaults);
  server.setBonjourSuffix("-2");
  // The host name's first label gets the suffix, so "studio.local" and "studio.example.com" both
  // give "studio-2"; an empty host name gives an empty name without the suffix.
  EXPECT_EQ(server.chooseServiceName("studio.local"), "studio-2");
  // Without the ".local" ending the short host name is used.
  EXPECT_EQ(server.chooseServiceName("studio.example.com"), "studio-2");
  EXPECT_EQ(server.chooseServiceName("vm"), "vm-2");
  EXPECT_EQ(server.chooseServiceName(""), "");
  // A set name wins over the host name and takes no suffix; an empty custom name is ignored, and a
  // non-empty one wins over both.
  server.setName("Given");
  EXPECT_EQ(server.chooseServiceName("studio.local"), "Given");
  defaults->setString("BonjourCustomName", "");
  EXPECT_EQ(server.chooseServiceName("studio.local"), "Given");
  defaults->setString("BonjourCustomName", "Custom");
  EXPECT_EQ(server.chooseServiceName("studio.local"), "Custom");
}

TEST(RemoteServerWithoutAvahi, PublicationFailsWithOneLogLineAndTheServerRuns) {
  auto log = std::make_shared<LogRecorder>();
  platform::setLogSink(log);
  auto defaults = std::make_shared<platform::UserDefaults>("com.lumaphore.test.nobus", testsupport::makeTempDir("defaults") + "/d.plist");
  // No interpreter behind the queue.
  automation::RemoteCommandQueue queue(nullptr);
  TCPServer server(defaults);
  ASSERT_TRUE(automation::startRemoteControlServer(server, &queue, 0, *defaults));
  // The bus set in kNoSystemBus does not exist, so publication fails and is logged exactly once,
  // while the server still starts.
  EXPECT_EQ(log->countContaining("Bonjour publication failed"), 1);
  testsupport::RemoteClient client("127.0.0.1", server.port());
  client.sendLine("STATUS\r\n");
  EXPECT_EQ(client.reply(), "ERROR") << "a command nobody answers still gets a reply";
  platform::setLogSink(nullptr);
}

}  // namespace
