/*
 * Builds the text of a desktop entry and returns it as a string, without writing to disk. Both
 * builders start from the same head and then lay down their own keys, one per line. Paths go
 * through one of two escapers: ordinary values only have backslashes and control characters
 * escaped, while the program path is quoted first and then sent through that same string escaper.
 */
#include "desktop_entry.h"

#include <string_view>

namespace korimbel::setup {
namespace {

// A single one of these in a path is enough to put the whole argument in quotes.
constexpr std::string_view kReservedInExec = " \t\n\"'\\><~|&;$*?#()`";
// These four keep a special meaning even between double quotes, so each gets a backslash in front.
// They are all in the list above too, so a path that holds one is quoted in any case.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

}  // namespace

std::string desktop_string_value(const std::string& text) {
  std::string value;
  for (char c : text) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string desktop_exec_value(const std::string& program, bool always_quote) {
  // For /a$b the dollar sign forces quotes, which gives "/a\$b", and the string escaper then makes
  // it "/a\\$b". A plain path such as /opt/app comes back unchanged unless the caller asks for
  // quotes.
  const bool quote = always_quote || program.find_first_of(kReservedInExec) != std::string::npos;
  std::string argument;
  if (quote) argument += '"';
  for (char c : program) {
    if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) argument += '\\';
    // A lone percent sign would start a field code.
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quote) argument += '"';
  // The string escapes apply before the quoting rules, so every backslash is doubled once more.
  return desktop_string_value(argument);
}

// The lines both entries open with.
constexpr const char* kEntryHead =
    "[Desktop Entry]\n"
    "Version=1.0\n"
    "Type=Application\n"
    "Name=Korimbel\n"
    "Comment=Web-based project gallery and portfolio generator\n";

std::string installed_desktop_entry(const SetupSettings& settings) {
  return kEntryHead + std::string("Exec=") +
         desktop_exec_value(settings.installed_executable.string(), true) +
         "\n"
         "Icon=" +
         desktop_string_value(settings.installed_icon.string()) +
         "\n"
         "Path=" +
         desktop_string_value(settings.install_dir.string()) +
         "\n"
         "Terminal=false\n"
         "Categories=Graphics;Photography;Development;Utility;\n"
         "StartupNotify=true\n"
         "StartupWMClass=Korimbel\n"
         "X-GNOME-Autostart-enabled=false\n"
         "SingleMainWindow=false\n";
}

std::string generate_desktop_file(const std::string& korimbel_executable_path,
                                  const std::string& icon_path, const std::filesystem::path& home) {
  const std::string directory =
      std::filesystem::path(korimbel_executable_path).parent_path().string();
  // A given icon path is used as it stands, without a look at whether the file exists.
  const std::string icon =
      icon_path.empty() ? (home / ".local/share/icons/Korimbel.png").string() : icon_path;
  return kEntryHead + std::string("Exec=") + desktop_exec_value(korimbel_executable_path) +
         "\n"
         "Path=" +
         desktop_string_value(directory) +
         "\n"
         "Icon=" +
         desktop_string_value(icon) +
         "\n"
         "Terminal=false\n"
         "Categories=Graphics;Photography;Development;Utility;\n"
         "\n"
         "# StartupWMClass must equal the window class that the application gives its browser\n"
         "# window, exactly and case-sensitively, or the desktop cannot tie the window to this "
         "entry.\n"
         "# The application uses the window class Korimbel.\n"
         "StartupWMClass=Korimbel\n"
         "\n"
         "# Further hints for window managers\n"
         "X-GNOME-Autostart-enabled=false\n"
         "SingleMainWindow=false\n";
}

}  // namespace korimbel::setup
