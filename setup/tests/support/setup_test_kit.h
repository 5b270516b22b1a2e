// What the setup window tests share: a temporary tree with fake privileged tools first on PATH,
// a watcher that answers message boxes, and helpers to read the status box.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "setup_settings.h"
#include "status_box.h"

namespace korimbel::setup::testing {

namespace fs = std::filesystem;

// A fresh folder with bin/ (the only PATH entry while the tree lives: tee, chmod and stat of the
// system, fake pkexec, sudo and update-desktop-database that log their calls and run the rest of
// their command line, and a bash that only logs and fails), home/, tmp/, applications/ (the system-level entry folder),
// resources/ (where the window finds its script) and work/ (where the window starts).
class FakeSystem {
 public:
  FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;
  ~FakeSystem();

  // Settings that point every fixed path into the tree; not running as root.
  SetupSettings settings() const;

  // Writes an executable shell script; "@LOG@" in `body` becomes the call log's path.
  void write_script(const fs::path& path, const std::string& body) const;
  void replace_tool(const std::string& name, const std::string& body) const;
  void remove_tool(const std::string& name) const;
  // Makes the probe for graphical authentication exist.
  void provide_pkexec() const;
  // Lines of the call log, in order.
  QStringList calls() const;

  fs::path root, bin, home, tmp, applications, resources, work, opt, local_bin, log;
  // The system's bash, by absolute path: the shell the settings hand to the windows.
  fs::path shell;

 private:
  QTemporaryDir dir_;
  QByteArray saved_path_;
};

struct SeenBox {
  QMessageBox::Icon icon;
  QString title;
  QString text;
};

// Answers every application-modal message box that opens while it lives, and remembers it.
class BoxAnswerer : public QObject {
 public:
  explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok);
  std::vector<SeenBox> seen;

 private:
  void answer_open_box();
  QMessageBox::StandardButton answer_;
  QTimer timer_;
};

// The status box's lines, without the empty one after the last newline.
QStringList status_lines(const StatusBox* box);

std::string read_file(const fs::path& path);
unsigned permissions_of(const fs::path& path);

// Saves `window` as it looks now into the build tree's screenshots folder.
void save_screenshot(QWidget& window, const QString& name);

}  // namespace korimbel::setup::testing
