#pragma once
// The help-desk client: a Zendesk desk reached through its REST interface (version 2) over HTTPS,
// one request at a time. It reads three ticket fields' options, looks up and creates the
// customer's account, lists the customer's open tickets, uploads the support zip and creates or
// updates a ticket. Replies are parsed as JSON; results and failures go to the delegate.
#include "support/quorvan_application.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QNetworkReply>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

class ZendeskControllerDelegate_Protocol {
 public:
  virtual ~ZendeskControllerDelegate_Protocol() = default;
  virtual void newUserCreated() {}
  virtual void userInfoRetrieved() {}
  virtual void zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& ticketID) { (void)ticketID; }
  virtual void zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(const std::string& ticketID) { (void)ticketID; }
  virtual void ticketListingRetrieved() {}
  virtual void filesUploadedWithToken(const std::string& token) { (void)token; }
  // The desk refused the upload: a failure of the ticket it was meant for.
  virtual void filesUploadFailedErrorDescription(const std::string& errorText) { (void)errorText; }
  virtual void zendeskConnectionDidFail() {}
  virtual void ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string& fieldID) { (void)fieldID; }
  virtual void userInfoRetrievedFailed() {}
  virtual void creationTicketFailedErrorDescription(const std::string& text) { (void)text; }
  virtual void updateTicketFailedErrorDescription(const std::string& text) { (void)text; }
  virtual SupportInformation applicationInfo() = 0;
};

// Where the desk is and how the client is known to it. Read from the user defaults "HelpDeskHost",
// "HelpDeskPort", "HelpDeskAgentEmail", "HelpDeskAPICredential" and "HelpDeskCACertificates" (a
// PEM file of further certificate authorities); there are no built-in values.
struct HelpDeskSettings {
  std::string host;
  int port = 0;                  // 0: the HTTPS default
  std::string agentEmail;
  std::string credential;        // the API token as the desk gave it ("token:…" form included)
  std::string caCertificatesFile;
  int transferTimeoutMs = 60000;

  static HelpDeskSettings fromDefaults();
  // All three of host, agent address and credential are set.
  bool isComplete() const { return !host.empty() && !agentEmail.empty() && !credential.empty(); }
  // "https://host[:port]", empty when the host is not a valid host name.
  std::string webAddress() const;
};

struct TicketEntry {
  std::string subject;
  bool selected = false;
  std::string ticketID;
  std::string zendeskApplicationTag;
};

struct FieldOption {
  std::string name, value;
};

// An e-mail address the client will send: one "@" with text on both sides, no blanks or control
// characters, at most 254 characters.
bool isSendableEmailAddress(const std::string& address);

class ZendeskController : public QObject {
  Q_OBJECT
 public:
  ZendeskController(ZendeskControllerDelegate_Protocol* delegate, HelpDeskSettings settings);
  ~ZendeskController() override;

  const HelpDeskSettings& settings() const { return settings_; }
  void setSettings(HelpDeskSettings settings) { settings_ = std::move(settings); }

  // Requests.
  void getTicketFieldsInfoWithID(const std::string& fieldID);
  void getUserInfoWithZendeskEmail(const std::string& address);
  void createUserWithEmail(const std::string& address, const std::string& loginName);
  void getListingRequestsWithEmail(const std::string& address);
  void uploadFilesAtPath(const std::string& zipPath);
  void createZendeskTicketWithUploadToken(const std::optional<std::string>& token, const std::string& name,
                                          const std::string& email, const std::string& title,
                                          const std::string& description, const std::string& company,
                                          const std::string& endUserCompany);
  void updateZendeskTicketWithUploadToken(const std::optional<std::string>& token, const std::string& ticketID,
                                          const std::string& comment, const std::string& email);
  void cancelZendeskConnection();
  bool isRequestInFlight() const { return reply_ != nullptr; }

  int zendeskUserState() const { return userState_; }
  const std::string& zendeskUserID() const { return userID_; }
  const std::string& organizationID() const { return organizationID_; }
  std::vector<TicketEntry>& relatedTickets() { return relatedTickets_; }
  const std::map<std::string, std::vector<FieldOption>>& ticketFieldsInfoDict() const { return fields_; }

  std::string zendeskFieldTagForApplicationName(const std::string& name) const;
  std::string zendeskFieldTagForOSVersion() const;
  void setZendeskFieldTagForDeviceModelName(const std::string& modelName);
  const std::string& deviceTag() const { return deviceTag_; }
  std::string gatherApplicationName() const;
  std::string gatherVersion() const;

  // The JSON bodies (raw texts in; the two-character escapes "\n" and "\t" of the support case's
  // texts become line feeds and tabs again).
  QByteArray ticketCreationBody(const std::optional<std::string>& token, const std::string& title,
                                const std::string& description, const std::string& company,
                                const std::string& endUserCompany) const;
  static QByteArray ticketUpdateBody(const std::optional<std::string>& token, const std::string& comment);

 private:
  // The fuzz harness of the desk's replies hands them to handleReply without a network.
  friend struct ZendeskReplyHarness;

  enum class Handler { TicketField, UserInfo, NewUser, ListingRequests, ListingOrganization, ListingCcd, Upload,
                       TicketSent, TicketUpdated };
  void start(const QString& method, const QString& pathAndQuery, const std::string& authorizationEmail,
             const QByteArray& contentType, const QByteArray& body, Handler handler);
  void finished(QNetworkReply* reply, Handler handler);
  void failWithStatus(Handler handler, int status, const std::string& errorText);
  void handleReply(Handler handler, const QByteArray& body, int status, const std::string& contentType);
  static bool isDeskAnswer(Handler handler, const QJsonObject& root);
  void readAccount(const QJsonObject& user);
  void appendTickets(const QJsonArray& tickets, bool onlyOwn);
  void getListingRequestsWithCurrentOrganization();
  void getListingRequestsWithCcd();
  QUrl deskURL(const QString& pathAndQuery) const;

  ZendeskControllerDelegate_Protocol* delegate_;
  HelpDeskSettings settings_;
  QNetworkAccessManager manager_;
  QPointer<QNetworkReply> reply_;
  std::vector<TicketEntry> relatedTickets_;
  std::string userID_;
  int userState_ = 2;
  std::string organizationID_ = "null";
  std::string deviceTag_ = "unknown_device";
  std::map<std::string, std::vector<FieldOption>> fields_;
};

}  // namespace support
