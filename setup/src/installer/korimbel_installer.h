// The installer window: finds the application, runs the install script with administrator
// rights on a worker thread and registers the application with the desktop.
#pragma once

#include <QObject>
#include <QPushButton>
#include <QWidget>
#include <filesystem>
#include <memory>

#include "gui_bridge.h"
#include "setup_settings.h"
#include "status_box.h"

namespace korimbel::setup {

class KorimbelInstaller : public QObject {
  Q_OBJECT

 public:
  explicit KorimbelInstaller(QWidget& root, SetupSettings settings = {});
  ~KorimbelInstaller() override;

  void setup_ui();
  void log_status(const QString& message, StatusLevel level = StatusLevel::info);
  void check_prerequisites();
  void start_install();
  void run_app();

  QWidget& root;
  std::filesystem::path korimbel_path;  // empty when no executable was found at start
  // Why the executable found could have been planted by another user; empty when it is safe.
  // Such a program is neither installed nor offered to run.
  QString korimbel_problem;
  std::filesystem::path install_script;
  StatusBox* status_text = nullptr;
  QPushButton* install_btn = nullptr;
  QPushButton* run_btn = nullptr;  // only when the executable was found at start
  QPushButton* close_btn = nullptr;

 signals:
  // "Close" was pressed: the event loop, and with it the program, should end.
  void quit_requested();

 private:
  // What one run needs, copied for the worker so that it never reads the window object.
  struct Run;
  static void run_installation(const Run& run);
  static void create_desktop_file(const Run& run);

  SetupSettings settings_;
  std::shared_ptr<GuiBridge> bridge_;
};

}  // namespace korimbel::setup
