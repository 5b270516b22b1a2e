#include "run_support.h"

#include <system_error>

namespace korimbel::setup {

QString captured_text(const std::string& bytes) {
  QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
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

}  // namespace korimbel::setup
