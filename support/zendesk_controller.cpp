/*
 * Talks to the help desk's web API for the customer. It looks up or creates the customer's
 * account, lists their open tickets, reads ticket-field options, uploads the support archive, and
 * creates or updates tickets. Every call goes through start, which keeps at most one request in
 * flight. finished routes each reply by its Handler to failWithStatus, or to handleReply, which
 * checks the desk's JSON form, updates the controller's state and tells the delegate. That state
 * feeds later calls: field options supply a new ticket's tags, and the account id filters the
 * listing chain of own requests, organization tickets and tickets in copy.
 */
#include "support/zendesk_controller.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "support/profiler.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace support {

namespace {
// Ticket-field ids kept as strings: keys into fields_ and values compared with idText.
const char* const kApplicationField = "246855";
const char* const kDeviceField = "263331";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The support case keeps line feeds and tabs as two-character escapes; the desk gets them back.
QString rawText(const std::string& text) {
  QString out;
  const QString in = qs(text);
  for (qsizetype i = 0; i < in.size(); ++i) {
    // A backslash followed by n or t becomes a line feed or a tab, and any other backslash, one at
    // the very end included, stays as it is.
    if (in[i] == '\\' && i + 1 < in.size() && (in[i + 1] == 'n' || in[i + 1] == 't')) {
      out += in[i + 1] == 'n' ? '\n' : '\t';
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

// An identifier the desk sends as a string or as a number. A number is one only when it is whole
// and a double holds it exactly (the desk's ids are below 2^53): anything else (1.5, 1e300) is no
// identifier rather than another one, or a conversion out of range.
std::string idText(const QJsonValue& value) {
  if (value.isDouble()) {
    const double id = value.toDouble();
    // The negated comparison rejects NaN too. 12345.0 gives "12345", while 1.5 and 1e300 give
    // empty.
    if (!(std::fabs(id) <= 9007199254740992.0) || std::trunc(id) != id) return {};
    return fmt::format("{}", static_cast<long long>(id));
  }
  if (value.isString()) return value.toString().toStdString();
  return {};
}
}  // namespace

HelpDeskSettings HelpDeskSettings::fromDefaults() {
  HelpDeskSettings s;
  // Without a defaults store every setting keeps its default value.
  if (const auto defaults = platform::UserDefaults::standard()) {
    s.host = defaults->stringForKey("HelpDeskHost");
    s.port = static_cast<int>(defaults->objectForKey("HelpDeskPort").toInt64());
    s.agentEmail = defaults->stringForKey("HelpDeskAgentEmail");
    s.credential = defaults->stringForKey("HelpDeskAPICredential");
    s.caCertificatesFile = defaults->stringForKey("HelpDeskCACertificates");
  }
  return s;
}

std::string HelpDeskSettings::webAddress() const {
  if (host.empty()) return {};
  QUrl url;
  url.setScheme("https");
  // StrictMode makes a host with invalid characters fail, and the validity check below then
  // returns empty instead of a malformed address.
  url.setHost(qs(host), QUrl::StrictMode);
  // A port outside 1 to 65535 is left out, and the https default applies.
  if (port > 0 && port < 65536) url.setPort(port);
  if (!url.isValid() || url.host().isEmpty()) return {};
  return url.toString().toStdString();
}

bool isSendableEmailAddress(const std::string& address) {
  if (address.empty() || address.size() > 254) return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f) return false;
  const auto at = address.find('@');
  // Only a shape check: exactly one '@', neither first nor last, at most 254 bytes and no blanks
  // or control bytes. "a@b" passes, while "@b", "a@" and "a@@b" fail. Bytes above 0x7f pass.
  return at != std::string::npos && at > 0 && at + 1 < address.size() && address.find('@', at + 1) == std::string::npos;
}

ZendeskController::ZendeskController(ZendeskControllerDelegate_Protocol* delegate, HelpDeskSettings settings)
    : delegate_(delegate), settings_(std::move(settings)) {
  // Redirects are followed only to the same scheme, host and port, so the Authorization header is
  // not carried to another origin.
  manager_.setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

// Aborts a request still running so no reply reaches a destroyed controller.
ZendeskController::~ZendeskController() { cancelZendeskConnection(); }

QUrl ZendeskController::deskURL(const QString& pathAndQuery) const {
  const std::string web = settings_.webAddress();
  if (web.empty()) return {};
  return QUrl(qs(web) + pathAndQuery, QUrl::StrictMode);
}

void ZendeskController::cancelZendeskConnection() {
  if (!reply_) return;
  QNetworkReply* reply = reply_;
  // reply_ is cleared and the signals disconnected before abort, because abort can emit finished
  // at once and the aborted reply must not be handled as an answer. deleteLater is used because
  // this may run inside one of the reply's own signals.
  reply_ = nullptr;
  reply->disconnect(this);
  reply->abort();
  reply->deleteLater();
}

void ZendeskController::start(const QString& method, const QString& pathAndQuery, const std::string& authorizationEmail,
                              const QByteArray& contentType, const QByteArray& body, Handler handler) {
  // A new call drops an unanswered older request, and that older one then gets no delegate call.
  cancelZendeskConnection();
  const QUrl url = deskURL(pathAndQuery);
  // Without a valid address or complete settings no request is made, and the delegate hears of it
  // as a connection failure.
  if (!url.isValid() || !settings_.isComplete()) {
    platform::writeToLog("The help desk is not configured (HelpDeskHost, HelpDeskAgentEmail, HelpDeskAPICredential).", true);
    if (delegate_) delegate_->zendeskConnectionDidFail();
    return;
  }
  QNetworkRequest request(url);
  // The network is always asked anew, and no cookies are loaded or stored, so each request rests
  // on its Authorization header alone.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setTransferTimeout(settings_.transferTimeoutMs);
  if (!contentType.isEmpty()) request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
  // Basic authorization with "<email>/<credential>". The email is the agent's address for most
  // calls, and the customer's for listing their requests and for creating or updating their
  // tickets.
  const QByteArray user = QByteArray::fromStdString(authorizationEmail + "/" + settings_.credential);
  request.setRawHeader("Authorization", "Basic " + user.toBase64());
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  if (!settings_.caCertificatesFile.empty()) {
    const auto extra = QSslCertificate::fromPath(qs(settings_.caCertificatesFile));
    if (extra.isEmpty()) platform::writeProblemToLogf("No certificate could be read from {}", settings_.caCertificatesFile);
    // Certificates from the file are added to the default ones rather than replacing them. A file
    // with none is logged, and the request still goes out.
    tls.addCaCertificates(extra);
  }
  request.setSslConfiguration(tls);

  QNetworkReply* reply = manager_.sendCustomRequest(request, method.toLatin1(), body);
  reply_ = reply;
  // The reply is captured so that finished can tell whether it is still the current request.
  connect(reply, &QNetworkReply::finished, this, [this, reply, handler] { finished(reply, handler); });
}

void ZendeskController::finished(QNetworkReply* reply, Handler handler) {
  // Freed on every path, including the early returns below.
  reply->deleteLater();
  // A reply that is no longer current was superseded or cancelled, and is ignored.
  if (reply != reply_) return;
  reply_ = nullptr;
  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No HTTP status means no HTTP answer came back, as after a lookup, TLS or timeout failure; only
  // this case shows the alert.
  if (!statusAttribute.isValid()) {
    platform::writeProblemToLogf("The help desk could not be reached: {}", reply->errorString().toStdString());
    platform::presentAlert({"Error",
                            "We could not connect to the Quorvan Support Desk. Check your Internet connection and your Firewall.",
                            {"OK"}});
    if (delegate_) delegate_->zendeskConnectionDidFail();
    return;
  }
  const int status = statusAttribute.toInt();
  const QByteArray body = reply->readAll();
  // Any status outside 200 to 299 fails before the body is read as JSON.
  if (status < 200 || status > 299) {
    const std::string reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
    const std::string errorText = status >= 400 && status <= 499 ? fmt::format("Error Code: {} {}", status, reason)
                                                                 : fmt::format("Error Code:{} {}", status, reason);
    platform::writeProblemToLogf("{}", errorText);
    failWithStatus(handler, status, errorText);
    return;
  }
  const std::string contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString().toStdString();
  handleReply(handler, body, status, contentType);
}

void ZendeskController::failWithStatus(Handler handler, int status, const std::string& errorText) {
  if (!delegate_) return;
  // A 4xx refusal sends the customer to the desk's web address. Any other status, including a 2xx
  // reply in the wrong form, suggests trying later or gathering logs.
  const bool refused = status >= 400 && status <= 499;
  const std::string desk = settings_.webAddress();
  const auto text = [&](const char* verb) {
    return refused ? fmt::format("We could not {} your support ticket.\n\n{}\n\nPlease try again or manually create a "
                                 "ticket on our support desk.\n{}.",
                                 verb, errorText, desk)
                   : fmt::format("We could not {} your support ticket.\n\n{}\n\nPlease try again later or choose "
                                 "\"Gather Logs\" and send us the logs by email.",
                                 verb, errorText);
  };
  switch (handler) {
    case Handler::TicketSent:
    case Handler::NewUser:  // without an account no ticket can be filed
      delegate_->creationTicketFailedErrorDescription(text("create"));
      break;
    case Handler::TicketUpdated: delegate_->updateTicketFailedErrorDescription(text("update")); break;
    case Handler::Upload: delegate_->filesUploadFailedErrorDescription(errorText); break;
    case Handler::UserInfo: delegate_->userInfoRetrievedFailed(); break;
    case Handler::ListingRequests:
    case Handler::ListingOrganization:
    case Handler::ListingCcd: delegate_->ticketListingRetrieved(); break;  // what was listed so far
    case Handler::TicketField: break;  // the tags then stay unknown
  }
}

// Whether a reply has the desk's form for its request: a JSON object holding what the request
// returns. A captive portal or a proxy's login page answers every request 200 with a page of its
// own, which must not pass for an empty answer of the desk.
bool ZendeskController::isDeskAnswer(Handler handler, const QJsonObject& root) {
  using H = Handler;
  switch (handler) {
    case H::TicketField: return root.value("ticket_field").isObject();
    case H::UserInfo: return root.value("users").isArray();
    case H::NewUser: return root.value("user").isObject() && !idText(root.value("user").toObject().value("id")).empty();
    case H::ListingRequests: return root.value("requests").isArray();
    case H::ListingOrganization:
    case H::ListingCcd: return root.value("tickets").isArray();
    case H::Upload: return root.value("upload").isObject();
    case H::TicketSent:
    case H::TicketUpdated:
      return root.value("request").isObject() && !idText(root.value("request").toObject().value("id")).empty();
  }
  // Reached only for a value outside the enumerators.
  return false;
}

void ZendeskController::handleReply(Handler handler, const QByteArray& body, int status, const std::string& contentType) {
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
  const QJsonObject root = document.object();
  // A reply failing the check goes to failWithStatus with its 2xx status, so it is reported like a
  // server error rather than as a refusal.
  if (parseError.error != QJsonParseError::NoError || !document.isObject() || !isDeskAnswer(handler, root)) {
    const std::string errorText = fmt::format("The answer is not the support desk's (HTTP {}, {})", status,
                                              contentType.empty() ? std::string("no content type") : contentType);
    platform::writeProblemToLogf("{}: {}", errorText,
                                 parseError.error != QJsonParseError::NoError ? parseError.errorString().toStdString()
                                                                              : std::string("not the desk's form"));
    failWithStatus(handler, status, errorText);
    return;
  }
  switch (handler) {
    case Handler::TicketField: {
      const QJsonObject field = root.value("ticket_field").toObject();
      const std::string id = idText(field.value("id"));
      if (id.empty()) return;
      std::vector<FieldOption> options;
      // Options without both a name and a value are dropped, and the list replaces any kept for
      // the same field id.
      for (const auto& option : field.value("custom_field_options").toArray()) {
        const QJsonObject o = option.toObject();
        if (o.contains("name") && o.contains("value"))
          options.push_back({o.value("name").toString().toStdString(), o.value("value").toString().toStdString()});
      }
      fields_[id] = std::move(options);
      if (delegate_) delegate_->ticketFieldsInfoRetrievedWithFieldUniqueID(id);
      return;
    }
    case Handler::UserInfo: {
      const QJsonArray users = root.value("users").toArray();
      // Only the first user found is read. An empty result hands readAccount an empty object,
      // which marks the account as missing.
      readAccount(users.isEmpty() ? QJsonObject() : users.first().toObject());
      if (delegate_) delegate_->userInfoRetrieved();
      return;
    }
    case Handler::NewUser:
      readAccount(root.value("user").toObject());
      if (delegate_) delegate_->newUserCreated();
      return;
    case Handler::ListingRequests:
      appendTickets(root.value("requests").toArray(), false);
      // Only the "null" marker set by readAccount skips the organization listing and goes straight
      // to the copy listing.
      if (organizationID_ == "null") {
        getListingRequestsWithCcd();
        return;
      }
      getListingRequestsWithCurrentOrganization();
      return;
    case Handler::ListingOrganization:
      appendTickets(root.value("tickets").toArray(), true);
      getListingRequestsWithCcd();
      return;
    case Handler::ListingCcd: {
      appendTickets(root.value("tickets").toArray(), true);
      // Keeps the first entry of each ticket id in order, so a ticket listed both as the
      // customer's request and in copy appears once.
      std::set<std::string> seen;
      std::vector<TicketEntry> unique;
      for (auto& entry : relatedTickets_)
        if (seen.insert(entry.ticketID).second) unique.push_back(std::move(entry));
      relatedTickets_ = std::move(unique);
      if (delegate_) delegate_->ticketListingRetrieved();
      return;
    }
    case Handler::Upload: {
      const QString token = root.value("upload").toObject().value("token").toString();
      if (token.isEmpty()) {
        if (delegate_) delegate_->filesUploadFailedErrorDescription("The desk gave no upload token.");
        return;
      }
      if (delegate_) delegate_->filesUploadedWithToken(token.toStdString());
      return;
    }
    case Handler::TicketSent:
    case Handler::TicketUpdated: {
      // isDeskAnswer has already made sure this id is not empty.
      const std::string id = idText(root.value("request").toObject().value("id"));
      if (!delegate_) return;
      if (handler == Handler::TicketSent)
        delegate_->zendeskTicketSentSuccessFullyWithTicketUniqueID(id);
      else
        delegate_->zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(id);
      return;
    }
  }
}

void ZendeskController::readAccount(const QJsonObject& user) {
  // userState_ becomes 2 when there is no usable id, 0 for a verified account and 1 for an
  // unverified one.
  userID_ = idText(user.value("id"));
  if (userID_.empty()) {
    userState_ = 2;
    return;
  }
  userState_ = user.value("verified").toBool() ? 0 : 1;
  // The organization changes only when the key is present. A present but null or non-numeric value
  // becomes the "null" marker, and an absent key keeps the previous value.
  if (user.contains("organization_id")) {
    const std::string organization = idText(user.value("organization_id"));
    organizationID_ = organization.empty() ? "null" : organization;
  }
}

void ZendeskController::appendTickets(const QJsonArray& tickets, bool onlyOwn) {
  for (const auto& item : tickets) {
    const QJsonObject t = item.toObject();
    const std::string status = t.value("status").toString().toStdString();
    // Tickets with no status, or a solved or closed one, are left out.
    if (status.empty() || status == "solved" || status == "closed") continue;
    if (onlyOwn) {
      // Organization and copy listings hold other people's tickets too: only the customer's own
      // (as requester or in copy) are listed.
      bool own = idText(t.value("requester_id")) == userID_;
      for (const auto& id : t.value("collaborator_ids").toArray()) own = own || idText(id) == userID_;
      // With no user id nothing is kept, since an empty id would match tickets whose ids are
      // missing.
      if (!own || userID_.empty()) continue;
    }
    TicketEntry entry;
    entry.subject = t.value("subject").toString().toStdString();
    entry.ticketID = idText(t.value("id"));
    // A ticket's application tag is the value of its kApplicationField custom field, when it has
    // one.
    for (const auto& field : t.value("custom_fields").toArray())
      if (idText(field.toObject().value("id")) == kApplicationField)
        entry.zendeskApplicationTag = field.toObject().value("value").toString().toStdString();
    if (!entry.ticketID.empty()) relatedTickets_.push_back(std::move(entry));
  }
}

void ZendeskController::getTicketFieldsInfoWithID(const std::string& fieldID) {
  start("GET", QString("/api/v2/ticket_fields/%1.json").arg(QString(QUrl::toPercentEncoding(qs(fieldID)))),
        settings_.agentEmail, {}, {}, Handler::TicketField);
}

void ZendeskController::getUserInfoWithZendeskEmail(const std::string& address) {
  // An unusable address is only logged: no request goes out and the delegate hears nothing.
  if (!isSendableEmailAddress(address)) {
    platform::writeToLog("Error no email entered", true);
    return;
  }
  // Percent-encoded, "+" included: an unencoded plus would reach the desk as a blank.
  start("GET", "/api/v2/users/search.json?query=" + QString(QUrl::toPercentEncoding(qs(address))), settings_.agentEmail,
        {}, {}, Handler::UserInfo);
}

void ZendeskController::createUserWithEmail(const std::string& address, const std::string& loginName) {
  if (!isSendableEmailAddress(address)) {
    platform::writeToLog("Error no email entered", true);
    return;
  }
  // The address is the customer's word only: the desk verifies it itself.
  QJsonObject user{{"name", rawText(loginName)}, {"email", qs(address)}};
  start("POST", "/api/v2/users.json", settings_.agentEmail, "application/json",
        QJsonDocument(QJsonObject{{"user", user}}).toJson(QJsonDocument::Compact), Handler::NewUser);
}

void ZendeskController::getListingRequestsWithEmail(const std::string& address) {
  // Emptied first so each listing chain starts afresh. Even an unusable address ends with
  // ticketListingRetrieved, so the caller still gets its answer.
  relatedTickets_.clear();
  if (!isSendableEmailAddress(address)) {
    platform::writeToLog("Error no email entered", true);
    if (delegate_) delegate_->ticketListingRetrieved();
    return;
  }
  start("GET", "/api/v2/requests.json", address, {}, {}, Handler::ListingRequests);
}

void ZendeskController::getListingRequestsWithCurrentOrganization() {
  start("GET", QString("/api/v2/organizations/%1/tickets.json").arg(QString(QUrl::toPercentEncoding(qs(organizationID_)))),
        settings_.agentEmail, {}, {}, Handler::ListingOrganization);
}

void ZendeskController::getListingRequestsWithCcd() {
  // Without a user id the copy listing cannot be asked for, so the chain ends here with what it
  // has gathered.
  if (userID_.empty()) {
    if (delegate_) delegate_->ticketListingRetrieved();
    return;
  }
  start("GET", QString("/api/v2/users/%1/tickets/ccd.json").arg(QString(QUrl::toPercentEncoding(qs(userID_)))),
        settings_.agentEmail, {}, {}, Handler::ListingCcd);
}

void ZendeskController::uploadFilesAtPath(const std::string& zipPath) {
  QFile file(qs(zipPath));
  if (!file.open(QIODevice::ReadOnly)) {
    if (delegate_) delegate_->filesUploadFailedErrorDescription("The support archive could not be read.");
    return;
  }
  const QString name = QFileInfo(file).fileName();
  // The whole archive is read into memory as the request body, and its file name goes
  // percent-encoded into the query.
  start("POST", "/api/v2/uploads.json?filename=" + QString(QUrl::toPercentEncoding(name)), settings_.agentEmail,
        "application/binary", file.readAll(), Handler::Upload);
}

std::string ZendeskController::gatherApplicationName() const {
  return delegate_ ? supportValue(delegate_->applicationInfo(), "bundleName") : std::string();
}

std::string ZendeskController::gatherVersion() const {
  return delegate_ ? supportValue(delegate_->applicationInfo(), "bundleVersion") : std::string();
}

std::string ZendeskController::zendeskFieldTagForApplicationName(const std::string& name) const {
  if (const auto it = fields_.find(kApplicationField); it != fields_.end())
    for (const auto& option : it->second)
      if (option.name == name) return option.value;
  // Needs the kApplicationField options fetched first. Without them, or with no option of exactly
  // this name, the tag is "unknown_application".
  return "unknown_application";
}

std::string ZendeskController::zendeskFieldTagForOSVersion() const {
  // The distribution's version: "Debian GNU/Linux 12 (bookworm)" gives linux_12.
  const std::string text = delegate_ ? supportValue(delegate_->applicationInfo(), "macOSVersionString") : std::string();
  std::string digits;
  bool inNumber = false;
  for (char c : text) {
    // Takes the first run of digits and dots, drops trailing dots and keeps at most the major and
    // minor parts. "Distro 22.04.3 LTS" gives "linux_22.04", "Distro 12." gives "linux_12", and
    // text without digits gives "unknown_os".
    if ((c >= '0' && c <= '9') || (c == '.' && inNumber)) {
      digits += c;
      inNumber = true;
    } else if (inNumber) {
      break;
    }
  }
  while (!digits.empty() && digits.back() == '.') digits.pop_back();
  if (digits.empty()) return "unknown_os";
  const auto dot = digits.find('.');
  const auto second = dot == std::string::npos ? std::string::npos : digits.find('.', dot + 1);
  return "linux_" + digits.substr(0, second);
}

void ZendeskController::setZendeskFieldTagForDeviceModelName(const std::string& modelName) {
  std::string tag;
  // Lowercased, with spaces as underscores: "Model X1" becomes "model_x1". It is kept only when it
  // is one of the kDeviceField option values, else, or before the options are fetched, the tag is
  // "unknown_device".
  for (char c : modelName) tag += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  deviceTag_ = "unknown_device";
  if (const auto it = fields_.find(kDeviceField); it != fields_.end())
    for (const auto& option : it->second)
      if (option.value == tag) deviceTag_ = tag;
}

QByteArray ZendeskController::ticketCreationBody(const std::optional<std::string>& token, const std::string& title,
                                                 const std::string& description, const std::string& company,
                                                 const std::string& endUserCompany) const {
  const auto field = [](const char* id, const QString& value) {
    // Field ids go out as JSON numbers, values as strings.
    return QJsonObject{{"id", QString(id).toLongLong()}, {"value", value}};
  };
  const QString dash = "-";
  // The application and device tags come from fields_ and deviceTag_, so the field options and the
  // device tag must be set first for these tags to be known. An empty company name is sent as "-".
  QJsonArray fields{field("246855", qs(zendeskFieldTagForApplicationName(gatherApplicationName()))),
                    field("465067", company.empty() ? dash : rawText(company)),
                    field("254783", qs(zendeskFieldTagForOSVersion())),
                    field("246856", qs(gatherVersion())),
                    field("265394", endUserCompany.empty() ? dash : rawText(endUserCompany)),
                    field("263331", qs(deviceTag_)),
                    field("246871", "unknown_video_device"),
                    field("263141", "end-user"),
                    field("20566173", "unknow_saleschannel")};
  QJsonObject comment{{"body", rawText(description)}};
  // The upload token is attached only when there is one, so a ticket can go out without an
  // archive.
  if (token) comment.insert("uploads", QJsonArray{qs(*token)});
  QJsonObject request{{"subject", rawText(title)}, {"custom_fields", fields}, {"comment", comment}};
  return QJsonDocument(QJsonObject{{"request", request}}).toJson(QJsonDocument::Compact);
}

QByteArray ZendeskController::ticketUpdateBody(const std::optional<std::string>& token, const std::string& comment) {
  QJsonObject body{{"body", rawText(comment)}};
  if (token) body.insert("uploads", QJsonArray{qs(*token)});
  return QJsonDocument(QJsonObject{{"request", QJsonObject{{"comment", body}}}}).toJson(QJsonDocument::Compact);
}

void ZendeskController::createZendeskTicketWithUploadToken(const std::optional<std::string>& token, const std::string&,
                                                           const std::string& email, const std::string& title,
                                                           const std::string& description, const std::string& company,
                                                           const std::string& endUserCompany) {
  // An unusable address fails at once through the delegate, and no request is made.
  if (!isSendableEmailAddress(email)) {
    platform::writeToLog("Error no email entered", true);
    if (delegate_) delegate_->creationTicketFailedErrorDescription("Invalid email address.");
    return;
  }
  start("POST", "/api/v2/requests.json", email, "application/json",
        ticketCreationBody(token, title, description, company, endUserCompany), Handler::TicketSent);
}

void ZendeskController::updateZendeskTicketWithUploadToken(const std::optional<std::string>& token,
                                                           const std::string& ticketID, const std::string& comment,
                                                           const std::string& email) {
  if (!isSendableEmailAddress(email)) {
    platform::writeToLog("Error no email entered", true);
    if (delegate_) delegate_->updateTicketFailedErrorDescription("Invalid email address.");
    return;
  }
  // A PUT to the ticket's percent-encoded id, authorized as the customer's address.
  start("PUT", QString("/api/v2/requests/%1.json").arg(QString(QUrl::toPercentEncoding(qs(ticketID)))), email,
        "application/json", ticketUpdateBody(token, comment), Handler::TicketUpdated);
}

}  // namespace support
