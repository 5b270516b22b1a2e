/*
 * Carries a script run with administrator rights from a button press to the window's report.
 * start_worker puts the blocking work on a thread of its own, and widget changes from there go
 * through the channel's bridge to the GUI thread. Small helpers turn captured bytes and paths into
 * display text and choose the elevating program.
 */
#include "run_support.h"

#include <exception>
#include <system_error>
#include <thread>

#include "window_parts.h"

namespace korimbel::setup {

QString captured_text(const std::string& bytes) {
  QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  // Pairs go first: the other way round, "a\r\nb" would get two line breaks instead of one.
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

QString path_text(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

bool something_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

Elevation choose_elevation(const std::filesystem::path& pkexec_probe) {
  if (something_exists(pkexec_probe)) {
    return {"pkexec", QStringLiteral("Using pkexec for graphical authentication...")};
  }
  return {"sudo", QStringLiteral("Using sudo (terminal will open)...")};
}

base::ProcessResult run_script_elevated(const Elevation& elevation,
                                        const std::filesystem::path& shell,
                                        const std::filesystem::path& script,
                                        const std::vector<std::string>& args,
                                        const std::optional<ToldCaller>& caller) {
  ProcessOptions options;
  options.working_dir = script.parent_path();
  std::vector<std::string> command;
  if (caller) {
    const std::string id = std::to_string(caller->id);
    // The assignments take effect inside the elevation, after pkexec or sudo has set its own
    // variables: for id 1000, env_program gets PKEXEC_UID=1000 and SUDO_UID=1000, then the shell
    // and the script.
    command = {caller->env_program.string(), "PKEXEC_UID=" + id, "SUDO_UID=" + id};
  }
  command.push_back(shell.string());
  command.push_back(script.string());
  command.insert(command.end(), args.begin(), args.end());
  return run_process(elevation.program, command, options);
}

void WorkerChannel::status(const QString& message, StatusLevel level) const {
  bridge->post([box = status_box, message, level] { box->log_status(message, level); });
}

void WorkerChannel::message_later(QMessageBox::Icon icon, const QString& title,
                                  const QString& text) const {
  bridge->post_later(kHandOverDelay,
                     [root = root, icon, title, text] { show_message(root, icon, title, text); });
}

void start_worker(const WorkerChannel& channel, QPushButton* button, std::function<void()> work) {
  button->setEnabled(false);
  try {
    // The thread keeps its own copy of the channel, so the shared bridge outlives a window closed
    // during the run.
    std::thread([channel, button, work = std::move(work)] {
      // Declared before work() is called so that its destructor runs after it, when the button may
      // come back.
      struct GiveBack {
        const WorkerChannel& channel;
        QPushButton* button;
        ~GiveBack() {
          channel.bridge->post_later(kHandOverDelay,
                                     [button = button] { button->setEnabled(true); });
        }
      } give_back{channel, button};
      work();
    }).detach();
  } catch (const std::exception& error) {
    // What is caught here was thrown before the worker ran, still on the caller's thread, so the
    // widgets are touched directly.
    channel.status_box->log_status(QString("Error: ") + error.what(), StatusLevel::error);
    button->setEnabled(true);
  }
}

}  // namespace korimbel::setup
