#include "platform/ui/alert_presenter.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

namespace platform {

std::vector<std::string> Alert::shownButtons() const {
  if (buttons.empty()) return {"OK"};
  return buttons;
}

int Alert::shownDefaultButton() const {
  const int n = static_cast<int>(shownButtons().size());
  return std::clamp(defaultButton, 0, n - 1);
}

// ---- message box

int MessageBoxAlertPresenter::present(const Alert& alert) {
  // Over the window the user works in (the batch-capture window during a batch, for instance).
  // The parent may go while the box is up: the box is then gone with it, and the default answers.
  QPointer<QMessageBox> box = new QMessageBox(QApplication::activeWindow());
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(QString::fromStdString(alert.title));
  box->setText(QString::fromStdString(alert.title));
  box->setInformativeText(QString::fromStdString(alert.message));
  // The informative label is made by setInformativeText; keep it plain text as well.
  for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  switch (alert.style) {
    case AlertStyle::Informational: box->setIcon(QMessageBox::Information); break;
    case AlertStyle::Critical: box->setIcon(QMessageBox::Critical); break;
    case AlertStyle::Warning: box->setIcon(QMessageBox::Warning); break;
  }
  const auto names = alert.shownButtons();
  const int def = alert.shownDefaultButton();
  std::vector<QPushButton*> buttons;
  for (const auto& name : names) {
    QPushButton* b = box->addButton(QString::fromStdString(name), QMessageBox::ActionRole);
    buttons.push_back(b);
    if (name == "Cancel") box->setEscapeButton(b);
  }
  box->setDefaultButton(buttons[static_cast<std::size_t>(def)]);
  {
    ModalGate::Guard gate;
    box->exec();
  }
  if (!box) return def;
  auto it = std::find(buttons.begin(), buttons.end(), box->clickedButton());
  delete box.data();
  return it == buttons.end() ? def : static_cast<int>(it - buttons.begin());
}

// ---- background

int BackgroundAlertPresenter::present(const Alert& alert) {
  const auto names = alert.shownButtons();
  const int def = alert.shownDefaultButton();
  std::string line = "Alert: ";
  line += escapeControlCharacters(alert.title);
  if (!alert.message.empty()) {
    line += " - ";
    line += escapeControlCharacters(alert.message);
  }
  line += " (answered \"";
  line += escapeControlCharacters(names[static_cast<std::size_t>(def)]);
  line += "\")";
  writeToLog(line, true);
  return def;
}

// ---- scripted

int ScriptedAlertPresenter::present(const Alert& alert) {
  std::lock_guard lock(mutex_);
  shown_.push_back(alert);
  if (answers_.empty()) return alert.shownDefaultButton();
  const int answer = answers_.front();
  answers_.pop_front();
  return answer;
}

void ScriptedAlertPresenter::queueAnswer(int button) {
  std::lock_guard lock(mutex_);
  answers_.push_back(button);
}

std::vector<Alert> ScriptedAlertPresenter::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t ScriptedAlertPresenter::shownCount() const {
  std::lock_guard lock(mutex_);
  return shown_.size();
}

void ScriptedAlertPresenter::clear() {
  std::lock_guard lock(mutex_);
  shown_.clear();
  answers_.clear();
}

// ---- the current presenter

namespace {
std::mutex gPresenterMutex;
std::shared_ptr<AlertPresenter> gPresenter;  // under gPresenterMutex
}  // namespace

void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
  std::lock_guard lock(gPresenterMutex);
  gPresenter = std::move(presenter);
}

std::shared_ptr<AlertPresenter> alertPresenter() {
  std::lock_guard lock(gPresenterMutex);
  if (!gPresenter) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
      gPresenter = std::make_shared<MessageBoxAlertPresenter>();
    else
      gPresenter = std::make_shared<BackgroundAlertPresenter>();
  }
  return gPresenter;
}

int presentAlert(const Alert& alert) { return alertPresenter()->present(alert); }

}  // namespace platform
