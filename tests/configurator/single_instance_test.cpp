// The real program started twice: the second copy says so and ends without a window; once the
// first is killed, a new copy starts.

#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <string>

#include "program_folder.h"
#include "window_support.h"

namespace {

// Runs a copy of the built binary inside the test folder, with XDG_RUNTIME_DIR pointing at run/,
// which is where Holder looks for the lock.
class SingleInstance : public dravelin::test::ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    // The program folder is the binary's own: a copy, not a link.
    std::filesystem::copy_file(DRAVELIN_BINARY, file("Dravelin"));
    std::filesystem::create_directory(file("run"));
    // Runtime directories are expected to be accessible by their owner only (mode 0700).
    std::filesystem::permissions(file("run"), std::filesystem::perms::owner_all);
    env_ = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the window come up without a display.
    env_.insert("QT_QPA_PLATFORM", "offscreen");
    env_.insert("XDG_RUNTIME_DIR", QString::fromStdString(file("run")));
  }
  // Kills every copy still running and waits for it before the base class tears the folder down,
  // so no process is left working in it.
  void TearDown() override {
    for (auto& p : procs_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(30000);
      }
    }
    procs_.clear();
    ProgramFolder::TearDown();
  }

  // Each process is kept in procs_ until TearDown. The unique_ptr keeps each QProcess at a fixed
  // address, so references returned earlier stay valid when the vector grows.
  QProcess& Start() {
    procs_.push_back(std::make_unique<QProcess>());
    QProcess& p = *procs_.back();
    p.setProcessEnvironment(env_);
    p.setWorkingDirectory(QString::fromStdString(dir_.path()));
    p.start(QString::fromStdString(file("Dravelin")), {});
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
    EXPECT_TRUE(p.waitForStarted(30000));
    return p;
  }

  // The lock names its holder's process id on its first line.
  qint64 Holder() {
    QFile f(QString::fromStdString(file("run/Lumqueth.lock")));
    // Returns 0 when there is no lock file, and 0 matches no started process.
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readLine().trimmed().toLongLong();
  }

  QProcessEnvironment env_;
  std::vector<std::unique_ptr<QProcess>> procs_;
};

TEST_F(SingleInstance, SecondCopyRefusedUntilTheFirstIsKilled) {
  QProcess& first = Start();
  // Waiting until the lock names the first copy ensures the second starts only after the lock is
  // held.
  ASSERT_TRUE(dravelin::test::wait_events([&] { return Holder() == first.processId(); }, 30000));

  QProcess& second = Start();
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_TRUE(
      QString::fromUtf8(second.readAllStandardError()).contains("Приложение уже запущено!"));
  EXPECT_EQ(first.state(), QProcess::Running);

  ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
  ASSERT_TRUE(first.waitForFinished(30000));
  QProcess& third = Start();
  EXPECT_TRUE(dravelin::test::wait_events([&] { return Holder() == third.processId(); }, 30000));
  EXPECT_EQ(third.state(), QProcess::Running);
}

}  // namespace

namespace {

// The registration switches end the program after writing or removing its server's keys; no
// window is shown.
TEST_F(SingleInstance, RegistrationSwitchesWriteAndRemoveTheServerKeysAndEnd) {
  // The registry file goes under XDG_CONFIG_HOME, so each run writes inside the test folder.
  std::filesystem::create_directory(file("config"));
  env_.insert("XDG_CONFIG_HOME", QString::fromStdString(file("config")));
  const std::string registry = file("config/Dravelin/registry");
  auto registry_text = [&] {
    QFile f(QString::fromStdString(registry));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };

  QProcess reg;
  reg.setProcessEnvironment(env_);
  // The two switches differ in prefix ("/" and "-") and in letter case, and both are accepted.
  reg.start(QString::fromStdString(file("Dravelin")), {"/RegServer"});
  ASSERT_TRUE(reg.waitForFinished(30000));
  EXPECT_EQ(reg.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(reg.exitCode(), 0);
  // Matched without regard to case, since the key's spelling in the file is not fixed here.
  EXPECT_TRUE(registry_text().contains("Lumqueth.OPCServer", Qt::CaseInsensitive));

  QProcess unreg;
  unreg.setProcessEnvironment(env_);
  unreg.start(QString::fromStdString(file("Dravelin")), {"-UNREGSERVER"});
  ASSERT_TRUE(unreg.waitForFinished(30000));
  EXPECT_EQ(unreg.exitCode(), 0);
  EXPECT_FALSE(registry_text().contains("Lumqueth.OPCServer", Qt::CaseInsensitive));
}

}  // namespace
