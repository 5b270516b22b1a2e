// The uninstaller window: reports whether the application looks installed, asks for
// confirmation and runs the uninstall script with administrator rights on a worker thread.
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

class KorimbelUninstaller : public QObject {
  Q_OBJECT

 public:
  explicit KorimbelUninstaller(QWidget& root, SetupSettings settings = {});
  ~KorimbelUninstaller() override;

  void setup_ui();
  void log_status(const QString& message, StatusLevel level = StatusLevel::info);
  void check_installation();
  void confirm_uninstall();
  void start_uninstall();

  QWidget& root;
  std::filesystem::path uninstall_script;
  StatusBox* status_text = nullptr;
  QPushButton* uninstall_btn = nullptr;
  QPushButton* cancel_btn = nullptr;

 signals:
  // "Cancel" was pressed, or a successful run is over: the event loop should end.
  void quit_requested();

 private:
  struct Run;
  static void run_uninstallation(const Run& run);

  SetupSettings settings_;
  std::shared_ptr<GuiBridge> bridge_;
};

}  // namespace korimbel::setup
