/*
 * Asks for confirmation, runs the uninstall script with raised rights on a worker and closes the
 * program after a success. The constructor builds the window before it checks the installation,
 * because the check writes to the status box and may disable the button. Cancel and a finished
 * removal both end in quit_requested. The worker gets its data as a copy in Run and reports
 * through the channel part of it.
 */
#include "korimbel_uninstaller.h"

#include <QMessageBox>
#include <QStringList>
#include <chrono>
#include <exception>
#include <stdexcept>

#include "outside_programs.h"
#include "run_support.h"
#include "window_parts.h"

namespace korimbel::setup {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Time between the posted success message and the request to quit.
constexpr auto kCloseDelay = 1000ms;

const QStringList kWarningLines = {
    "\u26a0\ufe0f  This will completely remove Korimbel from your system.",
    "",
    "The following will be removed:",
    "\u2022 /opt/korimbel/ directory",
    "\u2022 Application menu entry",
    "\u2022 Desktop icons",
    "\u2022 Terminal command 'korimbel'",
    "",
    "This action cannot be undone!",
};

// Serves both a script that could not be run and an exception, with one status line and one
// message box.
void report_could_not_uninstall(const WorkerChannel& run, const QString& text) {
  run.status("Error: " + text, StatusLevel::error);
  run.message_later(QMessageBox::Critical, "Error", "Could not uninstall: " + text);
}

}  // namespace

// The initialiser in start_uninstall follows this order, with the channel part in front.
struct KorimbelUninstaller::Run : WorkerChannel {
  KorimbelUninstaller* gui;  // touched only inside hand-overs, on the GUI thread
  fs::path uninstall_script;
  SetupSettings settings;
};

KorimbelUninstaller::KorimbelUninstaller(QWidget& root_window, SetupSettings settings)
    : root(root_window),
      settings_(std::move(settings)),
      bridge_(std::make_shared<GuiBridge>(this)) {
  prepare_root(root, "Korimbel Uninstaller", QSize(550, 450));
  uninstall_script = get_resource_path("uninstall_linux.sh", settings_.resource_dir);
  setup_ui();
  check_installation();
}

KorimbelUninstaller::~KorimbelUninstaller() {
  // A running worker shares ownership of the bridge, so the bridge may still exist after this
  // object; cutting the tie comes first.
  bridge_->disconnect();
}

void KorimbelUninstaller::setup_ui() {
  SetupWindowLook look{"Korimbel Uninstaller",
                       QSize(550, 450),
                       "#c0392b",
                       kWarningLines.join('\n'),
                       "#c0392b",
                       8,
                       55};
  const SetupWindowParts parts = build_setup_window(root, look);
  status_text = parts.status_text;

  uninstall_btn = make_action_button("Uninstall", "#e74c3c");
  connect(uninstall_btn, &QPushButton::clicked, this, &KorimbelUninstaller::confirm_uninstall);
  cancel_btn = make_action_button("Cancel", "#95a5a6");
  connect(cancel_btn, &QPushButton::clicked, this, &KorimbelUninstaller::quit_requested);
  fill_button_row(parts.button_row, {uninstall_btn, cancel_btn}, 10);
}

void KorimbelUninstaller::log_status(const QString& message, StatusLevel level) {
  status_text->log_status(message, level);
}

void KorimbelUninstaller::check_installation() {
  log_status("Checking installation...");
  // The only check that disables the button, since without the script there is nothing to run.
  if (!something_exists(uninstall_script)) {
    log_status("Uninstall script not found: " + path_text(uninstall_script), StatusLevel::error);
    uninstall_btn->setEnabled(false);
    return;
  }
  // Either trace is enough, and the program file is tried before the terminal command. If both are
  // missing the button stays enabled, so that the remains of a partial install can still be
  // cleared.
  if (something_exists(settings_.installed_executable)) {
    log_status("Korimbel is installed at /opt/korimbel/", StatusLevel::success);
  } else if (something_exists(settings_.terminal_command)) {
    log_status("Korimbel command found in /usr/local/bin/", StatusLevel::success);
  } else {
    log_status("Korimbel does not appear to be installed", StatusLevel::warning);
    log_status("You can still try to run the uninstaller");
  }
  log_status("Ready to uninstall", StatusLevel::success);
}

void KorimbelUninstaller::confirm_uninstall() {
  QMessageBox question(QMessageBox::Warning, "Confirm Uninstall",
                       "Are you sure you want to completely remove Korimbel?\n\n"
                       "This action cannot be undone!",
                       QMessageBox::Yes | QMessageBox::No, &root);
  // exec() blocks until the user answers, and anything other than Yes leaves the system untouched.
  if (question.exec() == QMessageBox::Yes) start_uninstall();
}

void KorimbelUninstaller::start_uninstall() {
  const Run run{{bridge_, &root, status_text}, this, uninstall_script, settings_};
  // Captures run by value, because the local object ends with this method while the worker goes
  // on.
  start_worker(run, uninstall_btn, [run] { run_uninstallation(run); });
}

void KorimbelUninstaller::run_uninstallation(const Run& run) {
  run.status("Starting uninstallation...");
  try {
    const QString script = path_text(run.uninstall_script);
    // Checked again at this point, as the script may have disappeared since the window was opened.
    if (!something_exists(run.uninstall_script)) {
      run.status("\u274c Uninstall script not found: " + script, StatusLevel::error);
      run.message_later(QMessageBox::Critical, "Error",
                        "Uninstall script not found at:\n" + script);
      return;
    }

    const Elevation elevation = choose_elevation(run.settings.pkexec_probe);
    run.status(elevation.status_line);

    // Unlike the installer, this passes neither arguments nor a caller to the script.
    const base::ProcessResult outcome =
        run_script_elevated(elevation, run.settings.shell, run.uninstall_script);
    // outcome.error explains a script that could not be run; once it has run, the exit code
    // decides, and only 0 counts as success.
    if (!outcome.ran()) {
      report_could_not_uninstall(run, QString::fromStdString(outcome.error));
    } else if (outcome.exit_code == 0) {
      run.status("Uninstallation completed successfully!", StatusLevel::success);
      run.message_later(QMessageBox::Information, "Success",
                        "Korimbel has been uninstalled successfully!");
      // Only the window pointer is captured, by value: run belongs to the worker's job and may be
      // gone when the delay of 1000 ms is over. The signal is emitted through the bridge and not
      // from this thread.
      run.bridge->post_later(kCloseDelay, [gui = run.gui] { emit gui->quit_requested(); });
    } else {
      // Standard error only and untrimmed: it is the script's own account of the failure.
      const QString error = captured_text(outcome.err);
      run.status("Uninstallation failed: " + error, StatusLevel::error);
      run.message_later(QMessageBox::Critical, "Error", "Uninstallation failed:\n" + error);
    }
  } catch (const std::exception& error) {
    // Keeps exceptions from leaving the worker and shows them like any other failure.
    report_could_not_uninstall(run, QString::fromUtf8(error.what()));
  }
}

}  // namespace korimbel::setup
