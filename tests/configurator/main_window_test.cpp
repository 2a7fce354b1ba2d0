// The main window and the station dialog without a gateway: editing through the buttons and
// menu entries, the dialog's OK with its refusals and cnf.ini, the table tools and files, the
// password entry, the error log, and pictures of the dialog.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QtTest/QTest>
#include <memory>
#include <stdexcept>
#include <string>

#include "configurator/dialogs/about_box.h"
#include "configurator/dialogs/opcua_dialog.h"
#include "configurator/reserv/reserv_dialog.h"
#include "configurator/station/signal_grid.h"
#include "configurator/transfer/upload_dialog.h"
#include "program_folder.h"
#include "service/Cnf_Ini.h"
#include "window_support.h"

namespace {

using dravelin::MainWindow;
using dravelin::StationDialog;
using dravelin::StationForm;
using dravelin::test::read_bytes;

// A cnf.ini holding the four settings the station dialog writes, plus a password; several tests
// compare the file with it byte for byte to show that nothing was written.
const char kCnf[] =
    "[UseWebServer]\nUseWebServer=0\n[Port_WebServ]\nPort_WebServ=8101\n[Timeout_Merc230]\n"
    "Timeout_Merc230=10\n[Save_Obmen_v_File]\nSave_Obmen_v_File=0\n[pwd]\npwd=secret\n";

class Window : public dravelin::test::ProgramFolder {
 protected:
  // Each test starts with kCnf in a fresh folder and a main window already through FormCreate,
  // with its prompts answered by answers_.
  void SetUp() override {
    ProgramFolder::SetUp();
    dravelin::test::write_bytes(file("cnf.ini"), kCnf);
    window_ = std::make_unique<MainWindow>();
    answers_.attach(*window_);
    window_->FormCreate();
  }
  void TearDown() override {
    window_.reset();
    ProgramFolder::TearDown();
  }

  // The dialog step: the form changed by `edit`, then OK.
  void EditAndOk(const std::function<void(StationForm&)>& edit) {
    // `edit` is copied into the step, so the step stays valid after EditAndOk returns. prepared_
    // keeps the form as the window filled it in, before the edit, so tests can check the defaults
    // it proposed.
    answers_.dialog_step = [edit, this](StationDialog& d) {
      prepared_ = d.form();
      StationForm f = d.form();
      edit(f);
      d.set_form(f);
      d.ok_clicked();
    };
  }

  std::unique_ptr<MainWindow> window_;
  dravelin::test::WindowAnswers answers_;
  StationForm prepared_;
};

// Sets the station name and fills row 1 of both the TS and the TI table with one signal each, the
// TS row with the first command type.
void OneSignalEach(StationForm& f, const std::string& name) {
  f.name = name;
  f.ts[1] = {"", "Выкл", "1", "1", "", "1", "500", dravelin::tu_type_texts()[0]};
  f.ti[1] = {"", "Ток", "1", "201", "", "0", "4095", "0", "600"};
}

TEST_F(Window, AddChangeCopyDeleteThroughButtonsAndMenu) {
  EXPECT_EQ(window_->list()->count(), 0);
  EXPECT_EQ(window_->ts_grid()->rowCount(), 0) << "no station: header only";

  EditAndOk([](StationForm& f) {
    OneSignalEach(f, "КП1");
    f.timeout = 10;
  });
  QTest::mouseClick(window_->add_button(), Qt::LeftButton);
  // Before the edit replaced the name, the first station was offered the name IEC101_1 and TCP
  // port 32100.
  EXPECT_EQ(prepared_.name, "IEC101_1");
  EXPECT_EQ(prepared_.tcp_port, 32100);
  ASSERT_EQ(window_->list()->count(), 1);
  EXPECT_EQ(window_->list()->item(0)->text(), "КП1");
  // OK wrote the four settings, the timeout raised to 25, and kept the password.
  const std::string cnf = read_bytes(file("cnf.ini"));
  EXPECT_NE(cnf.find("Timeout_Merc230=25"), std::string::npos) << cnf;
  EXPECT_NE(cnf.find("pwd=secret"), std::string::npos) << cnf;
  // The global Timeout_Merc230 follows the file, so the running program uses the raised value as
  // well.
  EXPECT_EQ(Timeout_Merc230.load(), 25);
  EXPECT_NE(read_bytes(file("iec101.cfg")).find("\xC2\xFB\xEA\xEB"), std::string::npos);

  // The grids follow the list.
  window_->ListBox_Click(0);
  EXPECT_EQ(MainWindow::cell(window_->ts_grid(), 1, 2), "Выкл");
  EXPECT_EQ(MainWindow::cell(window_->ts_grid(), 2, 2), "1,1");
  EXPECT_EQ(MainWindow::cell(window_->ti_grid(), 6, 0), "Время");

  // Change through the menu.
  window_->list()->setCurrentRow(0);
  EditAndOk([](StationForm& f) { f.name = "КП1а"; });
  // Menu entry N6 opens the same dialog for the current station; prepared_ shows it opened with
  // the saved name and command type.
  window_->action("N6")->trigger();
  EXPECT_EQ(prepared_.name, "КП1");
  EXPECT_EQ(prepared_.ts[1][7], dravelin::tu_type_texts()[0]);
  EXPECT_EQ(window_->list()->item(0)->text(), "КП1а");

  // Copy from the list's pop-up entry and from the menu.
  window_->random_0_198 = [] { return 42; };
  window_->list()->setCurrentRow(0);
  window_->action("C1")->trigger();
  window_->list()->setCurrentRow(0);
  // C1 and N20 each copy the selected station, so two copies of the one station make three.
  window_->action("N20")->trigger();
  ASSERT_EQ(window_->list()->count(), 3);
  EXPECT_EQ(window_->list()->item(2)->text(), "КП1а_copy_42");

  // The arrow keys select a station as a click does.
  window_->list()->setCurrentRow(0);
  QTest::keyClick(window_->list(), Qt::Key_Down);
  // selected_device counts from 1: one Down from row 0 reaches row 1, which is device 2.
  EXPECT_EQ(window_->selected_device(), 2);
  QTest::keyClick(window_->list(), Qt::Key_Down);
  EXPECT_EQ(window_->selected_device(), 3);

  // Delete the second of three: asked first; "No" keeps it.
  answers_.confirm = false;
  window_->list()->setCurrentRow(1);
  QTest::mouseClick(window_->delete_button(), Qt::LeftButton);
  // With the answer "No" the list keeps all three stations, and the question appears among the
  // messages.
  EXPECT_EQ(window_->list()->count(), 3);
  EXPECT_TRUE(answers_.messages.contains("Вы действительно хотите удалить устройтво из списка?"));
  answers_.confirm = true;
  window_->list()->setCurrentRow(1);
  QTest::mouseClick(window_->delete_button(), Qt::LeftButton);
  ASSERT_EQ(window_->list()->count(), 2);
  // After the delete is confirmed, the global Station_Count matches the list's two entries.
  EXPECT_EQ(Station_Count.load(), 2);

  // Add is refused at 32 stations, with the button's and the menu's own texts.
  Station_Count = 32;
  answers_.messages.clear();
  answers_.dialog_step = nullptr;
  QTest::mouseClick(window_->add_button(), Qt::LeftButton);
  window_->action("N4")->trigger();
  // The button and menu entry N4 each show their own message, in the order they were used.
  EXPECT_EQ(answers_.messages, QStringList({"Эта программа работает только с 32 КП.",
                                            "Эта программа работает только с 32 IP адресами."}));
}

// Each case makes OK refuse with exactly one message; afterwards no station exists, iec101.cfg is
// empty or absent, and cnf.ini is still byte for byte kCnf.
TEST_F(Window, OkRefusesWhatTheFilesCannotHoldAndWritesNothing) {
  const struct {
    const char* what;
    std::function<void(StationForm&)> edit;
  } cases[] = {
      {"comma", [](StationForm& f) { OneSignalEach(f, "a,b"); }},
      {"quote", [](StationForm& f) { OneSignalEach(f, "a\"b"); }},
      {"outside Windows-1251", [](StationForm& f) { OneSignalEach(f, "站"); }},
      {"TCP port",
       [](StationForm& f) {
         OneSignalEach(f, "A");
         // 66000 is above 65535, the largest TCP port.
         f.tcp_port = 66000;
       }},
      {"too many signal records",
       [](StationForm& f) {
         OneSignalEach(f, "A");
         // The grid is resized to 10002 rows and rows 1 to 10001 get a name each, more signal
         // records than the files can hold.
         dravelin::resize_grid(f.ts, 10002, dravelin::kTsColumns);
         for (size_t r = 1; r < f.ts.size(); ++r) f.ts[r][1] = "s" + std::to_string(r);
       }},
  };
  for (const auto& c : cases) {
    answers_.messages.clear();
    // accepted starts true, so a dialog that never opened also fails the check.
    bool accepted = true;
    answers_.dialog_step = [&](StationDialog& d) {
      StationForm f = d.form();
      c.edit(f);
      d.set_form(f);
      d.ok_clicked();
      accepted = d.result() == QDialog::Accepted;
    };
    QTest::mouseClick(window_->add_button(), Qt::LeftButton);
    EXPECT_FALSE(accepted) << c.what;
    EXPECT_EQ(answers_.messages.size(), 1) << c.what;
    EXPECT_EQ(Station_Count.load(), 0) << c.what;
    // read_bytes gives an empty string for a missing file, so this passes whether iec101.cfg is
    // absent or empty.
    EXPECT_FALSE(dravelin::test::read_bytes(file("iec101.cfg")).size()) << c.what;
    EXPECT_EQ(read_bytes(file("cnf.ini")), kCnf) << c.what;
  }
}

TEST_F(Window, TableToolsFilterAndFiles) {
  StationDialog& d = window_->station_dialog();
  StationForm f = d.form();
  dravelin::prepare_form(f, 1);
  OneSignalEach(f, "A");
  d.set_form(f);
  d.show();

  // Typing into an address cell: a letter is dropped.
  QTableWidget* ts = d.ts_table();
  // Column 3 of the signal row is an address cell; typing "12a" into its editor keeps only the
  // digits.
  ts->setCurrentCell(1, 3);
  ts->editItem(ts->item(1, 3));
  auto* editor = ts->viewport()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor, "12a");
  EXPECT_EQ(editor->text(), "12");
  ts->setCurrentCell(2, 1);  // leaving the cell stores the text
  EXPECT_EQ(ts->item(1, 3)->text(), "12");

  // Insert at the cursor moves the row with its command type; delete moves it back.
  ts->setCurrentCell(0, 1);
  // With the cursor on row 0 the new empty row goes in at 0, and the signal moves down to row 1
  // together with its command type.
  d.insert_row(0);
  EXPECT_EQ(ts->item(1, 7)->text(), QString::fromStdString(dravelin::tu_type_texts()[0]));
  EXPECT_EQ(ts->item(0, 1)->text(), "");
  ts->setCurrentCell(0, 1);
  d.delete_row(0);
  EXPECT_EQ(ts->item(0, 1)->text(), "Выкл");
  const int rows = ts->rowCount();
  d.append_row(0);
  EXPECT_EQ(ts->rowCount(), rows + 1);

  // A row moved by its header is stored in its new place.
  ts->item(1, 1)->setText("Вкл");
  // moveSection changes only the visual order. The form follows that order, so the row shown
  // first, "Вкл", becomes ts[1].
  ts->verticalHeader()->moveSection(0, 1);
  EXPECT_EQ(d.form().ts[1][1], "Вкл");
  EXPECT_EQ(d.form().ts[2][1], "Выкл");
  // The row is moved back and emptied so the later steps see the table as it was.
  ts->verticalHeader()->moveSection(1, 0);
  ts->item(1, 1)->setText("");

  // Selecting a command-type cell opens the list; choosing an entry writes it into the cell.
  ts->setCurrentCell(2, dravelin::kTuTypeColumn);
  // Selecting a cell in kTuTypeColumn puts a combo box into the viewport; choosing index 3 must
  // write the fourth command-type text into the cell.
  auto* types = ts->viewport()->findChild<QComboBox*>();
  ASSERT_NE(types, nullptr);
  ASSERT_TRUE(types->isVisible());
  types->setCurrentIndex(3);
  // Qt emits activated only for a choice made by the user, so the signal is emitted here by hand
  // after setCurrentIndex.
  Q_EMIT types->activated(3);
  EXPECT_EQ(ts->item(2, dravelin::kTuTypeColumn)->text(),
            QString::fromStdString(dravelin::tu_type_texts()[3]));
  ts->item(2, dravelin::kTuTypeColumn)->setText("");

  // Save and load round trip; ".csv" appended; the file in Windows-1251.
  const QString chosen = QString::fromStdString(file("signals"));
  // choose_file stands in for the file chooser; these stubs ignore its bool argument and return a
  // fixed path.
  d.choose_file = [&](bool) { return chosen; };
  answers_.messages.clear();
  d.save_table(0);
  ASSERT_EQ(answers_.messages.size(), 1);
  // A name without an extension gets ".csv" on save, and the message names the full path.
  EXPECT_EQ(answers_.messages[0], "Сохранено в " + chosen + ".csv");
  const std::string bytes = read_bytes(file("signals.csv"));
  EXPECT_EQ(bytes.substr(0, 4), "\xC8\xEC\xFF;");
  // The signal row follows its name with the fields set by OneSignalEach, separated by ';': 1, 1,
  // empty, 1, 500.
  EXPECT_NE(bytes.find("\n\xC2\xFB\xEA\xEB;1;1;;1;500;"), std::string::npos);
  // The cell is changed before loading so the restored text shows the load overwrote it.
  ts->item(0, 1)->setText("changed");
  d.choose_file = [&](bool) { return chosen + ".csv"; };
  d.load_table(0);
  EXPECT_EQ(ts->item(0, 1)->text(), "Выкл");
  EXPECT_EQ(ts->item(0, 7)->text(), QString::fromStdString(dravelin::tu_type_texts()[0]));
  // A file that cannot be read: said, logged, the table kept.
  d.choose_file = [&](bool) { return QString::fromStdString(file("none.csv")); };
  answers_.messages.clear();
  d.load_table(0);
  EXPECT_EQ(answers_.messages.size(), 1);
  // The failed load is also written to error_iec104.log with the file's name.
  EXPECT_NE(read_bytes(file("error_iec104.log")).find("none.csv"), std::string::npos);
  EXPECT_EQ(ts->item(0, 1)->text(), "Выкл");
  // An empty file leaves the header row.
  dravelin::test::write_bytes(file("empty.csv"), "");
  d.choose_file = [&](bool) { return QString::fromStdString(file("empty.csv")); };
  d.load_table(0);
  // The empty file leaves no data rows, while the column headers stay.
  EXPECT_EQ(ts->rowCount(), 0);
  EXPECT_EQ(ts->horizontalHeaderItem(1)->text(), "Имя");
  // The saved file is loaded again so the cancelled choice below has content to keep.
  d.choose_file = [&](bool) { return chosen + ".csv"; };
  d.load_table(0);
  // Cancelled choice: nothing happens.
  d.choose_file = [](bool) { return QString(); };
  // An empty QString stands for a cancelled choice, and load_table leaves the table as it was.
  d.load_table(0);
  EXPECT_EQ(ts->item(0, 1)->text(), "Выкл");

  // Both pages, for a look.
  d.tabs()->setCurrentIndex(0);
  dravelin::test::save_picture(d, "station_dialog_ts.png");
  d.tabs()->setCurrentIndex(1);
  dravelin::test::save_picture(d, "station_dialog_ti.png");
  d.hide();
}

TEST_F(Window, PasswordEntryWritesOnlyANonEmptyAnswer) {
  // Both no answer and an empty answer must leave cnf.ini byte for byte as kCnf; only a non-empty
  // answer writes the [pwd] section.
  for (const std::optional<QString>& answer :
       {std::optional<QString>(), std::optional<QString>("")}) {
    window_->prompts.ask_password = [&] { return answer; };
    window_->action("N_pwd")->trigger();
    EXPECT_EQ(read_bytes(file("cnf.ini")), kCnf);
  }
  window_->prompts.ask_password = [] { return std::optional<QString>("пароль1"); };
  window_->action("N_pwd")->trigger();
  const std::string cnf = read_bytes(file("cnf.ini"));
  // The literal is split after \xEF\xE0\xF0\xEE\xEB\xFC because a C++ hex escape would otherwise
  // swallow the following "1" as a further hex digit.
  EXPECT_NE(cnf.find("[pwd]\npwd=\xEF\xE0\xF0\xEE\xEB\xFC"
                     "1\n"),
            std::string::npos)
      << cnf;
  EXPECT_NE(cnf.find("Port_WebServ=8101"), std::string::npos);
}

TEST_F(Window, ErrorReachingTheEventLoopIsLogged) {
  // The lambda throws from inside the event loop; the test then waits up to 30 s for the log to
  // get an entry, which shows the exception was caught and logged.
  QTimer::singleShot(0, window_.get(), [] { throw std::out_of_range("no such row"); });
  ASSERT_TRUE(dravelin::test::wait_events(
      [&] { return !read_bytes(file("error_iec104.log")).empty(); }, 30000));
  const std::string log = read_bytes(file("error_iec104.log"));
  // "dd.mm.yyyy hh:nn:ss: <message> . Class Name = <class>"
  EXPECT_EQ(log.substr(19), ": no such row . Class Name = std::out_of_range\n") << log;
  EXPECT_EQ(log[2], '.');
}

// The station dialog with a station reached at 192.168.1.10.
StationDialog& StationOnTcp(MainWindow& w) {
  StationDialog& d = w.station_dialog();
  StationForm f = d.form();
  dravelin::prepare_form(f, 1);
  OneSignalEach(f, "A");
  f.comport = "192.168.1.10";
  f.use_tcp = true;
  d.set_form(f);
  return d;
}

// Each control lies inside its window, or inside a scrolled area of it.
void ExpectAllReachable(QWidget& top, const char* what) {
  // Only visible, non-window buttons, line edits, spin boxes, combo boxes and item views are
  // checked, and any with a scroll area between it and `top` is skipped because scrolling can
  // reach it. Each of the others must lie wholly inside the window's rectangle, in the window's
  // coordinates.
  const QRect area(QPoint(0, 0), top.size());
  for (QWidget* c : top.findChildren<QWidget*>()) {
    if (!c->isVisibleTo(&top) || c->isWindow()) continue;
    if (!qobject_cast<QAbstractButton*>(c) && !qobject_cast<QLineEdit*>(c) &&
        !qobject_cast<QAbstractSpinBox*>(c) && !qobject_cast<QComboBox*>(c) &&
        !qobject_cast<QAbstractItemView*>(c))
      continue;
    bool scrolled = false;
    for (QWidget* p = c->parentWidget(); p && p != &top; p = p->parentWidget())
      scrolled = scrolled || qobject_cast<QAbstractScrollArea*>(p) != nullptr;
    if (scrolled) continue;
    const QRect r(c->mapTo(&top, QPoint(0, 0)), c->size());
    EXPECT_TRUE(area.contains(r)) << what << ": " << c->metaObject()->className() << " "
                                  << c->objectName().toStdString() << " at " << r.x() << ","
                                  << r.y() << " " << r.width() << "x" << r.height();
  }
}

TEST_F(Window, EveryWindowFitsASmallScreen) {
  StationDialog& d = StationOnTcp(*window_);
  const struct {
    const char* what;
    QWidget* w;
  } windows[] = {
      {"main window", window_.get()},
      {"station dialog", &d},
      {"OPC UA", &window_->opc_ua_dialog()},
      {"about", &window_->about_box()},
      {"transfer", &window_->upload_dialog()},
      {"redundancy", &window_->reserv_dialog()},
      {"redundancy state", &window_->reserv_state_window()},
  };
  for (const auto& [what, w] : windows) {
    w->show();
    // boundedTo shrinks only a side larger than 1280×720; the size checks then show no minimum
    // size kept the window larger.
    w->resize(w->size().boundedTo(QSize(1280, 720)));
    QApplication::processEvents();
    EXPECT_LE(w->width(), 1280) << what;
    EXPECT_LE(w->height(), 720) << what;
    ExpectAllReachable(*w, what);
  }
  // The address is shown whole.
  auto* address = d.findChild<QComboBox*>("Commport_");
  ASSERT_NE(address, nullptr);
  EXPECT_GT(address->lineEdit()->width(),
            address->lineEdit()->fontMetrics().horizontalAdvance("192.168.1.10") + 4);

  // Pictures at the size of the small screen, for a look.
  window_->ListBox_Click(0);
  for (auto [w, name] : {std::pair<QWidget*, const char*>{window_.get(), "main_window_1280.png"},
                         std::pair<QWidget*, const char*>{&d, "station_dialog_1280.png"}}) {
    w->resize(1280, 720);
    QApplication::processEvents();
    dravelin::test::save_picture(*w, name);
  }
  for (const auto& entry : windows) entry.w->hide();
}

TEST_F(Window, StandardButtonsAndDialogsSpeakRussian) {
  QMessageBox box(QMessageBox::Warning, "t", "q",
                  QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  auto text = [&](QMessageBox::StandardButton b) { return box.button(b)->text().remove('&'); };
  EXPECT_EQ(text(QMessageBox::Yes), "Да");
  EXPECT_EQ(text(QMessageBox::No), "Нет");
  EXPECT_EQ(text(QMessageBox::Cancel), "Отмена");
  QFileDialog files;
  // DontUseNativeDialog makes the file dialog Qt's own widget, so its button box can be found as a
  // child.
  files.setOption(QFileDialog::DontUseNativeDialog);
  files.setAcceptMode(QFileDialog::AcceptSave);
  auto* file_buttons = files.findChild<QDialogButtonBox*>();
  ASSERT_NE(file_buttons, nullptr);
  EXPECT_EQ(file_buttons->button(QDialogButtonBox::Cancel)->text(), "Отмена");
  // Our own dialogs' Cancel buttons too.
  for (QDialog* d : std::initializer_list<QDialog*>{
           &window_->station_dialog(), &window_->opc_ua_dialog(), &window_->upload_dialog()}) {
    bool english = false;
    // A dialog passes when none of its push buttons reads "Cancel".
    for (QPushButton* b : d->findChildren<QPushButton*>())
      english = english || b->text() == "Cancel";
    EXPECT_FALSE(english) << d->windowTitle().toStdString();
  }
}

TEST_F(Window, HelpOpensTheDocumentOfTheProgramFolderOrSaysWhy) {
  const QString doc = QString::fromStdString(file("Quorvel.doc"));
  QStringList opened;
  bool opens = true;
  // open_document reports whether opening worked; `opens` lets the test make it fail.
  window_->prompts.open_document = [&](const QString& p) {
    opened << p;
    return opens;
  };
  window_->action("N_help")->trigger();
  EXPECT_TRUE(opened.isEmpty()) << "no document: nothing to open";
  ASSERT_EQ(answers_.messages.size(), 1);
  EXPECT_EQ(answers_.messages[0], "Не найден файл справки " + doc);

  dravelin::test::write_bytes(file("Quorvel.doc"), "doc");
  window_->action("N_help")->trigger();
  EXPECT_EQ(opened, QStringList{doc});
  // A successful open adds no message, so the count stays at 1.
  EXPECT_EQ(answers_.messages.size(), 1);
  opens = false;
  window_->action("N_help")->trigger();
  ASSERT_EQ(answers_.messages.size(), 2);
  // A failed open adds a message that ends with the document's path.
  EXPECT_TRUE(answers_.messages[1].endsWith(doc));
}

TEST_F(Window, EnterInAFieldOfTheStationDialogMeansOk) {
  StationDialog& d = StationOnTcp(*window_);
  d.set_target_row(1);
  d.show();
  for (const char* field : {"SE_Tcp_port", "Commport_", "Ed_NameKP"}) {
    SCOPED_TRACE(field);
    // The result is reset to Rejected each round, so Accepted can only come from this Return.
    d.setResult(QDialog::Rejected);
    d.show();
    auto* w = d.findChild<QWidget*>(field);
    ASSERT_NE(w, nullptr);
    QWidget* target = w;
    // For a combo box the key goes to its line edit, which is the widget that takes the focus
    // while typing.
    if (auto* box = qobject_cast<QComboBox*>(w)) target = box->lineEdit();
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Return);
    EXPECT_EQ(d.form().comport, "192.168.1.10") << "the defaults were not applied";
    EXPECT_EQ(d.form().link_address, 5);
    EXPECT_EQ(d.result(), QDialog::Accepted) << "Enter is OK";
  }
  d.hide();
}

}  // namespace
