// Small pieces the two privileged runs share.
#pragma once

#include <sys/types.h>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui_bridge.h"
#include "outside_programs.h"
#include "status_box.h"

namespace korimbel::setup {

// Bytes captured from a child, read as UTF-8 text with "\r\n" and "\r" turned into "\n".
QString captured_text(const std::string& bytes);

QString path_text(const std::filesystem::path& path);

// True when anything (file, folder, target of a link) is there; errors count as absent.
bool something_exists(const std::filesystem::path& path);

// How the script gets administrator rights: graphical authentication when `pkexec_probe` exists,
// else sudo in a terminal.
struct Elevation {
  std::string program;
  QString status_line;
};
Elevation choose_elevation(const std::filesystem::path& pkexec_probe);

// The user a script run by root for another user is told of, and the program that sets the
// variables it reads (PKEXEC_UID, SUDO_UID): pkexec and sudo started by root would name root.
struct ToldCaller {
  std::filesystem::path env_program;
  uid_t id = 0;
};

// Runs `script` with `shell` (an absolute path) through `elevation`, from the script's own folder.
base::ProcessResult run_script_elevated(const Elevation& elevation,
                                        const std::filesystem::path& shell,
                                        const std::filesystem::path& script,
                                        const std::vector<std::string>& args = {},
                                        const std::optional<ToldCaller>& caller = std::nullopt);

// Pause before a worker's message box or re-enabled button reaches the window.
inline constexpr std::chrono::milliseconds kHandOverDelay{100};

// What a worker thread may do to its window; every call is handed to the GUI thread.
struct WorkerChannel {
  std::shared_ptr<GuiBridge> bridge;
  QWidget* root = nullptr;
  StatusBox* status_box = nullptr;

  void status(const QString& message, StatusLevel level = StatusLevel::info) const;
  void message_later(QMessageBox::Icon icon, const QString& title, const QString& text) const;
};

// Disables `button` and runs `work` on a worker thread of its own; the button comes back
// kHandOverDelay after the work ends, however it ends. The thread is detached: a run still
// waiting for its script does not keep the program alive. When no thread can be started, the
// status box says why and the button comes back at once.
void start_worker(const WorkerChannel& channel, QPushButton* button, std::function<void()> work);

}  // namespace korimbel::setup
