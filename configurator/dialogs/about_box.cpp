/*
 * Lays out the about dialog as a column of centred labels above a single OK button that accepts.
 * The labels are a large bold title, the standard line in the same font, a version line, a named
 * label whose text the caller sets, and a maker line.
 */
#include "configurator/dialogs/about_box.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace dravelin {

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
  setWindowTitle("О программе");
  auto* title = new QLabel("Quorvel");
  QFont big = title->font();
  // The title and the standard line share this font, six points above the label's default size and
  // bold.
  big.setPointSize(big.pointSize() + 6);
  big.setBold(true);
  title->setFont(big);
  auto* standard = new QLabel("МЭК 60870-5-101");
  standard->setFont(big);
  auto* version = new QLabel("Version 1.07");
  label_about_ = new QLabel;
  // The label starts empty; MainWindow::about_clicked fills it through label_about() before each
  // showing.
  label_about_->setObjectName("Label_about");
  auto* maker =
      new QLabel("Разработчик: отдел АСУ ТП\nКонтакты: см. сопроводительную документацию");
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  for (QLabel* l : {title, standard, version, label_about_, maker}) {
    l->setAlignment(Qt::AlignHCenter);
    layout->addWidget(l);
  }
  layout->addWidget(buttons);
}

}  // namespace dravelin
