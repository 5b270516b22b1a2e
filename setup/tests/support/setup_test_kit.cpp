/*
 * Builds the temporary tree that the window tests run against, hands its paths to the windows as
 * settings, and reads back what happened. Creating a FakeSystem changes PATH for the whole
 * process, and destroying it puts the old value back. The scripts it writes append to one log
 * file, which calls() splits into lines. BoxAnswerer works beside it from a timer, so it has to
 * exist before the click that opens a box.
 */
#include "setup_test_kit.h"

#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "outside_programs.h"

namespace korimbel::setup::testing {

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty string matches at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Logs "NAME ARGS" and runs the rest of the command line, as the real tools would after
// authentication.
std::string elevation_fake(const std::string& name) {
  // "$*" joins the arguments with spaces for the log line, while "$@" hands them on unchanged.
  // With exec the command takes the place of the fake, so its exit status is what the window sees.
  return "printf '" + name + " %s\\n' \"$*\" >> @LOG@\nexec \"$@\"\n";
}

}  // namespace

FakeSystem::FakeSystem() : saved_path_(qgetenv("PATH")) {
  if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
  root = dir_.path().toStdString();
  bin = root / "bin";
  home = root / "home";
  tmp = root / "tmp";
  applications = root / "applications";
  resources = root / "resources";
  work = root / "work";
  opt = root / "opt" / "korimbel";
  local_bin = root / "usr-local-bin";
  log = root / "calls.log";
  // opt and local_bin are left out, so a new tree looks as if nothing were installed; write_script
  // creates them on demand.
  for (const fs::path& folder : {bin, home, tmp, applications, resources, work}) {
    fs::create_directories(folder);
  }
  for (const char* tool : {"tee", "chmod", "stat"}) {
    const auto real = base::find_program(tool);
    if (!real) throw std::runtime_error(std::string("missing system tool ") + tool);
    fs::create_symlink(*real, bin / tool);
  }
  const auto real_bash = base::find_program("bash");
  if (!real_bash) throw std::runtime_error("missing system tool bash");
  shell = *real_bash;
  // The scripts must run with the configured shell, never one found on PATH.
  replace_tool("bash", "printf 'bash from PATH %s\\n' \"$*\" >> @LOG@\nexit 99\n");
  replace_tool("pkexec", elevation_fake("pkexec"));
  replace_tool("sudo", elevation_fake("sudo"));
  replace_tool("update-desktop-database",
               "printf 'update-desktop-database %s\\n' \"$*\" >> @LOG@\n");
  // Set last: if an earlier step throws, the destructor does not run, and PATH must still be
  // untouched then.
  qputenv("PATH", QByteArray::fromStdString(bin.string()));
}

FakeSystem::~FakeSystem() {
  qputenv("PATH", saved_path_);
}

SetupSettings FakeSystem::settings() const {
  SetupSettings settings;
  settings.install_dir = opt;
  settings.installed_executable = opt / "Korimbel";
  settings.installed_icon = opt / "web" / "logo.png";
  settings.terminal_command = local_bin / "korimbel";
  settings.pkexec_probe = root / "pkexec-probe";
  settings.shell = shell;
  settings.system_entry_dir = applications.string() + "/";
  settings.home_dir = home;
  settings.temp_dir = tmp;
  settings.resource_dir = resources;
  settings.start_dir = work;
  settings.running_as_root = false;
  return settings;
}

// The log path is put in single quotes, so spaces in it do no harm. The stream is a temporary that
// closes at the end of its statement, so the text is complete before the file becomes executable.
void FakeSystem::write_script(const fs::path& path, const std::string& body) const {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << replace_all(body, "@LOG@", "'" + log.string() + "'");
  fs::permissions(path, fs::perms(0755));
}

void FakeSystem::replace_tool(const std::string& name, const std::string& body) const {
  // tee, chmod and stat are links to the system's tools, and writing through such a link would hit
  // the real file. The old entry has to go first.
  fs::remove(bin / name);
  write_script(bin / name, body);
}

void FakeSystem::remove_tool(const std::string& name) const {
  fs::remove(bin / name);
}

void FakeSystem::provide_pkexec() const {
  std::ofstream(root / "pkexec-probe") << "";
}

// A log that was never written reads as empty text, which splits into one empty line; dropping
// that gives an empty list.
QStringList FakeSystem::calls() const {
  QString text = QString::fromStdString(read_file(log));
  QStringList lines = text.split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

BoxAnswerer::BoxAnswerer(QMessageBox::StandardButton answer) : answer_(answer) {
  connect(&timer_, &QTimer::timeout, this, &BoxAnswerer::answer_open_box);
  timer_.start(10);
}

// Runs every 10 ms, also inside the event loop of an open modal box. The box is recorded before it
// is closed, and one without the wanted button is rejected so that the test does not hang.
void BoxAnswerer::answer_open_box() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box || !box->isVisible()) return;
  seen.push_back({box->icon(), box->windowTitle(), box->text()});
  if (QAbstractButton* button = box->button(answer_)) {
    button->click();
  } else {
    box->reject();
  }
}

QStringList status_lines(const StatusBox* box) {
  QStringList lines = box->toPlainText().split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned permissions_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100755
  // becomes 0755.
  return st.st_mode & 07777;
}

// A failing QVERIFY marks the test as failed but returns only from this function; the caller goes
// on.
void save_screenshot(QWidget& window, const QString& name) {
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  const QDir folder(KORIMBEL_SCREENSHOT_DIR);
  QVERIFY(folder.mkpath("."));
  QVERIFY(window.grab().save(folder.filePath(name + ".png")));
}

}  // namespace korimbel::setup::testing
