/*
 * Declares the about dialog and exposes the one label whose text the caller sets.
 */
#pragma once
// "О программе".

#include <QDialog>

class QLabel;

namespace dravelin {

class AboutBox : public QDialog {
  Q_OBJECT

 public:
  explicit AboutBox(QWidget* parent = nullptr);
  QLabel* label_about() const { return label_about_; }

 private:
  QLabel* label_about_ = nullptr;
};

}  // namespace dravelin
