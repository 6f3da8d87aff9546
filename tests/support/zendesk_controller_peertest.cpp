// The help-desk client against a local HTTPS desk; request bodies are read by Python's json.
#include "help_desk_fixture.h"
#include "common/captured_log.h"
#include "platform/foundation/log_sink.h"
#include "platform/ui/alert_presenter.h"

#include <QTcpServer>
#include <fstream>
#include <functional>

using namespace support;
using testdesk::FakeDesk;
using testdesk::RecordingDelegate;

namespace {
// Returns the desk's latest recorded request, or an empty object when it recorded none, so
// indexing it in an assertion yields empty values instead of crashing.
QJsonObject lastRequest(const FakeDesk& desk) {
  const auto all = desk.requests();
  return all.empty() ? QJsonObject() : all.back();
}
std::string str(const QJsonValue& v) { return v.toString().toStdString(); }
}  // namespace

TEST(ZendeskController, SubmitsANewTicketWithItsUploadedArchive) {
  FakeDesk desk;
  ASSERT_GT(desk.port(), 0);
  RecordingDelegate delegate;
  ZendeskController client(&delegate, desk.settings());
  // Each field lookup is awaited until no request is in flight before the next one starts and
  // before the tag mappings below are checked.
  for (const char* field : {"246855", "254783", "263331"}) {
    client.getTicketFieldsInfoWithID(field);
    ASSERT_TRUE(testdesk::waitFor([&] { return !client.isRequestInFlight(); }));
  }
  EXPECT_EQ(client.zendeskFieldTagForApplicationName("Lumaphore"), "lumaphore_app");
  EXPECT_EQ(client.zendeskFieldTagForApplicationName("Other"), "unknown_application");
  EXPECT_EQ(client.zendeskFieldTagForOSVersion(), "linux_12");
  client.setZendeskFieldTagForDeviceModelName("Acme Studio 5");
  EXPECT_EQ(client.deviceTag(), "acme_studio_5");
  client.setZendeskFieldTagForDeviceModelName("Unknown Box");
  EXPECT_EQ(client.deviceTag(), "unknown_device");
  // The known model is set again, so the ticket created below carries its device tag.
  client.setZendeskFieldTagForDeviceModelName("Acme Studio 5");

  // A plus sign in the address reaches the desk as a plus, not as a blank.
  client.getUserInfoWithZendeskEmail("ann+x@example.com");
  // waitForEvents counts every event the delegate has recorded so far, so each later step waits
  // for one more than the step before.
  ASSERT_TRUE(delegate.waitForEvents(4));
  EXPECT_EQ(delegate.events.back(), "userInfoRetrieved");
  EXPECT_EQ(client.zendeskUserState(), 0);
  EXPECT_EQ(client.zendeskUserID(), "503");
  // The desk records the parsed query; the address must come back with its plus sign intact.
  EXPECT_EQ(str(lastRequest(desk)["query"].toObject()["query"].toArray()[0]), "ann+x@example.com");
  EXPECT_EQ(str(lastRequest(desk)["auth"]), "agent@maker.example/token:abc123");

  const std::string zip = testsupport::makeTempDir("zip") + "/Lumaphore-host-20261213-0100-0.zip";
  // The temporary stream is flushed and closed at the end of this statement, before the upload
  // reads the file.
  std::ofstream(zip, std::ios::binary) << std::string(1000, 'z');
  client.uploadFilesAtPath(zip);
  ASSERT_TRUE(delegate.waitForEvents(5));
  EXPECT_EQ(delegate.events.back(), "token tok-1000");
  const QJsonObject upload = lastRequest(desk);
  EXPECT_EQ(str(upload["content_type"]), "application/binary");
  EXPECT_EQ(str(upload["query"].toObject()["filename"].toArray()[0]), "Lumaphore-host-20261213-0100-0.zip");

  // The description holds a literal backslash-n that must arrive as a newline, while the doubled
  // backslash and the real tab must pass through unchanged; the subject's quotes must survive JSON
  // encoding.
  client.createZendeskTicketWithUploadToken("tok-1000", "Ann", "ann+x@example.com", "No \"picture\"",
                                            "first line\\nsecond \\\\ line\twith tab", "", "Broadcast Co");
  ASSERT_TRUE(delegate.waitForEvents(6));
  EXPECT_EQ(delegate.events.back(), "sent 4242");
  const QJsonObject created = lastRequest(desk);
  // The ticket is sent under the customer's address, not the agent address that the lookup used.
  EXPECT_EQ(str(created["auth"]), "ann+x@example.com/token:abc123");
  // When the desk cannot parse a body, it records body_error instead, and that text is printed if
  // this check fails.
  ASSERT_TRUE(created.contains("body")) << str(created["body_error"]);
  const QJsonObject request = created["body"].toObject()["request"].toObject();
  EXPECT_EQ(str(request["subject"]), "No \"picture\"");
  EXPECT_EQ(str(request["comment"].toObject()["body"]), "first line\nsecond \\\\ line\twith tab");
  EXPECT_EQ(request["comment"].toObject()["uploads"].toArray()[0].toString(), "tok-1000");
  const QJsonArray fields = request["custom_fields"].toArray();
  // The custom fields are compared in order, by id and value; names without a match show up here
  // as their fallback values.
  const std::vector<std::pair<long long, std::string>> expected = {
      {246855, "lumaphore_app"}, {465067, "-"},        {254783, "linux_12"},           {246856, "4.2"},
      {265394, "Broadcast Co"},  {263331, "acme_studio_5"}, {246871, "unknown_video_device"}, {263141, "end-user"},
      {20566173, "unknow_saleschannel"}};
  ASSERT_EQ(fields.size(), static_cast<qsizetype>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fields[i].toObject()["id"].toInteger(), expected[i].first) << i;
    EXPECT_EQ(str(fields[i].toObject()["value"]), expected[i].second) << i;
  }
}

TEST(ZendeskController, ListsOnlyTheCustomersOpenTicketsAndUpdatesOne) {
  FakeDesk desk;
  RecordingDelegate delegate;
  ZendeskController client(&delegate, desk.settings());
  // The lookup gives the client the user and organisation ids that appear in the listing paths
  // below.
  client.getUserInfoWithZendeskEmail("known@example.com");
  ASSERT_TRUE(delegate.waitForEvents(1));
  EXPECT_EQ(client.organizationID(), "77");
  client.getListingRequestsWithEmail("known@example.com");
  ASSERT_TRUE(delegate.waitForEvents(2));
  EXPECT_EQ(delegate.events.back(), "listing");
  std::vector<std::string> listed;
  for (const auto& t : client.relatedTickets()) listed.push_back(t.ticketID + " " + t.subject + " " + t.zendeskApplicationTag);
  // Solved and closed tickets and a colleague's ticket of the organisation stay out; 13 once.
  EXPECT_EQ(listed, (std::vector<std::string>{"11 Own open lumaphore_app", "13 Own pending lumaphore_app",
                                              "31 In copy lumaphore_app"}));
  // The listing makes exactly these four requests, in this order, after the one lookup.
  std::vector<std::string> paths;
  for (const auto& r : desk.requests()) paths.push_back(str(r["path"]));
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v2/users/search.json", "/api/v2/requests.json",
                                             "/api/v2/organizations/77/tickets.json", "/api/v2/users/501/tickets/ccd.json"}));

  // With no upload token, the update's comment must have no uploads key at all.
  client.updateZendeskTicketWithUploadToken(std::nullopt, "13", "It happened \"again\"\\nafter restart", "known@example.com");
  ASSERT_TRUE(delegate.waitForEvents(3));
  EXPECT_EQ(delegate.events.back(), "updated 13");
  const QJsonObject update = lastRequest(desk);
  EXPECT_EQ(str(update["method"]), "PUT");
  EXPECT_EQ(str(update["path"]), "/api/v2/requests/13.json");
  const QJsonObject comment = update["body"].toObject()["request"].toObject()["comment"].toObject();
  EXPECT_EQ(str(comment["body"]), "It happened \"again\"\nafter restart");
  EXPECT_FALSE(comment.contains("uploads"));
}

TEST(ZendeskController, CreatesAnAccountWithoutClaimingTheAddressIsVerified) {
  FakeDesk desk;
  RecordingDelegate delegate;
  ZendeskController client(&delegate, desk.settings());
  client.getUserInfoWithZendeskEmail("new@example.com");
  ASSERT_TRUE(delegate.waitForEvents(1));
  // An unknown address gives state 2. The new account then reads 1, the same state an existing
  // unverified address gives below.
  EXPECT_EQ(client.zendeskUserState(), 2);
  client.createUserWithEmail("new@example.com", "Nell \"N\" New");
  ASSERT_TRUE(delegate.waitForEvents(2));
  EXPECT_EQ(delegate.events.back(), "newUserCreated");
  EXPECT_EQ(client.zendeskUserState(), 1);
  EXPECT_EQ(client.zendeskUserID(), "900");
  const QJsonObject user = lastRequest(desk)["body"].toObject()["user"].toObject();
  EXPECT_EQ(str(user["name"]), "Nell \"N\" New");
  EXPECT_EQ(str(user["email"]), "new@example.com");
  EXPECT_FALSE(user.contains("verified"));
  client.getUserInfoWithZendeskEmail("unverified@example.com");
  ASSERT_TRUE(delegate.waitForEvents(3));
  EXPECT_EQ(client.zendeskUserState(), 1);
  // No request in the whole test uses PUT, so neither account is ever changed afterwards.
  for (const auto& r : desk.requests()) EXPECT_NE(str(r["method"]), "PUT") << "nothing is ever marked verified";
  // Addresses that cannot be sent are not.
  for (const char* bad : {"", "no-at", "two@@x.y", "a b@x.y", "@x.y", "x@"}) EXPECT_FALSE(isSendableEmailAddress(bad)) << bad;
}

TEST(ZendeskController, ErrorStatusesReachTheirHandlersAsFailures) {
  // Each --status pair sets the answer code for one path, one pair for each request made below.
  FakeDesk desk({"--status", "/api/v2/users/search.json=404", "--status", "/api/v2/requests.json=422", "--status",
                 "/api/v2/requests/13.json=500", "--status", "/api/v2/uploads.json=413"});
  RecordingDelegate delegate;
  ZendeskController client(&delegate, desk.settings());
  client.getUserInfoWithZendeskEmail("known@example.com");
  ASSERT_TRUE(delegate.waitForEvents(1));
  EXPECT_EQ(delegate.events.back(), "userInfoRetrievedFailed");

  client.createZendeskTicketWithUploadToken(std::nullopt, "A", "known@example.com", "T", "D", "C", "");
  ASSERT_TRUE(delegate.waitForEvents(2));
  EXPECT_EQ(delegate.events.back(), "creationFailed");
  // The creation alert has a space after the colon and the update alert has none; each is matched
  // exactly as it is written.
  EXPECT_NE(delegate.lastText.find("We could not create your support ticket.\n\nError Code: 422 "), std::string::npos)
      << delegate.lastText;
  // The manual fallback names the desk's own address, which here is the local server.
  EXPECT_NE(delegate.lastText.find("manually create a ticket on our support desk.\nhttps://127.0.0.1:"), std::string::npos);

  client.updateZendeskTicketWithUploadToken(std::nullopt, "13", "R", "known@example.com");
  ASSERT_TRUE(delegate.waitForEvents(3));
  EXPECT_EQ(delegate.events.back(), "updateFailed");
  EXPECT_NE(delegate.lastText.find("Error Code:500 "), std::string::npos) << delegate.lastText;
  EXPECT_NE(delegate.lastText.find("choose \"Gather Logs\""), std::string::npos);

  const std::string zip = testsupport::makeTempDir("zip") + "/a.zip";
  std::ofstream(zip) << "zz";
  client.uploadFilesAtPath(zip);
  ASSERT_TRUE(delegate.waitForEvents(4));
  EXPECT_EQ(delegate.events.back(), "uploadFailed");
  // Exactly four events means each failing request produced one failure event and no success
  // event.
  EXPECT_EQ(delegate.events.size(), 4u) << "no success handler ran";
}

// A captive portal (or a proxy's login page) answers every request 200 with its own HTML page: no
// request may pass for one the desk carried out, and the log names what came back.
TEST(ZendeskController, AnAnswerThatIsNotTheDesksIsAFailure) {
  FakeDesk desk({"--portal"});
  // Log lines are captured for this test only, and the sink is reset at its end.
  auto log = std::make_shared<testsupport::CapturedLog>();
  platform::setLogSink(log);
  RecordingDelegate delegate;
  ZendeskController client(&delegate, desk.settings());
  const std::string zip = testsupport::makeTempDir("zip") + "/a.zip";
  std::ofstream(zip) << "zz";
  struct Case {
    const char* name;
    std::function<void()> request;
    const char* event;
  };
  const Case cases[] = {
      {"lookup", [&] { client.getUserInfoWithZendeskEmail("new@example.com"); }, "userInfoRetrievedFailed"},
      {"new account", [&] { client.createUserWithEmail("new@example.com", "Ann"); }, "creationFailed"},
      {"upload", [&] { client.uploadFilesAtPath(zip); }, "uploadFailed"},
      {"new ticket",
       [&] { client.createZendeskTicketWithUploadToken(std::nullopt, "A", "new@example.com", "T", "D", "C", ""); },
       "creationFailed"},
      {"update", [&] { client.updateZendeskTicketWithUploadToken(std::nullopt, "13", "R", "new@example.com"); },
       "updateFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counts are taken before each request, so each case must add exactly one event and
    // exactly one matching log line of its own.
    const std::size_t before = delegate.events.size();
    const int logged = log->countContaining("The answer is not the support desk's (HTTP 200, text/html");
    c.request();
    ASSERT_TRUE(delegate.waitForEvents(before + 1));
    EXPECT_EQ(delegate.events.back(), c.event);
    EXPECT_EQ(log->countContaining("The answer is not the support desk's (HTTP 200, text/html"), logged + 1);
  }
  EXPECT_NE(delegate.lastText.find("The answer is not the support desk's (HTTP 200, text/html"), std::string::npos)
      << delegate.lastText;
  // No event in the run may be a success: none may start with sent, updated or token, and none may
  // be newUserCreated.
  for (const auto& e : delegate.events)
    EXPECT_TRUE(e.rfind("sent", 0) != 0 && e.rfind("updated", 0) != 0 && e.rfind("token", 0) != 0 && e != "newUserCreated")
        << e;
  platform::setLogSink(nullptr);
}

TEST(ZendeskController, UnreachableDesksFailWithTheConnectionAlert) {
  auto presenter = std::make_shared<platform::ScriptedAlertPresenter>();
  platform::setAlertPresenter(presenter);
  // A refused port: a port that was just free.
  const int freePort = testdesk::refusedPort();
  ASSERT_GT(freePort, 0);
  // --hang leaves the lookup path unanswered, which the time-out case relies on, using a 1500 ms
  // setting.
  FakeDesk desk({"--hang", "/api/v2/users/search.json"});
  struct Case {
    const char* name;
    HelpDeskSettings settings;
  };
  HelpDeskSettings refused = desk.settings();
  refused.port = freePort;
  HelpDeskSettings untrusted = desk.settings();
  // Without the CA file, the desk's certificate is not trusted, so the connection fails.
  untrusted.caCertificatesFile.clear();
  const Case cases[] = {{"refused port", refused}, {"time-out", desk.settings(1500)}, {"unknown certificate", untrusted}};
  for (const auto& c : cases) {
    presenter->clear();
    RecordingDelegate delegate;
    // Each case gets a fresh delegate and client, so events from one case cannot satisfy the next
    // case's wait.
    ZendeskController client(&delegate, c.settings);
    client.getUserInfoWithZendeskEmail("known@example.com");
    // The 30 s wait leaves the time-out case room well beyond its own 1500 ms limit.
    ASSERT_TRUE(delegate.waitForEvents(1, 30000)) << c.name;
    EXPECT_EQ(delegate.events, std::vector<std::string>{"connectionFailed"}) << c.name;
    ASSERT_EQ(presenter->shownCount(), 1u) << c.name;
    EXPECT_EQ(presenter->shown()[0].title, "Error");
    EXPECT_EQ(presenter->shown()[0].message,
              "We could not connect to the Quorvan Support Desk. Check your Internet connection and your Firewall.");
  }
  // Without settings nothing is sent and the wizard is told at once.
  RecordingDelegate delegate;
  // With default settings the failure is reported at once, so the events are checked without any
  // wait.
  ZendeskController client(&delegate, HelpDeskSettings{});
  client.getUserInfoWithZendeskEmail("known@example.com");
  EXPECT_EQ(delegate.events, std::vector<std::string>{"connectionFailed"});
  // The presenter is reset so later tests do not record into this test's script.
  platform::setAlertPresenter(nullptr);
}
