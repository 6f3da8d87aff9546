#pragma once
// The Contact Support window: a small wizard that submits a new ticket to the help desk, adds a
// reply to an open ticket, or only gathers the support folder and zip into a folder the user
// chooses ("Gather Logs"). It owns the support case and the help-desk client and answers both.
#include "support/profiler.h"
#include "support/support_folder.h"
#include "support/zendesk_controller.h"

#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <memory>

class QButtonGroup;
class QDialog;
class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class QVBoxLayout;

namespace support {

// Draws one entry of the ticket list on two lines: the subject in bold, then "#number - program".
// The item's data carries the subject (role kSubjectRole) and the second line (kDetailRole).
class TicketCell : public QStyledItemDelegate {
 public:
  static constexpr int kSubjectRole = Qt::UserRole + 1;
  static constexpr int kDetailRole = Qt::UserRole + 2;
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class ContactSupportWindowController : public QWidget,
                                       public QuorvanApplication::SupportWindow,
                                       public ProfilerDelegate_Protocol,
                                       public ZendeskControllerDelegate_Protocol {
  Q_OBJECT
 public:
  // isRecorder: the recorder's build (the console's date pickers have no earliest date and its
  // status while the profile is gathered is shorter). The desk settings come from the user
  // defaults unless given.
  ContactSupportWindowController(SupportInformation info, ContactSupportWindowController_Delegate* host,
                                 bool isRecorder, std::optional<HelpDeskSettings> settings = std::nullopt);
  ~ContactSupportWindowController() override;

  // Installs this window as the support window of the application base class; withActions: the
  // program has script actions whose folder joins the support folder.
  static void install(bool isRecorder, bool withActions);

  void showWindow() override;
  SupportInformation applicationInfo() override { return applicationInfo_; }

  Profiler& profiler() { return *profiler_; }
  ZendeskController& zendesk() { return *zendesk_; }
  // Where Submit and Update leave their zip: the Desktop folder, or home when there is none.
  void setDesktopFolder(std::string folder) { desktopFolder_ = std::move(folder); }
  // Asks the user for the Gather Logs folder; replaced in tests.
  void setGatherFolderChooser(std::function<std::string()> chooser) { chooseGatherFolder_ = std::move(chooser); }
  // Asks the user for documents to add to the case (document pane only); replaced in tests.
  void setDocumentChooser(std::function<std::vector<std::string>()> chooser) { chooseDocuments_ = std::move(chooser); }

  int zendeskCurrentAction() const { return currentAction_; }
  bool connectedToZendesk() const { return connectedToZendesk_; }
  bool systemProfileReady() const { return systemProfileRetrieved_; }
  const std::string& zippedSupportFolderPath() const { return lastFolder_.zipPath; }
  QString pageTitle() const;
  QString informationText() const;
  QString thankYouTitle() const;
  QString thankYouText() const;

  // The Continue button, Previous, and the contact-type choice as the user works them.
  void nextButtonPushed();
  void previousButtonPushed();
  void contactTypeChose(int row);
  // The sheet that tells which files are attached, and the uploading sheet with its Cancel.
  void showFilesAttachedExplanationWindow();
  void closeFilesAttachedExplanationWindow();
  void cancelUpload();
  // Opens the selected ticket's page on the desk in the default browser; false when there is no
  // valid ticket or address, or the browser could not be asked.
  bool viewTicketOnline();
  QDialog* filesAttachedExplanationWindow() const { return filesAttachedExplanationWindow_; }
  QDialog* uploadingFilesWindow() const { return uploadingFilesWindow_; }
  // The document pane, present only when the host asks for it.
  void addDocument();
  void removeDocument();
  QWidget* documentView() const { return documentView_; }
  // How often the window shook its head at wrong input.
  int shakeCount() const { return shakes_; }

  // Answers of the case and the client.
  void systemProfileRetrieved() override;
  void deviceModelNameRetrieved() override;
  void ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string& fieldID) override;
  void userInfoRetrieved() override;
  void newUserCreated() override;
  void ticketListingRetrieved() override;
  void filesUploadedWithToken(const std::string& token) override;
  void filesUploadFailedErrorDescription(const std::string& errorText) override;
  void zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& ticketID) override;
  void zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(const std::string& ticketID) override;
  void creationTicketFailedErrorDescription(const std::string& text) override;
  void updateTicketFailedErrorDescription(const std::string& text) override;
  void userInfoRetrievedFailed() override;
  void zendeskConnectionDidFail() override;

 private:
  enum class Form { Next, SubmitNewTicket, UpdateTicket, GatherAndSave, Done };
  void buildWindow();
  void showPage(QWidget* page, const QString& title);
  void showContactPage();
  void startProbe();
  void updateContactPageToConnection();
  void startSystemProfile();
  bool emailTestIsInvalid();
  void showDescriptionPage(bool submit);
  void layoutDescriptionPage();
  void showTicketsPage();
  void showUpdatePage();
  bool missingFieldTest();
  void submitNewTicket();
  void gatherAndSave();
  void updateTicketFromRelatedTickets();
  void createSupportFolderAtPath(const std::string& parent);
  void supportFolderZipped(bool zipped);
  void createTicket(const std::optional<std::string>& token);
  void showConfirmation(const QString& title, const QString& text, const QStringList& links);
  void gatherLogsFallback();
  void setNextForm(Form form);
  void setInformationString(const QString& text, const QColor& color, bool hideIndicator);
  void shake();
  void buildSheets();
  void buildDocumentPane(QVBoxLayout* description);
  void reloadDocuments();
  void showUploadingSheet();
  void closeUploadingSheet();
  void occuredAction(bool reply);
  void updateSendButton();
  const TicketEntry* selectedTicket() const;
  std::string ticketAddress(const std::string& ticketID) const;
  std::string deskWebAddress() const { return zendesk_->settings().webAddress(); }

  SupportInformation applicationInfo_;
  ContactSupportWindowController_Delegate* host_;
  bool isRecorder_;
  std::unique_ptr<Profiler> profiler_;
  std::unique_ptr<ZendeskController> zendesk_;
  std::string desktopFolder_;
  std::function<std::string()> chooseGatherFolder_;
  std::function<std::vector<std::string>()> chooseDocuments_;
  int shakes_ = 0;
  SupportFolder lastFolder_;
  int currentAction_ = 0;
  Form form_ = Form::Next;
  bool needToCreateNewUser_ = false;
  bool newUserCreated_ = false;
  bool connectedToZendesk_ = false;
  bool systemProfileRetrieved_ = false;
  bool triedToSend_ = false;
  bool built_ = false;

  QNetworkAccessManager* probeManager_ = nullptr;
  QPointer<QNetworkReply> probe_;

  QLabel* navigationTitleField_ = nullptr;
  QStackedWidget* navigationView_ = nullptr;
  QWidget *contactTypeView_ = nullptr, *profilerView_ = nullptr, *ticketsView_ = nullptr, *updateTicketView_ = nullptr,
          *thankYouView_ = nullptr;
  QButtonGroup* contactTypeChoiceMatrix_ = nullptr;
  QWidget* zendeskEmailView_ = nullptr;
  QLabel *emailLabel_ = nullptr, *emailStatusLabel_ = nullptr, *verifiedImageView_ = nullptr;
  QLineEdit* emailField_ = nullptr;
  QWidget* userInfosView_ = nullptr;
  QLineEdit *yourNameField_ = nullptr, *yourCompanyField_ = nullptr, *endUserCompanyField_ = nullptr, *titleField_ = nullptr;
  QLabel *yourNameLabel_ = nullptr, *yourCompanyLabel_ = nullptr, *requesterTypeLabel_ = nullptr,
         *endUserCompanyLabel_ = nullptr, *titleLabel_ = nullptr, *problemDescriptionLabel_ = nullptr,
         *occuredLabel_ = nullptr, *missingInfosLabel_ = nullptr, *knowledgeBaseHyperLinkLabel_ = nullptr;
  QComboBox *requesterType_ = nullptr, *occuredPopUpButton_ = nullptr, *occuredReplyPopUpButton_ = nullptr;
  QPlainTextEdit *problemDescriptionTextView_ = nullptr, *replyDescriptionTextView_ = nullptr;
  QDateTimeEdit *occuredDatePicker_ = nullptr, *occuredDateReplyPicker_ = nullptr;
  QCheckBox *attachFileCheckBox_ = nullptr, *attachFileReplyCheckBox_ = nullptr;
  QCheckBox *alreadySearchedInDBBox_ = nullptr, *agreeBox_ = nullptr;
  QPushButton *sendButton_ = nullptr, *viewTicketOnlineButton_ = nullptr;
  QListWidget* ticketListingTableView_ = nullptr;
  QLabel *noTicketsFoundField_ = nullptr, *updatingTicketTitle_ = nullptr, *replyDescriptionLabel_ = nullptr,
         *occuredReplyLabel_ = nullptr;
  QLabel* thankYouTitleField_ = nullptr;
  QTextBrowser* thankYouTextView_ = nullptr;
  QPushButton *previousButton_ = nullptr, *nextButton_ = nullptr;
  QLabel *informationLabel_ = nullptr, *contactSupportVersionLabel_ = nullptr;
  QProgressBar* indicator_ = nullptr;
  QPushButton *filesAttachedExplanationButton_ = nullptr, *filesAttachedExplanationReplyButton_ = nullptr;
  QDialog *filesAttachedExplanationWindow_ = nullptr, *uploadingFilesWindow_ = nullptr;
  QProgressBar* uploadingIndicator_ = nullptr;
  QWidget* documentView_ = nullptr;
  QListWidget* documentTableView_ = nullptr;
  QPushButton* removeDocumentButton_ = nullptr;
};

}  // namespace support
