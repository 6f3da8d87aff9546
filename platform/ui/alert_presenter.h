#pragma once
// Alerts: a title, a message and buttons, answered with the chosen button. Every alert of the
// applications goes through the current presenter, so that a background instance answers at once
// and tests answer from a script.
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QMessageBox;
class QWidget;

namespace platform {

enum class AlertStyle { Warning, Informational, Critical };

struct Alert {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // left to right as the platform lists them; empty means one "OK"
  int defaultButton = 0;             // index into buttons, answered by Return
  AlertStyle style = AlertStyle::Warning;

  // The buttons as shown ("OK" when none were given).
  std::vector<std::string> shownButtons() const;
  // defaultButton, brought into the range of shownButtons().
  int shownDefaultButton() const;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // Shows the alert and returns the index of the chosen button. Main thread only.
  virtual int present(const Alert& alert) = 0;
};

// A modal QMessageBox with plain text (nothing in the text is read as markup). Raises the
// ModalGate while it is up.
class MessageBoxAlertPresenter : public AlertPresenter {
 public:
  int present(const Alert& alert) override;
};

// The message box MessageBoxAlertPresenter shows for an alert, made but not shown: plain text,
// its buttons left to right, the default and escape buttons set, and wide enough that a message
// of a few sentences reads in a few lines.
QMessageBox* newAlertBox(const Alert& alert, QWidget* parent);

// For an instance without windows: writes the alert to the application log as a problem line and
// answers its default button at once, without any modal loop.
class BackgroundAlertPresenter : public AlertPresenter {
 public:
  int present(const Alert& alert) override;
};

// A test double: answers from a queue of button indices (the default button when the queue is
// empty) and records every alert it was shown.
class ScriptedAlertPresenter : public AlertPresenter {
 public:
  int present(const Alert& alert) override;

  void queueAnswer(int button);
  std::vector<Alert> shown() const;
  std::size_t shownCount() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<Alert> shown_;
};

// The process-wide presenter. Without one installed: a MessageBoxAlertPresenter when a
// QApplication exists, otherwise a BackgroundAlertPresenter.
void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);
std::shared_ptr<AlertPresenter> alertPresenter();
int presentAlert(const Alert& alert);

}  // namespace platform
