// The help desk's replies on any bytes: each read (the text between two 0xFF bytes) is one reply
// with status 200, its first byte picking the request it answers, handed to one client in turn.
// Never a fault; every reply ends in exactly one answer to the window (the ticket fields' may end
// in none: their tags then stay unknown), and what the client keeps is what the reply says:
// an identifier sent as a number is that whole number, read back with from_chars, or none at all;
// every listed ticket has an identifier. The reference reads the reply with QJsonDocument alone.
#include "fuzz_support.h"
#include "support/zendesk_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <charconv>
#include <cmath>
#include <string>

namespace support {

struct ZendeskReplyHarness {
  static constexpr unsigned kRequests = 9;  // the client's Handler values
  static void reply(ZendeskController& client, unsigned request, const QByteArray& body) {
    client.handleReply(static_cast<ZendeskController::Handler>(request), body, 200, "application/json");
  }
};

}  // namespace support

namespace {

struct CountingDelegate : support::ZendeskControllerDelegate_Protocol {
  void newUserCreated() override { ++answers; }
  void userInfoRetrieved() override { ++answers; }
  void zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& id) override { answer(id); }
  void zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(const std::string& id) override { answer(id); }
  void ticketListingRetrieved() override { ++answers; }
  void filesUploadedWithToken(const std::string& token) override {
    fuzzsupport::check(!token.empty(), "an upload token is never empty");
    ++answers;
  }
  void filesUploadFailedErrorDescription(const std::string&) override { ++answers; }
  void zendeskConnectionDidFail() override { ++answers; }
  void ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string& id) override { answer(id); }
  void userInfoRetrievedFailed() override { ++answers; }
  void creationTicketFailedErrorDescription(const std::string&) override { ++answers; }
  void updateTicketFailedErrorDescription(const std::string&) override { ++answers; }
  support::SupportInformation applicationInfo() override { return {}; }

  void answer(const std::string& id) {
    fuzzsupport::check(!id.empty(), "a success names its identifier");
    ++answers;
  }
  int answers = 0;
};

// An identifier as the reply gives it, read independently: a string as it is; a number only when
// it is a whole one that a double holds exactly (every id the desk gives is), else none.
std::string referenceId(const QJsonValue& value) {
  if (value.isString()) return value.toString().toStdString();
  if (!value.isDouble()) return {};
  const double d = value.toDouble();
  if (!(std::fabs(d) <= 9007199254740992.0) || std::trunc(d) != d) return {};
  return std::to_string(static_cast<long long>(d));
}

// The number an identifier's text reads as with from_chars, when all of it is one.
bool readsAsWholeNumber(const std::string& id, long long& n) {
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  return ec == std::errc() && end == id.data() + id.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::setUpProcessWithApplication(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CountingDelegate delegate;
  // Not configured: a follow-up request (the listings' next page) fails at once, without a network.
  support::ZendeskController client(&delegate, support::HelpDeskSettings{});
  for (std::string_view read : fuzzsupport::readsOf(fuzzsupport::asText(data, size), size + 1)) {
    const auto input = fuzzsupport::pick(reinterpret_cast<const std::uint8_t*>(read.data()), read.size(),
                                         support::ZendeskReplyHarness::kRequests);
    if (!input) continue;
    const QByteArray body(reinterpret_cast<const char*>(input->data), static_cast<qsizetype>(input->size));
    const int before = delegate.answers;
    const std::string userBefore = client.zendeskUserID();
    support::ZendeskReplyHarness::reply(client, input->mode, body);
    const int answers = delegate.answers - before;
    fuzzsupport::check(answers == 1 || (answers == 0 && input->mode == 0), "one answer to each reply");

    // The account replies: taken exactly when the reference takes them, with the reference's id.
    if (input->mode == 1 || input->mode == 2) {
      QJsonParseError error{};
      const QJsonDocument document = QJsonDocument::fromJson(body, &error);
      const QJsonObject root = document.object();
      const QJsonValue id = input->mode == 1 ? root.value("users").toArray().first().toObject().value("id")
                                             : root.value("user").toObject().value("id");
      const bool taken = error.error == QJsonParseError::NoError && document.isObject() &&
                         (input->mode == 1 ? root.value("users").isArray()
                                           : root.value("user").isObject() && !referenceId(id).empty());
      const std::string& userID = client.zendeskUserID();
      fuzzsupport::check(userID == (taken ? referenceId(id) : userBefore), "the account id is the one sent");
      long long n = 0;
      if (taken && id.isDouble() && !userID.empty())
        fuzzsupport::check(readsAsWholeNumber(userID, n) && static_cast<double>(n) == id.toDouble(),
                           "a numeric account id reads back as the number sent");
    }
    fuzzsupport::check(client.zendeskUserState() >= 0 && client.zendeskUserState() <= 2, "a known account state");
    for (const auto& ticket : client.relatedTickets())
      fuzzsupport::check(!ticket.ticketID.empty(), "every listed ticket has an identifier");
  }
  return 0;
}
