#pragma once
// The metadata window: a keyset chosen from a pop-up, its keys in a table (Key, Label, Value), the
// user's values edited in any keyset, and in "Custom" keys added, renamed, relabelled and removed.
// "Write to Movie" has the running recording's headers rewritten with the values.
#include <QWidget>

#include <string>

#include "recorder/app/metadata/metadata_controller.h"

class QComboBox;
class QPushButton;
class QTableWidget;

namespace app {

class MetadataWindowController : public QWidget {
  Q_OBJECT
 public:
  MetadataWindowController(MetadataController& metadataController, MetadataWindowController_Delegate* delegate,
                           QWidget* parent = nullptr);

  QTableWidget* tableView() const { return table_; }
  QComboBox* keysetPopUpButton() const { return keysets_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* removeButton() const { return remove_; }
  QPushButton* writeToMovieButton() const { return writeToMovie_; }

  void fillKeysetPopUpButton();
  // Selects the keyset when it exists, and shows it.
  void selectKeysetWithName(const std::string& name);
  std::string selectedKeysetName() const;
  void keysetPopUpButtonChanged();
  // Segment 0 adds an item to "Custom", segment 1 removes the selected row.
  void addRemoveButtonPushed(int segment);
  void writeToMovieButtonPushed();
  // A cell edited by the user (column 0 key, 1 label, 2 value); refusals are told with an alert.
  void setObjectValue(int row, int column, const std::string& text);
  // The key shown in a row.
  std::string keyAtRow(int row) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void reload();
  bool customShown() const;

  MetadataController& metadata_;
  MetadataWindowController_Delegate* delegate_;  // not owned
  const platform::PlistDictionary* selectedKeyset_ = nullptr;
  bool filling_ = false;
  QComboBox* keysets_ = nullptr;
  QTableWidget* table_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* writeToMovie_ = nullptr;
};

}  // namespace app
