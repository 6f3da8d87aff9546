/*
 * Starts a local HTTPS help desk as a python3 child process and gives tests what they need to talk
 * to it and to check what it saw. Certificates::get builds, lazily and once per program, a CA, a
 * server certificate that CA signs, and a separate self-signed pair. FakeDesk passes one of those
 * pairs to the script, learns the port from the script's first output line, and hands out settings
 * that point the client at the test CA. The desk appends each request to a JSON-lines log, which
 * requests() rereads. RecordingDelegate turns each controller callback into a string in events,
 * and waitFor pumps the Qt event loop so those callbacks can arrive while a test waits.
 */
#pragma once
// A local HTTPS help desk (tests/peers/help_desk/fake_desk.py) with a certificate authority made
// by openssl for the test, and a delegate that records what the client tells it.
#include "support/zendesk_controller.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace testdesk {

// The CA and the server certificate for 127.0.0.1, made once per test program; and a self-signed
// certificate for 127.0.0.1 that no authority vouches for.
struct Certificates {
  std::string ca, cert, key;
  std::string selfSignedCert, selfSignedKey;
  // Function-local static: the lambda runs on the first call only, and every later call returns
  // the same paths. A failing openssl step is only recorded as a test failure by EXPECT_EQ, so the
  // paths are returned even if a file was not made.
  static const Certificates& get() {
    static Certificates c = [] {
      Certificates made;
      const std::string dir = testsupport::makeTempDir("certs");
      made.ca = dir + "/ca.pem";
      made.cert = dir + "/server.pem";
      made.key = dir + "/server.key";
      const auto run = [](std::vector<std::string> args) {
        const auto r = testsupport::runProgram("openssl", args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
      };
      // -nodes leaves each key unencrypted so the desk can load it without a passphrase; the CA
      // key is kept in the temp dir so the signing step below can use it.
      run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test Desk CA", "-keyout",
           dir + "/ca.key", "-out", made.ca});
      run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", made.key, "-out",
           dir + "/server.csr"});
      std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n";
      run({"x509", "-req", "-in", dir + "/server.csr", "-CA", made.ca, "-CAkey", dir + "/ca.key", "-CAcreateserial",
           "-days", "2", "-extfile", dir + "/ext.cnf", "-out", made.cert});
      made.selfSignedCert = dir + "/self-signed.pem";
      made.selfSignedKey = dir + "/self-signed.key";
      // Same subject and subjectAltName as the signed one, so the name matches and the only
      // difference is that no chain leads to the test CA.
      run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
           "subjectAltName=IP:127.0.0.1", "-keyout", made.selfSignedKey, "-out", made.selfSignedCert});
      return made;
    }();
    return c;
  }
};

// A port on 127.0.0.1 that was just free: a connection to it is refused.
inline int refusedPort() {
  QTcpServer probe;
  // The listener closes when probe leaves scope, so the port is free again on return; 0 means
  // listen failed.
  return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// Polls done while pumping events in slices of at most 50 ms until it holds or timeoutMs passes,
// then checks once more so a condition met during the last pass still counts; false means timeout.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

class FakeDesk {
 public:
  // selfSigned: the desk shows the self-signed certificate instead of the one the CA signed.
  explicit FakeDesk(const std::vector<std::string>& extraArgs = {}, bool selfSigned = false) {
    // Each desk gets its own temp dir, so the log starts empty and requests() sees only this
    // desk's traffic.
    log_ = testsupport::makeTempDir("desk") + "/requests.jsonl";
    const Certificates& c = Certificates::get();
    QStringList args{QString::fromStdString(testsupport::sourceDir() + "/tests/peers/help_desk/fake_desk.py"),
                     QString::fromStdString(selfSigned ? c.selfSignedCert : c.cert),
                     QString::fromStdString(selfSigned ? c.selfSignedKey : c.key), QString::fromStdString(log_)};
    for (const auto& a : extraArgs) args << QString::fromStdString(a);
    // Script arguments in order: certificate, key, log path, then any extraArgs.
    process_.start("python3", args);
    // Waits up to 30 s for the first output line or for the script to exit; if it exits without
    // printing PORT, port_ stays 0.
    waitFor([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, 30000);
    const QByteArray line = process_.readLine().trimmed();
    // A line such as "PORT 43125" gives 43125; any other first line leaves port_ at 0.
    if (line.startsWith("PORT ")) port_ = line.mid(5).toInt();
  }
  ~FakeDesk() {
    // kill followed by a bounded wait, so a destructor never blocks longer than 5 s on the child.
    process_.kill();
    process_.waitForFinished(5000);
  }
  int port() const { return port_; }

  // timeoutMs becomes transferTimeoutMs; caCertificatesFile points the client at the test CA,
  // which signs the default certificate but not the self-signed one.
  support::HelpDeskSettings settings(int timeoutMs = 60000) const {
    support::HelpDeskSettings s;
    s.host = "127.0.0.1";
    s.port = port_;
    s.agentEmail = "agent@maker.example";
    s.credential = "token:abc123";
    s.caCertificatesFile = Certificates::get().ca;
    s.transferTimeoutMs = timeoutMs;
    return s;
  }

  // The requests received so far, each as the desk logged it.
  std::vector<QJsonObject> requests() const {
    std::vector<QJsonObject> out;
    std::ifstream in(log_);
    // A line that is not a JSON object becomes an empty QJsonObject rather than being skipped, so
    // positions in the vector follow lines in the log.
    for (std::string line; std::getline(in, line);) out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    return out;
  }

 private:
  std::string log_;
  QProcess process_;
  int port_ = 0;
};

struct RecordingDelegate : support::ZendeskControllerDelegate_Protocol {
  std::vector<std::string> events;
  std::string lastText;
  support::SupportInformation applicationInfo() override {
    // Fixed application info that the controller receives whenever it asks the delegate.
    return {{"bundleName", "Lumaphore"}, {"bundleVersion", "4.2"},
            {"macOSVersionString", "Debian GNU/Linux 12 (bookworm)"}};
  }
  void newUserCreated() override { events.push_back("newUserCreated"); }
  void userInfoRetrieved() override { events.push_back("userInfoRetrieved"); }
  // Callbacks that carry a value record it after a space, e.g. "sent 17", so tests compare whole
  // strings.
  void zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& id) override { events.push_back("sent " + id); }
  void zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(const std::string& id) override { events.push_back("updated " + id); }
  void ticketListingRetrieved() override { events.push_back("listing"); }
  void filesUploadedWithToken(const std::string& token) override { events.push_back("token " + token); }
  void filesUploadFailedErrorDescription(const std::string& text) override {
    // Failure callbacks also keep their text in lastText, overwriting any earlier failure's text.
    events.push_back("uploadFailed");
    lastText = text;
  }
  void zendeskConnectionDidFail() override { events.push_back("connectionFailed"); }
  void ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string& id) override { events.push_back("field " + id); }
  void userInfoRetrievedFailed() override { events.push_back("userInfoRetrievedFailed"); }
  void creationTicketFailedErrorDescription(const std::string& text) override {
    events.push_back("creationFailed");
    lastText = text;
  }
  void updateTicketFailedErrorDescription(const std::string& text) override {
    events.push_back("updateFailed");
    lastText = text;
  }
  bool waitForEvents(std::size_t count, int timeoutMs = 60000) {
    // Counts all events since construction, not only those after this call, so count must include
    // ones already recorded.
    return waitFor([&] { return events.size() >= count; }, timeoutMs);
  }
};

}  // namespace testdesk
