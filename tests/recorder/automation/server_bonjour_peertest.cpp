// The remote-control server's Bonjour publication against a real Avahi daemon in a network
// namespace, seen by avahi-browse on the other side; and a server with no daemon to talk to.
#include "recorder/automation/command_queue.h"
#include "recorder/automation/tcp_server.h"

#include "common/captured_log.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "remote_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>


using automation::TCPServer;
using testsupport::AvahiNetns;
using testsupport::spinUntil;

namespace {


std::shared_ptr<platform::UserDefaults> freshDefaults() {
  return std::make_shared<platform::UserDefaults>("com.lumaphore.test.bonjour",
                                                  testsupport::makeTempDir("defaults") + "/d.plist");
}

bool browseSees(const AvahiNetns& netns, const std::string& escapedName, int port, std::string* output) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto r = netns.exec("b", {"avahi-browse", "-rpt", "_lumaphore._tcp"}, 20000);
    *output = r.out + r.err;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      const auto end = r.out.find('\n', pos);
      const std::string line = r.out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (line.rfind("=;", 0) == 0 && line.find(";IPv4;" + escapedName + ";_lumaphore._tcp;local;") != std::string::npos &&
          line.find(";10.213.77.1;" + std::to_string(port) + ";") != std::string::npos)
        return true;
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  return false;
}

// One pair of namespaces for the program: libdbus keeps the first bus address it was given.
class RemoteServerBonjour : public testsupport::AvahiSideATest {
 protected:
};

TEST_F(RemoteServerBonjour, DefaultNameIsTheAvahiHostNameWithTheSuffix) {
  auto defaults = freshDefaults();
  automation::RemoteCommandQueue queue(nullptr);
  TCPServer server(defaults);
  server.setBonjourSuffix(" (2)");
  ASSERT_TRUE(automation::startRemoteControlServer(server, &queue, 0, *defaults));
  EXPECT_EQ(server.name(), "lumaphore-peer-a (2)");
  ASSERT_TRUE(spinUntil([&] { return server.publisher().isEstablished(); }, 15000));
  std::string output;
  EXPECT_TRUE(browseSees(*netns_, "lumaphore-peer-a\\032\\0402\\041", server.port(), &output)) << output;
}

TEST_F(RemoteServerBonjour, CustomNameFromTheDefaultsIsPublished) {
  auto defaults = freshDefaults();
  defaults->setString("BonjourCustomName", "Studio B");
  automation::RemoteCommandQueue queue(nullptr);
  TCPServer server(defaults);
  ASSERT_TRUE(automation::startRemoteControlServer(server, &queue, 0, *defaults));
  EXPECT_EQ(server.name(), "Studio B");
  ASSERT_TRUE(spinUntil([&] { return server.publisher().isEstablished(); }, 15000));
  std::string output;
  EXPECT_TRUE(browseSees(*netns_, "Studio\\032B", server.port(), &output)) << output;
}

// A stored recorder name longer than one DNS label (74 bytes) is published cut to 63 bytes, and
// the log says so; as stored, Avahi would refuse it and no console would find the recorder.
TEST_F(RemoteServerBonjour, NameLongerThanADnsLabelIsPublishedShortened) {
  auto log = std::make_shared<testsupport::CapturedLog>();
  platform::setLogSink(log);
  auto defaults = freshDefaults();
  const std::string name = "Studio A - Camera Two - Evening News Remote Unit - Lumaphore Recorder One!";
  ASSERT_EQ(name.size(), 74u);
  defaults->setString("BonjourCustomName", name);
  automation::RemoteCommandQueue queue(nullptr);
  TCPServer server(defaults);
  ASSERT_TRUE(automation::startRemoteControlServer(server, &queue, 0, *defaults));
  platform::setLogSink(nullptr);
  EXPECT_EQ(server.name(), name.substr(0, 63));
  EXPECT_TRUE(log->contains("is 74 bytes, more than the 63 a Bonjour name may have: it is published as \"" +
                            name.substr(0, 63) + "\""))
      << log->text();
  ASSERT_TRUE(spinUntil([&] { return server.publisher().isEstablished(); }, 15000));
  std::string output;
  std::string escaped;
  for (char c : name.substr(0, 63)) escaped += c == ' ' ? std::string("\\032") : std::string(1, c);  // as avahi-browse shows it
  EXPECT_TRUE(browseSees(*netns_, escaped, server.port(), &output)) << output;
}


}  // namespace
