/*
 * Finds the application near the start folder, lets the user install it and then registers it with
 * the desktop. The constructor does the search first, because the buttons and the prerequisite
 * checks depend on its result. A click on the install button copies the needed state into a Run
 * and hands it to a worker, which runs the script with raised rights. Only when the script exits
 * with 0 does the worker write the desktop entry, first to a private temporary folder, then at
 * user level, then at system level through sudo. Status lines and closing messages go back through
 * the WorkerChannel part of Run.
 */
#include "korimbel_installer.h"

#include <QProcess>
#include <QStringList>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "desktop_entry.h"
#include "korimbel/base/files.h"
#include "outside_programs.h"
#include "program_trust.h"
#include "run_support.h"
#include "window_parts.h"

namespace korimbel::setup {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kTeeTimeout = 10s;
constexpr auto kChmodTimeout = 5s;
// Used for the system-wide refresh and also for the user-level one that replaces it when a sudo
// step could not run.
constexpr auto kDatabaseTimeout = 10s;

const QStringList kIntroLines = {
    "This will install Korimbel system-wide on your Linux system.",
    "",
    "The installer will:",
    "\u2713 Install to /opt/korimbel/",
    "\u2713 Create application menu entry",
    "\u2713 Add desktop icon",
    "\u2713 Make available from terminal as 'korimbel'",
};

const QStringList kSuccessLines = {
    "Korimbel has been installed successfully!",
    "",
    "You can now:",
    "\u2022 Find it in your application menu",
    "\u2022 Run it from terminal: korimbel",
    "\u2022 Launch directly: /opt/korimbel/Korimbel",
    "",
    "The application is properly integrated with the desktop environment.",
    "The window manager will correctly associate the app window with the desktop icon.",
};

// A file failure as a status line shows it: "{path}: {reason}".
std::optional<std::string> as_text(const std::optional<base::FileError>& error) {
  // An empty result means success here as well, so callers can chain steps with a plain test for
  // an error.
  if (!error) return std::nullopt;
  return error->message();
}

// Wraps an error number from std::filesystem in the same type that the file helpers return, so
// both kinds of failure read alike in the status box.
std::string path_error(const fs::path& path, int error_number) {
  return base::FileError{path.string(), error_number, false, false}.message();
}

// The private folder that holds the temporary entry; removed with whatever is left in it.
class PrivateTempDir {
 public:
  PrivateTempDir() = default;
  // Two copies would both try to delete the same folder, so the object stays with one owner.
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  // Covers the early return and the exceptions in create_desktop_file, where remove_temp_entry is
  // not reached.
  ~PrivateTempDir() { remove(); }

  std::optional<std::string> create(const fs::path& parent) {
    auto made = base::make_private_dir(parent.string(), "korimbel-");
    // path_ stays empty on failure, which leaves remove() with nothing to delete.
    if (made.error) return made.error->message();
    path_ = made.path;
    return std::nullopt;
  }
  const fs::path& path() const { return path_; }
  void remove() {
    // Makes a second call harmless: remove_temp_entry calls this first and the destructor calls it
    // again.
    if (path_.empty()) return;
    std::error_code ec;
    // The overload with an error code reports a failed deletion there instead of throwing
    // filesystem_error, which must not leave a destructor.
    fs::remove_all(path_, ec);
    path_.clear();
  }

 private:
  fs::path path_;
};

// Returns the path of the finished file, or nullopt once the failure has been reported. The file
// lies inside temp_dir, so it exists only as long as the caller keeps that object.
std::optional<fs::path> write_temp_entry(const WorkerChannel& run, const SetupSettings& settings,
                                         PrivateTempDir& temp_dir) {
  const std::string entry = installed_desktop_entry(settings);
  fs::path temp_parent = settings.temp_dir;
  // A folder from the settings wins; otherwise the system is asked, and if that fails the error is
  // shown and the work goes on in /tmp.
  if (temp_parent.empty()) {
    std::error_code ec;
    temp_parent = fs::temp_directory_path(ec);
    if (ec) {
      run.status("Failed to get temp directory: " + QString::fromStdString(ec.message()),
                 StatusLevel::error);
      temp_parent = "/tmp";
    }
  }
  fs::path temp_file;
  std::optional<std::string> error = temp_dir.create(temp_parent);
  // The file is only written once its folder exists; either failure ends up in the same error
  // variable and the same message.
  if (!error) {
    temp_file = temp_dir.path() / "Korimbel.desktop";
    error = as_text(base::write_file(temp_file.string(), entry, 0644, true));
  }
  if (error) {
    run.status("Failed to create temp desktop file: " + QString::fromStdString(*error),
               StatusLevel::error);
    return std::nullopt;
  }
  run.status("Desktop file created in temp: " + path_text(temp_file));
  return temp_file;
}

// User level: failures here leave the system level still to try.
void install_user_entry(const WorkerChannel& run, const SetupSettings& settings,
                        const fs::path& temp_file) {
  const fs::path user_dir = settings.user_entry_dir();
  const fs::path user_entry = user_dir / "Korimbel.desktop";
  std::error_code dir_error;
  // A folder that already exists is not an error here, so repeated installs pass.
  fs::create_directories(user_dir, dir_error);
  std::string text;
  // A folder error stops the chain before the temporary file is read, and a read error stops it
  // before the user entry is written. The message therefore names the first step that failed.
  std::optional<std::string> error = dir_error
                                         ? std::optional(path_error(user_dir, dir_error.value()))
                                         : as_text(base::read_file(temp_file.string(), text));
  if (!error) error = as_text(base::write_file(user_entry.string(), text, 0644));
  if (error) {
    run.status("Failed to create user desktop file: " + QString::fromStdString(*error),
               StatusLevel::warning);
  } else {
    run.status("\u2713 User desktop file: " + path_text(user_entry), StatusLevel::success);
  }
}

// System level, through sudo; a password prompt nobody answers ends in "skipping".
void install_system_entry(const WorkerChannel& run, const SetupSettings& settings,
                          const fs::path& temp_file) {
  std::string temp_bytes;
  // Read before any sudo call. Without the bytes there is nothing to install, so this throws, and
  // the handler in create_desktop_file reports it.
  if (auto read_error = base::read_file(temp_file.string(), temp_bytes)) {
    throw std::runtime_error(read_error->message());
  }
  const fs::path user_dir = settings.user_entry_dir();
  const std::string system_entry = settings.system_entry().string();
  // Shared exit for a sudo command that could not be run to its end. It names the kind of failure
  // and then refreshes the database of the user folder without sudo, so that the entry written
  // there can still be picked up.
  auto skipped = [&run, &user_dir](base::ProcessResult::Failure kind) {
    run.status(
        QString::fromStdString("System installation skipped (" + base::failure_text(kind) + ")"));
    ProcessOptions local;
    local.timeout = kDatabaseTimeout;
    if (run_process("update-desktop-database", {user_dir.string()}, local).ran()) {
      run.status("\u2713 Local desktop database updated", StatusLevel::success);
    } else {
      run.status("Could not update desktop database (non-critical)");
    }
  };
  ProcessOptions tee_options;
  // The content travels through standard input, because tee, running under sudo, opens the
  // protected target itself; this process has no need for write access to it.
  tee_options.stdin_data = temp_bytes;
  tee_options.timeout = kTeeTimeout;
  const base::ProcessResult tee = run_process("sudo", {"tee", system_entry}, tee_options);
  // Two different failures: a command that did not run to its end takes the shared exit, while one
  // that ran and returned non-zero, as sudo does when it refuses, only gets a status line.
  if (!tee.ran()) return skipped(tee.failure);
  if (tee.exit_code != 0) return run.status("System installation requires sudo - skipping");

  ProcessOptions chmod_options;
  chmod_options.timeout = kChmodTimeout;
  // tee creates a new file with whatever mode the umask leaves, so the mode is set explicitly to
  // let every user's desktop read the entry.
  const base::ProcessResult chmod =
      run_process("sudo", {"chmod", "644", system_entry}, chmod_options);
  if (!chmod.ran()) return skipped(chmod.failure);
  run.status(QString::fromStdString("\u2713 System desktop file: " + system_entry),
             StatusLevel::success);
  ProcessOptions database_options;
  database_options.timeout = kDatabaseTimeout;
  const base::ProcessResult database =
      run_process("sudo", {"update-desktop-database", settings.system_entry_dir}, database_options);
  if (!database.ran()) return skipped(database.failure);
  run.status("\u2713 Desktop database updated (system)", StatusLevel::success);
}

// Clean-up: the entry, then its private folder.
void remove_temp_entry(const WorkerChannel& run, const fs::path& temp_file,
                       PrivateTempDir& temp_dir) {
  // The file is deleted by name first so that a failure can be shown; removing the folder
  // afterwards is silent.
  if (something_exists(temp_file)) {
    std::error_code remove_error;
    fs::remove(temp_file, remove_error);
    if (remove_error) {
      run.status("Could not remove temp file: " +
                 QString::fromStdString(path_error(temp_file, remove_error.value())));
    } else {
      run.status("Cleaned up temp file");
    }
  }
  temp_dir.remove();
}

// Used for a script that could not be run and for exceptions, so both look the same in the status
// box and in the message box.
void report_could_not_install(const WorkerChannel& run, const QString& text) {
  run.status("Error: " + text, StatusLevel::error);
  run.message_later(QMessageBox::Critical, "Error", "Could not install: " + text);
}

}  // namespace

// Filled by aggregate initialisation in start_install: the channel part comes first, then these
// fields in this order. Changing the order means changing that line too.
struct KorimbelInstaller::Run : WorkerChannel {
  fs::path korimbel_path;
  fs::path install_script;
  SetupSettings settings;
};

KorimbelInstaller::KorimbelInstaller(QWidget& root_window, SetupSettings settings)
    : root(root_window),
      settings_(std::move(settings)),
      bridge_(std::make_shared<GuiBridge>(this)) {
  prepare_root(root, "Korimbel Installer", QSize(600, 500));

  std::error_code ec;
  // If the current folder cannot be read, start is empty and the candidates are taken as relative
  // paths.
  const fs::path start = settings_.start_dir.empty() ? fs::current_path(ec) : settings_.start_dir;
  for (const char* candidate : {"Korimbel", "../dist/Korimbel", "dist/Korimbel", "./Korimbel"}) {
    const fs::path path = start / candidate;
    if (something_exists(path)) {
      // Made absolute because the check below walks up to the root folder. From /home/u/dist, the
      // candidate ../dist/Korimbel becomes /home/u/dist/Korimbel.
      korimbel_path = fs::absolute(path, ec).lexically_normal();
      // The search stops at the first candidate even when it is unsafe: a later one is not
      // what the user would get by starting the program from here.
      if (auto problem = planted_program_problem(korimbel_path, settings_.user_id)) {
        korimbel_problem = QString::fromStdString(*problem);
      }
      break;
    }
  }
  install_script = get_resource_path("install_linux.sh", settings_.resource_dir);

  // This order is fixed: setup_ui reads the search result to decide about the run button, and
  // check_prerequisites needs the status box and install button that setup_ui creates.
  setup_ui();
  check_prerequisites();
}

KorimbelInstaller::~KorimbelInstaller() {
  // A worker still running holds its own share of the bridge, which can therefore outlive this
  // window object; the tie is cut before the members go.
  bridge_->disconnect();
}

void KorimbelInstaller::setup_ui() {
  SetupWindowLook look{
      "Korimbel Installer", QSize(600, 500), "#2c3e50", kIntroLines.join('\n'), {}, 10, 65};
  const SetupWindowParts parts = build_setup_window(root, look);
  status_text = parts.status_text;

  install_btn = make_action_button("Install System-Wide", "#27ae60");
  connect(install_btn, &QPushButton::clicked, this, &KorimbelInstaller::start_install);
  // Without a usable program run_btn stays null, and the row below is filled with two buttons
  // instead of three.
  if (!korimbel_path.empty() && korimbel_problem.isEmpty()) {
    run_btn = make_action_button("Run App Now", "#3498db");
    connect(run_btn, &QPushButton::clicked, this, &KorimbelInstaller::run_app);
  }
  close_btn = make_action_button("Close", "#95a5a6");
  connect(close_btn, &QPushButton::clicked, this, &KorimbelInstaller::quit_requested);

  if (run_btn) {
    fill_button_row(parts.button_row, {install_btn, run_btn, close_btn}, 10);
  } else {
    fill_button_row(parts.button_row, {install_btn, close_btn}, 10);
  }
}

void KorimbelInstaller::log_status(const QString& message, StatusLevel level) {
  status_text->log_status(message, level);
}

// Stops at the first failed check and disables the install button, so "Ready to install!" appears
// only when the program and the script both passed.
void KorimbelInstaller::check_prerequisites() {
  log_status("Checking prerequisites...");
  if (korimbel_path.empty()) {
    log_status("Korimbel executable not found!", StatusLevel::error);
    install_btn->setEnabled(false);
    return;
  }
  if (!korimbel_problem.isEmpty()) {
    log_status("Not safe to install: " + korimbel_problem, StatusLevel::error);
    install_btn->setEnabled(false);
    return;
  }
  log_status("Found Korimbel at: " + path_text(korimbel_path), StatusLevel::success);

  if (!something_exists(install_script)) {
    log_status("Install script not found: " + path_text(install_script), StatusLevel::error);
    install_btn->setEnabled(false);
    return;
  }
  log_status("Installation script ready", StatusLevel::success);

  // Changes only the wording shown; how rights are raised is decided later, in run_installation.
  if (settings_.running_as_root) {
    log_status("Running as root - ready to install", StatusLevel::success);
  } else {
    log_status("Will request sudo password during installation");
  }
  log_status("Ready to install!", StatusLevel::success);
}

void KorimbelInstaller::start_install() {
  // Stands beside the disabled button because this method is public and can be called without a
  // click.
  if (!korimbel_problem.isEmpty()) return;
  const Run run{{bridge_, &root, status_text}, korimbel_path, install_script, settings_};
  // The lambda holds its own copy of run, since the local one is gone as soon as this method
  // returns.
  start_worker(run, install_btn, [run] { run_installation(run); });
}

void KorimbelInstaller::run_installation(const Run& run) {
  run.status("Starting installation...");
  try {
    const QString korimbel = path_text(run.korimbel_path);
    // Looked up again because the file may have been moved or deleted since the window opened.
    if (!something_exists(run.korimbel_path)) {
      run.status("\u274c Korimbel not found at: " + korimbel, StatusLevel::error);
      run.message_later(QMessageBox::Critical, "Error",
                        "Korimbel executable not found at:\n" + korimbel);
      return;
    }

    const Elevation elevation = choose_elevation(run.settings.pkexec_probe);
    run.status(elevation.status_line);
    run.status("Korimbel path: " + korimbel);

    std::optional<ToldCaller> caller;
    // The caller's identity is passed on only if the settings can supply one; otherwise the script
    // runs without it.
    if (const auto id = run.settings.script_caller()) {
      caller = ToldCaller{run.settings.env_program, *id};
    }
    const base::ProcessResult outcome = run_script_elevated(
        elevation, run.settings.shell, run.install_script, {run.korimbel_path.string()}, caller);
    // Three outcomes: the script could not be run, it ended with 0, or it ended with another code
    // and its own output becomes the explanation.
    if (!outcome.ran()) {
      report_could_not_install(run, QString::fromStdString(outcome.error));
    } else if (outcome.exit_code == 0) {
      run.status("Installation completed successfully!", StatusLevel::success);
      run.status("Creating desktop integration file...");
      // Failures in here are reported as status lines and do not come back, so the success message
      // still follows: the application itself is installed by then.
      create_desktop_file(run);
      run.message_later(QMessageBox::Information, "Success", kSuccessLines.join('\n'));
    } else {
      // Both streams are joined, standard output first, so the reason is shown whichever one the
      // script used.
      const QString output = captured_text(outcome.out + outcome.err).trimmed();
      run.status("Installation failed: " + output, StatusLevel::error);
      run.message_later(QMessageBox::Critical, "Error", "Installation failed:\n" + output);
    }
  } catch (const std::exception& error) {
    report_could_not_install(run, QString::fromUtf8(error.what()));
  }
}

void KorimbelInstaller::create_desktop_file(const Run& run) {
  try {
    // Declared before the steps that use it, so the folder lives through all of them and goes on
    // every way out.
    PrivateTempDir temp_dir;
    const std::optional<fs::path> temp_file = write_temp_entry(run, run.settings, temp_dir);
    if (!temp_file) return;
    // The user level comes first because it needs no password and its entry remains even if the
    // system level is skipped or throws.
    install_user_entry(run, run.settings, *temp_file);
    install_system_entry(run, run.settings, *temp_file);
    remove_temp_entry(run, *temp_file, temp_dir);
    run.status("Desktop integration completed", StatusLevel::success);
  } catch (const std::exception& error) {
    run.status(QString("Error in desktop integration: ") + QString::fromUtf8(error.what()),
               StatusLevel::error);
  }
}

void KorimbelInstaller::run_app() {
  if (!korimbel_problem.isEmpty() || !something_exists(korimbel_path)) return;
  QProcess process;
  process.setProgram(path_text(korimbel_path));
  // A detached process does not depend on this one, so the application keeps running after the
  // installer is closed.
  if (process.startDetached()) {
    log_status("Launched Korimbel", StatusLevel::success);
  } else {
    log_status("Could not launch: " + process.errorString(), StatusLevel::error);
  }
}

}  // namespace korimbel::setup
