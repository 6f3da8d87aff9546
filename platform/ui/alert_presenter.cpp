#include "platform/ui/alert_presenter.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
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

namespace {
// The property of an alert's button that holds its index in the alert's buttons.
constexpr const char* kAlertButtonIndex = "alertButtonIndex";
// The width of an alert in average characters (its icon included).
constexpr int kAlertLineCharacters = 100;
}  // namespace

QMessageBox* newAlertBox(const Alert& alert, QWidget* parent) {
  auto* box = new QMessageBox(parent);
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
  for (std::size_t i = 0; i < names.size(); ++i) {
    QPushButton* b = box->addButton(QString::fromStdString(names[i]), QMessageBox::ActionRole);
    b->setProperty(kAlertButtonIndex, static_cast<int>(i));
    if (names[i] == "Cancel") box->setEscapeButton(b);
    if (static_cast<int>(i) == def) box->setDefaultButton(b);
  }
  // A message box is as narrow as its title unless told otherwise, and a long message then wraps
  // into a tall column: a strut across the box holds it to a width of about 100 characters.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
    grid->addItem(new QSpacerItem(box->fontMetrics().averageCharWidth() * kAlertLineCharacters, 0, QSizePolicy::Minimum,
                                  QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  return box;
}

int MessageBoxAlertPresenter::present(const Alert& alert) {
  // Over the window the user works in (the batch-capture window during a batch, for instance).
  // The parent may go while the box is up: the box is then gone with it, and the default answers.
  QPointer<QMessageBox> box = newAlertBox(alert, QApplication::activeWindow());
  const int def = alert.shownDefaultButton();
  {
    ModalGate::Guard gate;
    box->exec();
  }
  if (!box) return def;
  const QAbstractButton* clicked = box->clickedButton();
  const int chosen = clicked ? clicked->property(kAlertButtonIndex).toInt() : def;
  delete box.data();
  return chosen;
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
