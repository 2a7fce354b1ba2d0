/*
 * A dialog that edits one station's link, polling and program settings together with its
 * indication and measured-value tables. set_form puts a StationForm into the widgets and form
 * reads them back, tables included; the tables travel as Grid through grid and set_grid.
 * Inserting, deleting, saving and loading a table all go through a Grid copy, so they see rows in
 * the order shown. OK checks the form with form_problem and writes the web and program settings to
 * cnf.ini and the globals before accepting. message and choose_file are replaceable members set to
 * the Qt dialogs here.
 */
#include "configurator/station/station_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <QValidator>
#include <climits>
#include <exception>
#include <typeinfo>

#include "configurator/app/error_log.h"
#include "configurator/station/signal_csv.h"
#include "engine/Arrays_and_varibles.h"
#include "platform/file_system.h"
#include "service/Cnf_Ini.h"

namespace dravelin {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

class CellValidator : public QValidator {
 public:
  CellValidator(bool floating, QObject* parent) : QValidator(parent), floating_(floating) {}
  // Never answers Intermediate, so a keystroke that makes the text fail is refused outright.
  State validate(QString& input, int&) const override {
    return cell_text_accepted(input.toStdString(), floating_) ? Acceptable : Invalid;
  }

 private:
  bool floating_;
};

// Numbers through the input filter; the command type through its list.
class CellDelegate : public QStyledItemDelegate {
 public:
  // ti_table both selects the measured-value numeric columns and makes their filter accept
  // decimals; the indication table takes integers only.
  CellDelegate(bool ti_table, QObject* parent) : QStyledItemDelegate(parent), ti_(ti_table) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override {
    // Only column 7 of the indication table gets the list of command types.
    if (!ti_ && index.column() == kTuTypeColumn) {
      auto* box = new QComboBox(parent);
      for (const std::string& t : tu_type_texts()) box->addItem(q(t));
      // Choosing an entry writes it into the cell and gives the grid back its focus.
      connect(box, &QComboBox::activated, this, [this, box] {
        Q_EMIT const_cast<CellDelegate*>(this)->commitData(box);
        Q_EMIT const_cast<CellDelegate*>(this)->closeEditor(box);
      });
      return box;
    }
    QWidget* w = QStyledItemDelegate::createEditor(parent, option, index);
    // The filter is owned by the line edit and goes with it.
    if (auto* edit = qobject_cast<QLineEdit*>(w); edit && numeric_column(ti_, index.column()))
      edit->setValidator(new CellValidator(ti_, edit));
    return w;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    if (auto* box = qobject_cast<QComboBox*>(editor)) {
      // findText gives -1 for a text not in the list, which leaves the box without a selection.
      box->setCurrentIndex(box->findText(index.data().toString()));
      return;
    }
    QStyledItemDelegate::setEditorData(editor, index);
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model,
                    const QModelIndex& index) const override {
    if (auto* box = qobject_cast<QComboBox*>(editor)) {
      // The cell stores the entry's text, not its index.
      model->setData(index, box->currentText());
      return;
    }
    QStyledItemDelegate::setModelData(editor, model, index);
  }

 private:
  bool ti_;
};

QSpinBox* spin(int min, int max, int value) {
  auto* s = new QSpinBox;
  // The range is set first so the value is clamped into it.
  s->setRange(min, max);
  s->setValue(value);
  return s;
}

QComboBox* list(const QStringList& items, bool editable, int current = 0) {
  auto* c = new QComboBox;
  c->addItems(items);
  c->setEditable(editable);
  c->setCurrentIndex(current);
  return c;
}

void set_index(QComboBox* c, int i) {
  // An index outside the list clears the selection instead of showing a wrong entry.
  c->setCurrentIndex(i >= 0 && i < c->count() ? i : -1);
}

}  // namespace

StationDialog::StationDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Настройки КП");
  // Both are members so they can be replaced; every message and file choice goes through them.
  message = [this](const QString& text) { QMessageBox::information(this, windowTitle(), text); };
  choose_file = [this](bool save) {
    return save ? QFileDialog::getSaveFileName(this, QString(), QString(), "*.csv")
                : QFileDialog::getOpenFileName(this, QString(), QString(), "*.csv");
  };

  name_ = new QLineEdit;
  QStringList ports{"127.0.0.1"};
  // Thirty-one serial ports follow the loopback address; the box is editable, so any address can
  // be typed.
  for (int i = 0; i <= 30; ++i) ports << QString("/dev/ttyS%1").arg(i);
  comport_ = list(ports, true);
  comport_->setCurrentText("/dev/ttyS0");
  // Room for any IPv4 address: a narrower field scrolls its start out of sight.
  comport_->setMinimumContentsLength(16);
  comport_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  name_->setObjectName("Ed_NameKP");
  comport_->setObjectName("Commport_");
  speed_ =
      list({"115200", "57600", "38400", "19200", "9600", "4800", "2400", "1200", "300"}, true, 4);
  parity_ = list({"E", "O", "N", "M", "S"}, true, 2);
  link_address_ = spin(1, 65669, 5);
  sz_link_ = list({"1", "2"}, false);
  sz_obj_ = list({"1", "2", "3"}, false, 1);
  sz_asdu_ = list({"1", "2"}, false);
  sz_cause_ = list({"1", "2"}, false);
  bit_qu_ = list({"0 - нет дополнительного определения", "1 - короткий импульс (определен на КП)",
                  "2 - длинный импульс (определен на КП)", "3 - постоянный выход"},
                 false);
  opros_na_ustr_ = spin(1, 65669, 10);
  use_tcp_ = new QCheckBox("Подключение по TCP IP");
  // Wider than a port: a larger number is refused with a message at OK.
  tcp_port_ = spin(1, 66000, 32100);
  tcp_port_->setObjectName("SE_Tcp_port");
  virtual_com_ = new QCheckBox("Виртуальн. СОМ");
  opros_100_ = spin(1, 1000000, 10);
  opros_101_ = spin(0, 1000000, 0);
  opros_102_ = spin(0, 1000000, 0);
  pereschet_ = new QCheckBox("Пересчитывать из физического значения в инженерное");
  time_to_opc_ = new QCheckBox("Передавать по ОРС метки времени МЭК-101");
  popravka_ = spin(INT_MIN, INT_MAX, 0);
  asdu_adr_ = spin(0, 65700, 0);
  polling_cycle_ = spin(1, 65669, 1000);
  link_timeout_ = spin(1, 65669, 1000);
  retries_ = spin(1, 65669, 3);
  confirmation_timeout_ = spin(1, 65669, 3000);
  termination_timeout_ = spin(1, 65669, 5000);
  // Hidden fields still travel through set_form and form, so their values round-trip unseen.
  for (QWidget* hidden :
       std::initializer_list<QWidget*>{asdu_adr_, polling_cycle_, link_timeout_, retries_,
                                       confirmation_timeout_, termination_timeout_})
    hidden->setVisible(false);
  use_web_ = new QCheckBox("Использовать WEB-сервер");
  port_web_ = spin(20, 65000, 8101);
  timeout_ = spin(10, 50000, 60);
  save_obmen_ = new QCheckBox("Сохранять обмен в файл (Только для тестирования!)");

  auto* link = new QGridLayout;
  int r = 0;
  auto row = [&](const QString& label, QWidget* w, const QString& after = QString()) {
    link->addWidget(new QLabel(label), r, 0);
    link->addWidget(w, r, 1);
    if (!after.isEmpty()) link->addWidget(new QLabel(after), r, 2);
    ++r;
  };
  row("Имя устройства", name_);
  row("COM-порт или IP-адрес", comport_);
  row("Скорость", speed_);
  row("Контроль четности", parity_, "E-чет; O-нечет, N-нет");
  row("Link Address", link_address_, "(Адрес КП)");
  link->addWidget(use_tcp_, r, 0);
  link->addWidget(new QLabel("TCP порт"), r, 1);
  link->addWidget(tcp_port_, r, 2);
  ++r;
  link->addWidget(virtual_com_, r++, 0, 1, 3);

  auto* sizes = new QGridLayout;
  r = 0;
  auto size_row = [&](const QString& label, QWidget* w) {
    sizes->addWidget(new QLabel(label), r, 0);
    sizes->addWidget(w, r++, 1);
  };
  size_row("Link Address", sz_link_);
  size_row("Information Object Addr", sz_obj_);
  size_row("ASDU Address", sz_asdu_);
  size_row("Причина передачи", sz_cause_);
  sizes->addWidget(new QLabel("Биты 3-7 QU байта команды упр-я 45 C_SC_NA"), r++, 0, 1, 2);
  sizes->addWidget(bit_qu_, r++, 0, 1, 2);
  sizes->addWidget(new QLabel("Максимальное количество\nопросов на 1 устройство"), r, 0);
  sizes->addWidget(opros_na_ustr_, r++, 1);

  auto* polls = new QGridLayout;
  r = 0;
  auto poll_row = [&](const QString& label, QWidget* w, const QString& unit) {
    polls->addWidget(new QLabel(label), r, 0);
    polls->addWidget(w, r, 1);
    polls->addWidget(new QLabel(unit), r++, 2);
  };
  poll_row("Периодический опрос", opros_100_, "мин");
  poll_row("Опрос счетчиков", opros_101_, "мин");
  poll_row("Чтение объекта инф", opros_102_, "мин");
  poll_row("Поправка времени", popravka_, "час");
  polls->addWidget(pereschet_, r++, 0, 1, 3);
  polls->addWidget(time_to_opc_, r++, 0, 1, 3);

  auto* program = new QGridLayout;
  program->addWidget(use_web_, 0, 0, 1, 2);
  program->addWidget(new QLabel("Порт WEB-сервера"), 1, 0);
  program->addWidget(port_web_, 1, 1);
  program->addWidget(new QLabel("Таймау, мс"), 2, 0);
  program->addWidget(timeout_, 2, 1);
  program->addWidget(save_obmen_, 3, 0, 1, 2);

  // Two columns of groups: the dialog fits a 1280x720 screen with room for the tables.
  auto* top = new QGridLayout;
  const std::initializer_list<QLayout*> groups{link, sizes, polls, program};
  int g = 0;
  // The groups fill row by row: link and sizes on top, polls and program below.
  for (QLayout* l : groups) {
    auto* box = new QGroupBox;
    box->setLayout(l);
    top->addWidget(box, g / 2, g % 2);
    ++g;
  }
  tabs_ = new QTabWidget;
  // The tables must exist before table_page, which fetches them by index.
  ts_table_ = new QTableWidget;
  ti_table_ = new QTableWidget;
  tabs_->addTab(table_page(0), "Дискретные значения (Телесигналы)");
  tabs_->addTab(table_page(1), "Аналоговые значения (Телеизмерения)");

  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QPushButton* ok = box->button(QDialogButtonBox::Ok);
  QPushButton* cancel = box->button(QDialogButtonBox::Cancel);
  auto* defaults = new QPushButton("По умолчанию");
  ok->setObjectName("OKBtn");
  defaults->setObjectName("Button1");
  // Enter in a field means OK; the defaults only ever by their own click.
  defaults->setAutoDefault(false);
  cancel->setAutoDefault(false);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &StationDialog::ok_clicked);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(defaults, &QPushButton::clicked, this, &StationDialog::defaults_clicked);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(new QLabel("В таблице поле адрес ASDU обычно равно адресу КП"));
  buttons->addStretch();
  buttons->addWidget(defaults);
  buttons->addWidget(box);

  auto* main = new QVBoxLayout(this);
  main->addLayout(top);
  main->addWidget(tabs_, 1);
  main->addLayout(buttons);
  resize(1200, 680);
  // Filling from a default StationForm also builds both tables' columns and headers.
  set_form(StationForm{});
}

QWidget* StationDialog::table_page(int t) {
  auto* page = new QWidget;
  auto* bar = new QToolBar;
  QStyle* st = style();
  const std::initializer_list<
      std::tuple<QStyle::StandardPixmap, const char*, void (StationDialog::*)(int)>>
      tools = {
          {QStyle::SP_FileDialogNewFolder, "Добавить строку в конец таблицы",
           &StationDialog::append_row},
          {QStyle::SP_ArrowRight, "Добавить строку там где курсор", &StationDialog::insert_row},
          {QStyle::SP_TrashIcon, "Удалить строку", &StationDialog::delete_row},
          {QStyle::SP_DialogSaveButton, "Сохранить таблицу в файл", &StationDialog::save_table},
          {QStyle::SP_DialogOpenButton, "Загрузить таблицу из файла", &StationDialog::load_table},
      };
  for (const auto& [icon, hint, slot] : tools) {
    QAction* a = bar->addAction(st->standardIcon(icon), QString());
    a->setToolTip(hint);
    // Each tool calls its member with this page's table index.
    connect(a, &QAction::triggered, this, [this, t, fn = slot] { (this->*fn)(t); });
  }
  QTableWidget* tw = table(t);
  tw->setItemDelegate(new CellDelegate(t == 1, tw));
  tw->horizontalHeader()->setSectionsMovable(false);
  // Rows are moved by their header; the table is read in the order shown.
  tw->verticalHeader()->setSectionsMovable(true);
  tw->verticalHeader()->setDefaultSectionSize(22);
  if (t == 0) {
    // Selecting a command-type cell opens its list at once.
    connect(tw, &QTableWidget::currentCellChanged, this, [tw](int row, int column) {
      if (row < 0 || column != kTuTypeColumn) return;
      if (tw->item(row, column) == nullptr) tw->setItem(row, column, new QTableWidgetItem);
      tw->editItem(tw->item(row, column));
    });
  }
  auto* l = new QVBoxLayout(page);
  l->addWidget(bar);
  l->addWidget(tw);
  return page;
}

Grid StationDialog::grid(int t) const {
  const QTableWidget* tw = table(t);
  const int columns = t == 0 ? kTsColumns : kTiColumns;
  Grid g;
  // One grid row more than the table has, for the header, which comes from the fixed texts and not
  // from the widget.
  resize_grid(g, tw->rowCount() + 1, columns);
  g[0] = t == 0 ? ts_header() : ti_header();
  for (int v = 0; v < tw->rowCount(); ++v) {
    // The visual position picks the logical row, so rows dragged by their header are read in the
    // order shown; after dragging logical row 3 to the top, grid row 1 gets row 3's cells.
    const int r = tw->verticalHeader()->logicalIndex(v);
    for (int c = 1; c < columns; ++c) {
      const QTableWidgetItem* it = tw->item(r, c);
      g[static_cast<size_t>(v) + 1][static_cast<size_t>(c)] = it ? it->text().toStdString() : "";
    }
  }
  return g;
}

int StationDialog::cursor_row(int t) const {
  const QTableWidget* tw = table(t);
  // Gives grid row numbers: 0 with no current row, so insert and delete then do nothing; otherwise
  // the shown position plus one.
  return tw->currentRow() < 0 ? 0 : tw->verticalHeader()->visualIndex(tw->currentRow()) + 1;
}

void StationDialog::set_grid(int t, const Grid& g) {
  QTableWidget* tw = table(t);
  const int columns = t == 0 ? kTsColumns : kTiColumns;
  // Removes every item and header label before the grid is written.
  tw->clear();
  tw->setRowCount(0);  // forgets moved rows: the grid's order is the order shown
  tw->setColumnCount(columns);
  // Grid row 0 is the header, so data rows are one fewer; cells a grid row lacks stay without
  // items and read back as "".
  tw->setRowCount(g.empty() ? 0 : static_cast<int>(g.size()) - 1);
  QStringList header;
  for (int c = 0; c < columns; ++c)
    header << (!g.empty() && c < static_cast<int>(g[0].size()) ? q(g[0][static_cast<size_t>(c)])
                                                               : QString());
  tw->setHorizontalHeaderLabels(header);
  // Column 0 stays hidden; its cells are never written or read.
  tw->setColumnHidden(0, true);
  for (size_t r = 1; r < g.size(); ++r) {
    for (int c = 1; c < columns && c < static_cast<int>(g[r].size()); ++c)
      tw->setItem(static_cast<int>(r) - 1, c,
                  new QTableWidgetItem(q(g[r][static_cast<size_t>(c)])));
  }
  tw->resizeColumnsToContents();
}

void StationDialog::set_form(const StationForm& f) {
  name_->setText(q(f.name));
  // The editable lists take any text, even one not in their list.
  comport_->setCurrentText(q(f.comport));
  speed_->setCurrentText(q(f.speed));
  parity_->setCurrentText(q(f.parity));
  link_address_->setValue(f.link_address);
  // Fixed lists are set by index, through set_index.
  set_index(sz_link_, f.sz_link_index);
  set_index(sz_obj_, f.sz_obj_index);
  set_index(sz_asdu_, f.sz_asdu_index);
  set_index(sz_cause_, f.sz_cause_index);
  set_index(bit_qu_, f.bit_qu);
  opros_na_ustr_->setValue(f.opros_na_ustr);
  use_tcp_->setChecked(f.use_tcp);
  tcp_port_->setValue(f.tcp_port);
  virtual_com_->setChecked(f.virtual_com);
  opros_100_->setValue(f.opros_100);
  opros_101_->setValue(f.opros_101);
  opros_102_->setValue(f.opros_102);
  pereschet_->setChecked(f.pereschet);
  time_to_opc_->setChecked(f.time_to_opc);
  popravka_->setValue(f.popravka);
  asdu_adr_->setValue(f.asdu_adr);
  polling_cycle_->setValue(f.polling_cycle);
  link_timeout_->setValue(f.link_timeout);
  retries_->setValue(f.retries);
  confirmation_timeout_->setValue(f.confirmation_timeout);
  termination_timeout_->setValue(f.termination_timeout);
  use_web_->setChecked(f.use_web);
  port_web_->setValue(f.port_web);
  timeout_->setValue(f.timeout);
  save_obmen_->setChecked(f.save_obmen);
  set_grid(0, f.ts);
  set_grid(1, f.ti);
}

StationForm StationDialog::form() const {
  StationForm f;
  f.name = name_->text().toStdString();
  f.comport = comport_->currentText().toStdString();
  f.speed = speed_->currentText().toStdString();
  f.parity = parity_->currentText().toStdString();
  f.link_address = link_address_->value();
  // With nothing selected these indexes are -1.
  f.sz_link_index = sz_link_->currentIndex();
  f.sz_obj_index = sz_obj_->currentIndex();
  f.sz_asdu_index = sz_asdu_->currentIndex();
  f.sz_cause_index = sz_cause_->currentIndex();
  f.bit_qu = bit_qu_->currentIndex();
  f.opros_na_ustr = opros_na_ustr_->value();
  f.use_tcp = use_tcp_->isChecked();
  f.tcp_port = tcp_port_->value();
  f.virtual_com = virtual_com_->isChecked();
  f.opros_100 = opros_100_->value();
  f.opros_101 = opros_101_->value();
  f.opros_102 = opros_102_->value();
  f.pereschet = pereschet_->isChecked();
  f.time_to_opc = time_to_opc_->isChecked();
  f.popravka = popravka_->value();
  f.asdu_adr = asdu_adr_->value();
  f.polling_cycle = polling_cycle_->value();
  f.link_timeout = link_timeout_->value();
  f.retries = retries_->value();
  f.confirmation_timeout = confirmation_timeout_->value();
  f.termination_timeout = termination_timeout_->value();
  f.use_web = use_web_->isChecked();
  f.port_web = port_web_->value();
  f.timeout = timeout_->value();
  f.save_obmen = save_obmen_->isChecked();
  f.ts = grid(0);
  f.ti = grid(1);
  return f;
}

void StationDialog::ok_clicked() {
  const StationForm f = form();
  // A problem keeps the dialog open and changes nothing.
  if (const std::string problem = form_problem(f, target_row_); !problem.empty()) {
    message(q(problem));
    return;
  }
  try {
    // The file is read first so the keys not set here keep their saved values.
    TCnfIni settings = Read_Cnf_Ini_Settings(Cnf_Ini_Path());
    settings.UseWebServer = f.use_web;
    // The program field allows down to 10, but the saved value is at least 25: 10 becomes 25.
    settings.Timeout_Merc230 = f.timeout < 25 ? 25 : f.timeout;
    settings.Port_WebServ = f.port_web;
    settings.Save_Obmen_v_File = f.save_obmen;
    Write_Cnf_Ini(Cnf_Ini_Path(), settings, CnfIniKeys::Station);
    // The globals change only after the write succeeded; on a failure none change and the dialog
    // stays open.
    UseWebServer = settings.UseWebServer;
    Timeout_Merc230 = settings.Timeout_Merc230;
    Port_WebServ = settings.Port_WebServ;
    Save_Obmen_v_File = settings.Save_Obmen_v_File;
  } catch (const std::exception& e) {
    message(QString("Ошибка записи cnf.ini: ") + e.what());
    return;
  }
  accept();
}

void StationDialog::defaults_clicked() {
  // form_defaults edits the form as it stands, and set_form shows the result, tables included.
  StationForm f = form();
  form_defaults(f);
  set_form(f);
}

void StationDialog::append_row(int t) {
  QTableWidget* tw = table(t);
  // Appends straight to the widget without the Grid round trip, so dragged rows keep their places.
  tw->insertRow(tw->rowCount());
}

void StationDialog::insert_row(int t) {
  // Rebuilding from the Grid fixes the shown order as the new logical order.
  Grid g = grid(t);
  dravelin::insert_row(g, cursor_row(t), t == 0 ? kTsColumns : kTiColumns);
  set_grid(t, g);
}

void StationDialog::delete_row(int t) {
  Grid g = grid(t);
  dravelin::delete_row(g, cursor_row(t));
  set_grid(t, g);
}

void StationDialog::save_table(int t) {
  const QString chosen = choose_file(true);
  if (chosen.isEmpty()) return;
  // The saved name may differ from the chosen one, so messages use the saved name.
  const std::string name = csv_file_name(chosen.toStdString());
  std::string bytes, bad;
  // A cell with no Windows-1251 form stops the save before any file is touched.
  if (!csv_text(grid(t), bytes, bad)) {
    message(q("Нельзя сохранить \"" + bad + "\": символы вне кодировки Windows-1251"));
    return;
  }
  try {
    // The file is written with mode 0644.
    orv::write_file_atomic(name, bytes, 0644);
  } catch (const std::exception& e) {
    log_error(e.what(), demangled(typeid(e).name()));
    message(QString("Ошибка записи ") + q(name) + ": " + e.what());
    return;
  }
  message(q("Сохранено в " + name));
}

void StationDialog::load_table(int t) {
  const QString chosen = choose_file(false);
  if (chosen.isEmpty()) return;
  std::string bytes;
  if (!orv::read_file(chosen.toStdString(), bytes)) {
    log_error("Cannot read " + chosen.toStdString(), "EInOutError");
    message(q("Не удалось прочитать " + chosen.toStdString()));
    return;
  }
  // Starting from the current table means rows whose file lines are too short keep their cells,
  // while the row count follows the file.
  Grid g = grid(t);
  csv_load(bytes, t == 0 ? kTsColumns : kTiColumns, g);
  // The header row is reset to the fixed texts whatever the file's first line held.
  if (!g.empty()) g[0] = t == 0 ? ts_header() : ti_header();
  set_grid(t, g);
}

}  // namespace dravelin
