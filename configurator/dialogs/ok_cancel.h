#pragma once
// The common frame of the small dialogs: their fields above the standard OK and Cancel.

#include <QDialog>
#include <QDialogButtonBox>
#include <QLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace dravelin {

// OK calls `ok` (the dialog's own check, which accepts), Cancel rejects.
template <typename Dialog, typename Slot>
void ok_cancel_layout(Dialog* d, QLayout* fields, Slot ok) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, ok);
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  auto* layout = new QVBoxLayout(d);
  layout->addLayout(fields);
  layout->addWidget(buttons);
}

}  // namespace dravelin
