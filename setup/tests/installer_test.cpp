// The installer window against fake pkexec, sudo and update-desktop-database scripts and a
// temporary tree standing in for the system's fixed paths.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <fstream>
#include <optional>

#include "desktop_entry.h"
#include "korimbel_installer.h"
#include "outside_programs.h"
#include "support/setup_test_kit.h"

using namespace korimbel::setup;
using korimbel::base::ProcessResult;
using namespace korimbel::setup::testing;

namespace {

// One entry per line of the success dialog. successful_run joins them with newlines, so the empty
// entries become the blank lines of the box.
const QStringList kSuccessBox = {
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

QString q(const fs::path& path) {
  return QString::fromStdString(path.string());
}

// An install script that logs how it was called and then does what `ending` says.
void write_install_script(const FakeSystem& system, const std::string& ending = "exit 0\n") {
  // Each argument gets a log line of its own, so a path that was split or an extra argument would
  // show up in system.calls(). With the single expected argument the script leaves exactly two
  // lines, "script arg" and "script cwd". `ending` comes last, so a failing script has still
  // logged its call.
  system.write_script(system.resources / "install_linux.sh",
                      "for a in \"$@\"; do printf 'script arg %s\\n' \"$a\" >> @LOG@; done\n"
                      "printf 'script cwd %s\\n' \"$PWD\" >> @LOG@\n" +
                          ending);
}

// A tree ready for a run: the application in work/, the script in resources/.
void prepare_install(const FakeSystem& system) {
  // Has to run before a KorimbelInstaller is built: the constructor already looks for both files
  // and sets the buttons accordingly.
  system.write_script(system.work / "Korimbel", "exit 0\n");
  write_install_script(system);
}

// Clicks install and waits until the run is over and the button is back.
void install_and_wait(KorimbelInstaller& installer) {
  // The button doubles as the run's state: disabled as soon as click() returns, enabled again at
  // the end. QTRY_VERIFY_WITH_TIMEOUT keeps processing events, which the window needs to show
  // progress and finish. A failed check here returns from this helper only, so the calling test
  // goes on to its own comparisons.
  installer.install_btn->click();
  QVERIFY(!installer.install_btn->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(installer.install_btn->isEnabled(), 20000);
}

// Errors that desktop-file-validate finds in the entry. "SingleMainWindow" is a standard key
// since version 1.5 of the format; validators older than that call it an unknown key, and
// that one complaint is not held against the entry.
std::optional<QString> validation_problems(const fs::path& entry) {
  // Without the validator on PATH there is nothing to ask, so nullopt means "no problem known",
  // not "validated".
  if (!korimbel::base::find_program("desktop-file-validate")) return std::nullopt;
  const ProcessResult outcome = run_process("desktop-file-validate", {entry.string()});
  if (outcome.ran() && outcome.exit_code == 0) return std::nullopt;
  // Holds the runner's own error text as well, so that a validator that could not be run still
  // yields a readable report.
  const QString report = QString::fromStdString(outcome.error + outcome.out + outcome.err);
  for (const QString& line : report.split('\n')) {
    // Lines without " error: ", such as warnings and hints, do not count. The first error that is
    // not excused below returns the whole report, not just its line.
    if (!line.contains(" error: ")) continue;
    if (line.contains("\"SingleMainWindow\"") && line.contains("should start with \"X-\"")) {
      continue;
    }
    return report;
  }
  // Reached when no line held an error that counts. If the validator ran, its non-zero exit code
  // came from something tolerated and the entry passes; if it did not run, that itself is the
  // problem.
  return outcome.ran() ? std::nullopt : std::optional(report);
}

}  // namespace

// Qt Test runs the private slots in turn, and a slot whose name ends in _data fills the table for
// the slot it is named after. Most tests build a FakeSystem, change it as the row says, create the
// installer on a bare QWidget with settings that point into that tree, and then compare the status
// lines, the logged calls and the recorded message boxes. The tree must be ready before the
// installer is constructed, because its start-up checks run there.
class InstallerTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this once before the first test, so PATH is saved as it was before a FakeSystem
  // came into play.
  void initTestCase() {
    // desktop-file-validate lives outside the fake tree's PATH.
    validator_path_ = qgetenv("PATH");
  }

  // The generators are called while the table is filled; the test itself only compares and
  // validates. installed_desktop_entry() describes the copy under /opt, generate_desktop_file() an
  // executable at a given path.
  void desktop_entries_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("expected");
    QTest::newRow("installed entry")
        << QString::fromStdString(installed_desktop_entry())
        << QString(
               "[Desktop Entry]\n"
               "Version=1.0\n"
               "Type=Application\n"
               "Name=Korimbel\n"
               "Comment=Web-based project gallery and portfolio generator\n"
               "Exec=\"/opt/korimbel/Korimbel\"\n"
               "Icon=/opt/korimbel/web/logo.png\n"
               "Path=/opt/korimbel\n"
               "Terminal=false\n"
               "Categories=Graphics;Photography;Development;Utility;\n"
               "StartupNotify=true\n"
               "StartupWMClass=Korimbel\n"
               "X-GNOME-Autostart-enabled=false\n"
               "SingleMainWindow=false\n");
    // The generated entries differ only in their Exec, Path and Icon lines, which each row puts
    // between generated_head and this tail.
    const QString generated_tail =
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
    const QString generated_head =
        "[Desktop Entry]\n"
        "Version=1.0\n"
        "Type=Application\n"
        "Name=Korimbel\n"
        "Comment=Web-based project gallery and portfolio generator\n";
    // Path is the folder of the executable: /home/ann/apps/Korimbel gives /home/ann/apps.
    QTest::newRow("generated with icon")
        << QString::fromStdString(generate_desktop_file("/home/ann/apps/Korimbel", "/srv/k.png"))
        << generated_head + "Exec=/home/ann/apps/Korimbel\nPath=/home/ann/apps\nIcon=/srv/k.png\n" +
               generated_tail;
    // An empty icon argument selects the default below the home folder given third: /home/ann
    // becomes /home/ann/.local/share/icons/Korimbel.png.
    QTest::newRow("generated without icon")
        << QString::fromStdString(generate_desktop_file("/opt/k/Korimbel", "", "/home/ann"))
        << generated_head +
               "Exec=/opt/k/Korimbel\nPath=/opt/k\nIcon=/home/ann/.local/share/icons/"
               "Korimbel.png\n" +
               generated_tail;
    // Reserved characters must not split the program path or start a field code.
    QTest::newRow("generated with reserved characters")
        << QString::fromStdString(
               generate_desktop_file("/home/ann/My Apps/100%/Korimbel", "/i.png"))
        << generated_head +
               "Exec=\"/home/ann/My Apps/100%%/Korimbel\"\nPath=/home/ann/My Apps/100%\n"
               "Icon=/i.png\n" +
               generated_tail;
    // Exec is escaped twice: quoting puts a backslash before the quote and the backslash, then the
    // rule for string values doubles every backslash. In the file the quote thus becomes two
    // backslashes and a quote, and the single backslash becomes four. Path gets the second step
    // only, so its quote stays as it is and its backslash becomes two.
    QTest::newRow("generated with quote and backslash")
        << QString::fromStdString(generate_desktop_file("/x/a\"b\\c/Korimbel", "/i.png"))
        << generated_head +
               "Exec=\"/x/a\\\\\"b\\\\\\\\c/Korimbel\"\nPath=/x/a\"b\\\\c\nIcon=/i.png\n" +
               generated_tail;
  }

  // The exact comparison pins the text; the validator then judges the same text as a file. No
  // FakeSystem is built here, so validation_problems is called without exchanging PATH first.
  void desktop_entries() {
    QFETCH(QString, entry);
    QFETCH(QString, expected);
    QCOMPARE(entry, expected);
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "Korimbel.desktop";
    // The temporary stream closes at the end of this statement, so the whole entry is on disk
    // before the validator reads it.
    std::ofstream(file) << entry.toStdString();
    const auto problems = validation_problems(file);
    QVERIFY2(!problems, qPrintable(problems.value_or("")));
  }

  // Each row describes a tree and the exact status lines it must lead to. The lines show where the
  // checks stop: after a failed one no further line follows.
  void startup_checks_data() {
    QTest::addColumn<QStringList>("files");  // "dir/" makes a folder
    QTest::addColumn<QString>("start");      // below work/
    QTest::addColumn<bool>("script_present");
    QTest::addColumn<bool>("as_root");
    QTest::addColumn<QStringList>("expected");  // {work}, {resources} stand for the tree
    QTest::addColumn<bool>("install_enabled");
    QTest::addColumn<bool>("run_button");

    // The last three lines when program and script are present and the user is not root.
    const QStringList ready = {"\u2713 Installation script ready",
                               "\u2192 Will request sudo password during installation",
                               "\u2713 Ready to install!"};
    // An empty dist/ is not a find. The script exists here, yet no line mentions it, because the
    // checks end at the missing program.
    QTest::newRow("nothing found")
        << QStringList{"dist/"} << "" << true << false
        << QStringList{"\u2192 Checking prerequisites...", "\u274c Korimbel executable not found!"}
        << false << false;
    QTest::newRow("dist/Korimbel")
        << QStringList{"dist/Korimbel"} << "" << true << false
        << (QStringList{"\u2192 Checking prerequisites...",
                        "\u2713 Found Korimbel at: {work}/dist/Korimbel"} +
            ready)
        << true << true;
    // From work/sub the program is found one level up, and the message must show the resolved
    // path, without "sub/..".
    QTest::newRow("../dist/Korimbel from a subfolder")
        << QStringList{"dist/Korimbel", "sub/"} << "sub" << true << false
        << (QStringList{"\u2192 Checking prerequisites...",
                        "\u2713 Found Korimbel at: {work}/dist/Korimbel"} +
            ready)
        << true << true;
    // With both candidates present, the one directly in the start folder is taken. Running as root
    // replaces the line about the sudo password.
    QTest::newRow("own Korimbel wins, as root")
        << QStringList{"Korimbel", "dist/Korimbel"} << "" << true << true
        << QStringList{"\u2192 Checking prerequisites...",
                       "\u2713 Found Korimbel at: {work}/Korimbel",
                       "\u2713 Installation script ready",
                       "\u2713 Running as root - ready to install", "\u2713 Ready to install!"}
        << true << true;
    // Existence is enough for the start-up check, so both buttons are offered for a folder too;
    // run_app covers what launching it does.
    QTest::newRow("a folder named Korimbel counts")
        << QStringList{"Korimbel/"} << "" << true << false
        << (QStringList{"\u2192 Checking prerequisites...",
                        "\u2713 Found Korimbel at: {work}/Korimbel"} +
            ready)
        << true << true;
    // A missing script rules out installing but not launching, so the run button is still there.
    // The line about running as root is absent because the checks stop at the script.
    QTest::newRow("script missing")
        << QStringList{"Korimbel"} << "" << false << true
        << QStringList{"\u2192 Checking prerequisites...",
                       "\u2713 Found Korimbel at: {work}/Korimbel",
                       "\u274c Install script not found: {resources}/install_linux.sh"}
        << false << true;
  }

  void startup_checks() {
    QFETCH(QStringList, files);
    QFETCH(QString, start);
    QFETCH(bool, script_present);
    QFETCH(bool, as_root);
    QFETCH(QStringList, expected);
    QFETCH(bool, install_enabled);
    QFETCH(bool, run_button);

    FakeSystem system;
    for (const QString& file : files) {
      const fs::path path = system.work / file.toStdString();
      // A trailing slash marks a folder; any other name becomes an executable script, so that it
      // can pass as the program.
      if (file.endsWith('/')) {
        fs::create_directories(path);
      } else {
        system.write_script(path, "exit 0\n");
      }
    }
    if (script_present) write_install_script(system);
    SetupSettings settings = system.settings();
    settings.start_dir = system.work / start.toStdString();
    // Whether the user counts as root comes from the settings, so both wordings can be tested
    // whatever account runs the tests.
    settings.running_as_root = as_root;

    QWidget root;
    // The checks are over when the constructor returns, so their lines can be compared without
    // waiting.
    KorimbelInstaller installer(root, settings);
    expected.replaceInStrings("{work}", q(system.work));
    expected.replaceInStrings("{resources}", q(system.resources));
    QCOMPARE(status_lines(installer.status_text), expected);
    QCOMPARE(installer.install_btn->isEnabled(), install_enabled);
    QCOMPARE(installer.run_btn != nullptr, run_button);
    // Two buttons are there in every row; the run button is a third one, created only if the
    // program was found, which is why run_btn can be null.
    QCOMPARE(root.findChildren<QPushButton*>().size(), run_button ? 3 : 2);
    QCOMPARE(root.windowTitle(), QString("Korimbel Installer"));
    QCOMPARE(root.size(), QSize(600, 500));
    // Equal minimum and maximum sizes mean that the window cannot be resized.
    QCOMPARE(root.minimumSize(), root.maximumSize());
  }

  // A program another user could have put or replaced where the installer looks: its path and
  // owner are shown as an error, nothing can be installed or run, and no later candidate is
  // taken instead. Every row has a safe later candidate, sub/dist/Korimbel.
  void planted_programs_data() {
    // Changes are applied in the order listed. A first word of four characters is an octal mode,
    // "link" moves the folder and leaves a symbolic link in its place, and anything else is the
    // uid of the new owner.
    QTest::addColumn<QStringList>("changes");  // "OWNER-UID PATH" or "MODE PATH", below work/
    QTest::addColumn<QString>("expected");     // empty: found as usual
    // The message gives the owner's account name, not the number, so this row relies on uid 65534
    // being called nobody, as is usual on Linux.
    QTest::newRow("found program owned by another user")
        << QStringList{"65534 dist/Korimbel"}
        << "{work}/dist/Korimbel belongs to nobody, not to you or root: another user could have "
           "put {work}/dist/Korimbel there";
    // The program itself still belongs to the user here. Its folder is enough for a refusal, since
    // whoever owns a folder can swap the files in it; the message names the folder first and then
    // the program at stake.
    QTest::newRow("folder on the path owned by another user")
        << QStringList{"65534 dist"}
        << "{work}/dist belongs to nobody, not to you or root: another user could have put "
           "{work}/dist/Korimbel there";
    // Ownership is in order in this row; the mode alone lets others replace the program, hence the
    // different wording.
    QTest::newRow("folder on the path writable by everyone")
        << QStringList{"0777 dist"}
        << "{work}/dist (owner {me}) can be changed by other users: {work}/dist/Korimbel could "
           "have been replaced by someone else";
    QTest::newRow("program writable by everyone")
        << QStringList{"0777 dist/Korimbel"}
        << "{work}/dist/Korimbel (owner {me}) can be changed by other users: "
           "{work}/dist/Korimbel could have been replaced by someone else";
    // "0777 ." opens up work/ itself, two levels above the program. The check therefore has to
    // climb the path and not stop at the program's own folder.
    QTest::newRow("folder above the start writable by everyone")
        << QStringList{"0777 ."}
        << "{work} (owner {me}) can be changed by other users: {work}/dist/Korimbel could have "
           "been replaced by someone else";
    // In a sticky folder an entry can be renamed or deleted only by its owner, the folder's owner
    // or root. Others may add files but cannot replace this program, so mode 1777 is accepted
    // where 0777 is not.
    QTest::newRow("own program in a sticky folder everyone may write to")
        << QStringList{"1777 dist"} << QString();
    // The order matters: real-dist exists only once the first change has moved dist there. The
    // expected message names real-dist, so the check must follow the link and judge the folder
    // behind it.
    QTest::newRow("folder reached through another user's link")
        << QStringList{"link dist", "65534 real-dist"}
        << "{work}/real-dist belongs to nobody, not to you or root: another user could have put "
           "{work}/real-dist/Korimbel there";
  }

  // Starting in work/sub, the installer meets work/dist/Korimbel before work/sub/dist/Korimbel.
  // The changes touch the first one, so falling through to the second would show up as a "Found"
  // line.
  void planted_programs() {
    QFETCH(QStringList, changes);
    QFETCH(QString, expected);

    FakeSystem system;
    write_install_script(system);
    system.write_script(system.work / "dist" / "Korimbel", "exit 0\n");
    system.write_script(system.work / "sub" / "dist" / "Korimbel", "exit 0\n");
    for (const QString& change : changes) {
      const QString what = change.section(' ', 0, 0);
      // Everything after the first blank is the path, relative to work/.
      const fs::path path = system.work / change.section(' ', 1).toStdString();
      if (what == "link") {
        fs::rename(path, system.work / "real-dist");
        // The target is relative, so it is resolved from the folder that holds the link and leads
        // to work/real-dist.
        fs::create_directory_symlink("real-dist", path);
      } else if (what.size() == 4) {
        // Read in base 8: "1777" is the sticky bit plus full access for everyone.
        fs::permissions(path, static_cast<fs::perms>(what.toUInt(nullptr, 8)));
      } else if (::geteuid() != 0) {
        // Only root may give files away. QSKIP leaves the function, so for other users the
        // ownership rows are skipped while the mode rows still run.
        QSKIP("handing a file to another user needs root");
      } else {
        const auto uid = static_cast<uid_t>(what.toUInt());
        // lchown changes the named entry itself and would not follow a symbolic link.
        QCOMPARE(::lchown(path.c_str(), uid, static_cast<gid_t>(uid)), 0);
      }
    }
    SetupSettings settings = system.settings();
    settings.start_dir = system.work / "sub";

    QWidget root;
    KorimbelInstaller installer(root, settings);
    const QStringList lines = status_lines(installer.status_text);
    // value() yields an empty string for a missing line, so a short list fails the comparison
    // instead of being indexed out of range.
    QCOMPARE(lines.value(0), QString("\u2192 Checking prerequisites..."));
    if (expected.isEmpty()) {
      QCOMPARE(lines.value(1), "\u2713 Found Korimbel at: " + q(system.work / "dist/Korimbel"));
      QVERIFY(installer.install_btn->isEnabled());
      QVERIFY(installer.run_btn != nullptr);
      return;
    }
    expected.replace("{work}", q(system.work));
    // {me} appears in the rows that only change a mode, where the files still belong to the user
    // running the test.
    expected.replace("{me}", QString::fromUtf8(::getpwuid(::getuid())->pw_name));
    // Comparing the whole list also proves that no "Found" line for the later candidate follows
    // the error.
    QCOMPARE(lines, (QStringList{"\u2192 Checking prerequisites...",
                                 "\u274c Not safe to install: " + expected}));
    QVERIFY(!installer.install_btn->isEnabled());
    QVERIFY(installer.run_btn == nullptr);
    // Even a forced start hands nothing to the script.
    installer.start_install();
    // A run goes on after the call that starts it has returned, so an empty log means something
    // only after giving a wrongly started run time to write to it.
    QTest::qWait(300);
    QVERIFY(system.calls().isEmpty());
  }

  // The two rows vary both conditions at once: which elevation tool is available, and whether the
  // user's entry folder is missing or already holds an older entry.
  void successful_run_data() {
    QTest::addColumn<bool>("pkexec");
    QTest::addColumn<bool>("stale_user_entry");
    QTest::newRow("pkexec, no user entry folder yet") << true << false;
    QTest::newRow("sudo, stale user entry replaced") << false << true;
  }

  // Follows one whole run and checks what it leaves behind: status lines, outside calls with their
  // order, both desktop entries, the temporary folder and the final message box.
  void successful_run() {
    QFETCH(bool, pkexec);
    QFETCH(bool, stale_user_entry);
    FakeSystem system;
    prepare_install(system);
    // Without this call the tree has no pkexec, and the installer is expected to turn to sudo.
    if (pkexec) system.provide_pkexec();
    const SetupSettings settings = system.settings();
    const fs::path user_entry = settings.user_entry_dir() / "Korimbel.desktop";
    if (stale_user_entry) {
      fs::create_directories(user_entry.parent_path());
      std::ofstream(user_entry) << "[Desktop Entry]\nName=Old\n";
    }
    // The old fixed temporary path: a link there must not redirect the write.
    const fs::path victim = system.root / "victim";
    std::ofstream(victim) << "untouched";
    fs::create_symlink(victim, system.tmp / "Korimbel.desktop");
    // While tee runs, record how the private temporary folder and its entry look.
    system.replace_tool("sudo", "if [ \"$1\" = tee ]; then stat -c '%a %n' '" +
                                    system.tmp.string() + "'/korimbel-* '" + system.tmp.string() +
                                    "'/korimbel-*/* >> '" + (system.root / "temp.log").string() +
                                    "'; fi\n"
                                    "printf 'sudo %s\\n' \"$*\" >> @LOG@\nexec \"$@\"\n");

    // Under umask 077 a file created with mode 0666 ends up as 0600, so 0644 is reached only if it
    // is set explicitly. The umask belongs to the whole process, worker threads and child programs
    // included. It is put back straight after the run, before a failing comparison could leave the
    // function.
    const mode_t saved_umask = ::umask(077);  // entries must be 0644 whatever the umask
    QWidget root;
    KorimbelInstaller installer(root, settings);
    // Has to be in place before the click, because the message box opens while install_and_wait is
    // waiting.
    BoxAnswerer answerer;
    install_and_wait(installer);
    ::umask(saved_umask);

    const QString korimbel = q(system.work / "Korimbel");
    const QString system_entry = q(system.applications / "Korimbel.desktop");
    // Drops the five start-up lines: the prerequisites line, the "Found" line and the three about
    // script, password and readiness.
    QStringList lines = status_lines(installer.status_text).mid(5);
    // Guards the access to lines[5] below: a shorter list ends the test here.
    QCOMPARE(lines.size(), 11);
    // The folder name ends in six characters that differ from run to run, so this line is matched
    // by pattern. The fake temporary path is escaped because it may contain characters with a
    // meaning in the pattern.
    const QRegularExpression temp_line(
        "^\u2192 Desktop file created in temp: " + QRegularExpression::escape(q(system.tmp)) +
        "/korimbel-[^/]{6}/Korimbel.desktop$");
    QVERIFY2(temp_line.match(lines[5]).hasMatch(), qPrintable(lines[5]));
    // Once matched, the variable line is replaced by a fixed text, and the list can then be
    // compared as a whole.
    lines[5] = "(temp line)";
    // Doubled marks are expected: those messages begin with a mark of their own, and the status
    // box puts the mark of the level before it.
    QCOMPARE(lines,
             (QStringList{"\u2192 Starting installation...",
                          pkexec ? "\u2192 Using pkexec for graphical authentication..."
                                 : "\u2192 Using sudo (terminal will open)...",
                          "\u2192 Korimbel path: " + korimbel,
                          "\u2713 Installation completed successfully!",
                          "\u2192 Creating desktop integration file...", "(temp line)",
                          "\u2713 \u2713 User desktop file: " + q(user_entry),
                          "\u2713 \u2713 System desktop file: " + system_entry,
                          "\u2713 \u2713 Desktop database updated (system)",
                          "\u2192 Cleaned up temp file", "\u2713 Desktop integration completed"}));

    const QString script = q(system.resources / "install_linux.sh");
    // The script gets the executable as its only argument and runs in its own folder. Only after
    // it has succeeded is the system entry written through sudo. The database update shows up
    // twice because the fake sudo logs its command line and then executes the command, whose fake
    // logs itself too; tee and chmod leave only the sudo line.
    QCOMPARE(system.calls(),
             (QStringList{QString(pkexec ? "pkexec " : "sudo ") + q(system.shell) + " " + script +
                              " " + korimbel,
                          "script arg " + korimbel, "script cwd " + q(system.resources),
                          "sudo tee " + system_entry, "sudo chmod 644 " + system_entry,
                          "sudo update-desktop-database " + q(system.applications) + "/",
                          "update-desktop-database " + q(system.applications) + "/"}));

    const std::string entry = installed_desktop_entry(settings);
    // Both copies must match the generator's text byte for byte; in the second row this also shows
    // that the old user entry was replaced and not extended.
    QCOMPARE(read_file(user_entry), entry);
    QCOMPARE(read_file(system.applications / "Korimbel.desktop"), entry);
    QCOMPARE(permissions_of(user_entry), 0644u);
    QCOMPARE(permissions_of(system.applications / "Korimbel.desktop"), 0644u);
    // PATH still points into the fake tree here, where the validator is not found and the plain
    // validation_problems would report no problem without checking anything.
    if (const auto problems = validation_problems_with_system_path(user_entry)) {
      QFAIL(qPrintable(*problems));
    }

    // Private folder while in use, nothing left afterwards but the planted link.
    const QStringList temp_seen =
        QString::fromStdString(read_file(system.root / "temp.log")).split('\n', Qt::SkipEmptyParts);
    // The fake sudo ran stat during its one tee call, giving one line for the folder and one for
    // the file in it. Mode 700 keeps other users out of the folder while the entry, itself
    // readable by everyone, is being used.
    QCOMPARE(temp_seen.size(), 2);
    QVERIFY(temp_seen[0].startsWith("700 "));
    QVERIFY(temp_seen[1].startsWith("644 ") && temp_seen[1].endsWith("/Korimbel.desktop"));
    QCOMPARE(read_file(victim), std::string("untouched"));
    // Counts what is left in the temporary folder: the link planted above is the one entry
    // allowed.
    QCOMPARE(int(std::distance(fs::directory_iterator(system.tmp), fs::directory_iterator())), 1);

    QCOMPARE(answerer.seen.size(), size_t{1});
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Information);
    QCOMPARE(answerer.seen[0].title, QString("Success"));
    QCOMPARE(answerer.seen[0].text, kSuccessBox.join('\n'));
  }

  // Three ways to fail at different points of a run. The shorter the list of expected lines, the
  // earlier the run stopped.
  void failed_runs_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("expected");  // after the five start-up lines; {k} = executable
    QTest::addColumn<QString>("box");           // critical, "Error"

    QTest::newRow("script ends with code 1")
        << "script fails"
        << QStringList{"\u2192 Starting installation...",
                       "\u2192 Using pkexec for graphical authentication...",
                       "\u2192 Korimbel path: {k}", "\u274c Installation failed: broken"}
        << "Installation failed:\nbroken";
    // The program is looked up again when the run starts, so nothing about pkexec appears: the
    // failure comes before administrator rights are asked for.
    QTest::newRow("executable vanished") << "executable vanished"
                                         << QStringList{"\u2192 Starting installation...",
                                                        "\u274c \u274c Korimbel not found at: {k}"}
                                         << "Korimbel executable not found at:\n{k}";
    // The tool disappears after the window is built, yet the lines still name pkexec. The choice
    // made earlier holds, and a failed start ends the run instead of falling back to sudo.
    QTest::newRow("pkexec cannot be started")
        << "pkexec missing"
        << QStringList{"\u2192 Starting installation...",
                       "\u2192 Using pkexec for graphical authentication...",
                       "\u2192 Korimbel path: {k}",
                       "\u274c Error: pkexec: No such file or directory"}
        << "Could not install: pkexec: No such file or directory";
  }

  void failed_runs() {
    QFETCH(QString, failure);
    QFETCH(QStringList, expected);
    QFETCH(QString, box);
    FakeSystem system;
    prepare_install(system);
    system.provide_pkexec();
    if (failure == "script fails") {
      // Replaces the script that prepare_install wrote; what it prints on stderr becomes the
      // reason in both the status line and the box.
      write_install_script(system, "echo broken >&2\nexit 1\n");
    }
    QWidget root;
    KorimbelInstaller installer(root, system.settings());
    // Both removals must come after the constructor: without the program at start-up the install
    // button would be disabled and the click would do nothing.
    if (failure == "executable vanished") fs::remove(system.work / "Korimbel");
    if (failure == "pkexec missing") system.remove_tool("pkexec");
    BoxAnswerer answerer;
    install_and_wait(installer);

    const QString korimbel = q(system.work / "Korimbel");
    expected.replaceInStrings("{k}", korimbel);
    box.replace("{k}", korimbel);
    QCOMPARE(status_lines(installer.status_text).mid(5), expected);
    QCOMPARE(answerer.seen.size(), size_t{1});
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Critical);
    QCOMPARE(answerer.seen[0].title, QString("Error"));
    QCOMPARE(answerer.seen[0].text, box);
    // The user's entry is written only after the script has succeeded, so a failed run must not
    // even have created its folders.
    QVERIFY(!fs::exists(system.home / ".local"));
  }

  void failed_script_output_is_stdout_then_stderr_trimmed() {
    FakeSystem system;
    prepare_install(system);
    // Joined in that order the output is "\n  out\nerr \n\n"; trimming both ends leaves
    // "out\nerr". The streams are not shown in order of writing but as stdout first, then stderr.
    write_install_script(system, "printf '\\n  out\\n' ; printf 'err \\n\\n' >&2\nexit 3\n");
    QWidget root;
    KorimbelInstaller installer(root, system.settings());
    BoxAnswerer answerer;
    install_and_wait(installer);
    // The message contains a line break, so its second half stands in the status box as a line of
    // its own, without a mark.
    QCOMPARE(status_lines(installer.status_text).last(), QString("err"));
    QCOMPARE(answerer.seen.at(0).text, QString("Installation failed:\nout\nerr"));
  }

  // By now the script has succeeded. Each row breaks one part of the desktop integration and shows
  // which later steps are still taken and which are given up.
  void desktop_integration_troubles_data() {
    QTest::addColumn<QString>("trouble");
    QTest::addColumn<QStringList>("expected");  // after "Creating desktop integration file..."
    QTest::addColumn<QStringList>("calls");     // after the script's own lines
    const QString temp = "(temp line)";
    const QString user =
        "\u2713 \u2713 User desktop file: {home}/.local/share/applications/Korimbel.desktop";
    const QString done = "\u2713 Desktop integration completed";
    // If sudo cannot be found, the system entry is skipped and the database of the user's own
    // folder is updated instead, without administrator rights.
    QTest::newRow("sudo missing")
        << "no sudo"
        << QStringList{temp,
                       user,
                       "\u2192 System installation skipped (program not found)",
                       "\u2713 \u2713 Local desktop database updated",
                       "\u2192 Cleaned up temp file",
                       done}
        << QStringList{"update-desktop-database {home}/.local/share/applications"};
    // Here sudo exists but the write fails. That ends the system part: no chmod and no database
    // update follow, neither for the system folder nor for the user's.
    QTest::newRow("tee fails") << "tee fails"
                               << QStringList{temp, user,
                                              "\u2192 System installation requires sudo - skipping",
                                              "\u2192 Cleaned up temp file", done}
                               << QStringList{"sudo tee {apps}/Korimbel.desktop"};
    // The fallback to the user's database fails as well, which is reported as non-critical, and
    // the integration still counts as completed.
    QTest::newRow("database tools missing everywhere")
        << "no sudo, no database tool"
        << QStringList{temp,
                       user,
                       "\u2192 System installation skipped (program not found)",
                       "\u2192 Could not update desktop database (non-critical)",
                       "\u2192 Cleaned up temp file",
                       done}
        << QStringList{};
    // With a plain file as home, no folder can be made below it. The user entry is given up with a
    // warning, and the system entry is still installed completely.
    QTest::newRow("user folder cannot be made")
        << "home is a file"
        << QStringList{temp,
                       "\u26a0 Failed to create user desktop file: "
                       "{home}/.local/share/applications: "
                       "Not a directory",
                       "\u2713 \u2713 System desktop file: {apps}/Korimbel.desktop",
                       "\u2713 \u2713 Desktop database updated (system)",
                       "\u2192 Cleaned up temp file",
                       done}
        << QStringList{"sudo tee {apps}/Korimbel.desktop", "sudo chmod 644 {apps}/Korimbel.desktop",
                       "sudo update-desktop-database {apps}/", "update-desktop-database {apps}/"};
    // The temporary entry comes first, and without it neither the user nor the system entry is
    // attempted. Even the closing "completed" line is missing.
    QTest::newRow("temporary write fails")
        << "temp is a file"
        << QStringList{"\u274c Failed to create temp desktop file: {tmp}: Not a directory"}
        << QStringList{};
  }

  void desktop_integration_troubles() {
    QFETCH(QString, trouble);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, calls);
    FakeSystem system;
    prepare_install(system);
    system.provide_pkexec();
    SetupSettings settings = system.settings();
    // Testing the start and the end of the text lets the row "no sudo, no database tool" remove
    // both tools.
    if (trouble.startsWith("no sudo")) system.remove_tool("sudo");
    if (trouble.endsWith("no database tool")) system.remove_tool("update-desktop-database");
    if (trouble == "tee fails") {
      system.replace_tool("sudo",
                          "printf 'sudo %s\\n' \"$*\" >> @LOG@\n"
                          "[ \"$1\" = tee ] && { echo 'a password is required' >&2; exit 1; }\n"
                          "exec \"$@\"\n");
    }
    if (trouble == "home is a file") {
      // Creates an empty file and uses it as the home folder, so making folders below it fails
      // with "Not a directory", even for root.
      settings.home_dir = system.root / "home-file";
      std::ofstream(settings.home_dir) << "";
    }
    if (trouble == "temp is a file") {
      settings.temp_dir = system.root / "temp-file";
      std::ofstream(settings.temp_dir) << "";
    }

    QWidget root;
    KorimbelInstaller installer(root, settings);
    BoxAnswerer answerer;
    install_and_wait(installer);

    // The tables are filled before a FakeSystem exists, so their placeholders can be replaced only
    // here. {home} and {tmp} come from the settings, which may have been redirected above.
    auto fill = [&](QStringList list) {
      list.replaceInStrings("{home}", q(settings.home_dir));
      list.replaceInStrings("{apps}", q(system.applications));
      list.replaceInStrings("{tmp}", q(settings.temp_dir));
      return list;
    };
    // Skips ten lines: five from start-up and five from the run, the last of them "Creating
    // desktop integration file...".
    QStringList lines = status_lines(installer.status_text).mid(10);
    if (!lines.isEmpty() && lines[0].startsWith("\u2192 Desktop file created in temp: ")) {
      lines[0] = "(temp line)";
    }
    QCOMPARE(lines, fill(expected));
    // Skips the pkexec call and the two lines logged by the script, which are the same in each
    // row.
    QCOMPARE(system.calls().mid(3), fill(calls));
    // Whatever the desktop integration met, the install itself succeeded.
    QCOMPARE(answerer.seen.size(), size_t{1});
    QCOMPARE(answerer.seen[0].title, QString("Success"));
    QCOMPARE(int(std::distance(fs::directory_iterator(system.tmp), fs::directory_iterator())), 0);
  }

  void run_app_data() {
    QTest::addColumn<bool>("folder");
    QTest::newRow("executable") << false;
    QTest::newRow("folder") << true;
  }

  void run_app() {
    QFETCH(bool, folder);
    FakeSystem system;
    write_install_script(system);
    const fs::path started = system.root / "started";
    if (folder) {
      // A folder passes the start-up check and gets a run button, but cannot be executed, which
      // brings about the launch error.
      fs::create_directories(system.work / "Korimbel");
    } else {
      system.write_script(system.work / "Korimbel", "echo started > '" + started.string() + "'\n");
    }
    QWidget root;
    KorimbelInstaller installer(root, system.settings());
    installer.run_btn->click();
    // The result of the launch is logged before click() returns, so no waiting is needed for this
    // line.
    const QString last = status_lines(installer.status_text).last();
    if (folder) {
      QVERIFY2(last.startsWith("\u274c Could not launch: "), qPrintable(last));
      // The reason is the system's wording and not compared, but it must not be empty.
      QVERIFY(last.size() > QString("\u274c Could not launch: ").size());
    } else {
      QCOMPARE(last, QString("\u2713 Launched Korimbel"));
      // The launched program runs on its own, so its file may appear later than the status line.
      QTRY_VERIFY_WITH_TIMEOUT(fs::exists(started), 10000);
    }
  }

  // Compares nothing; it hands the window, in its ready state, to save_screenshot.
  void screenshot() {
    FakeSystem system;
    prepare_install(system);
    QWidget root;
    KorimbelInstaller installer(root, system.settings());
    save_screenshot(root, "installer");
  }

 private:
  // Looks for the validator with the PATH saved by initTestCase, then puts the fake one back so
  // that the rest of the test keeps using the fake tools. There must be no early return between
  // the two qputenv calls.
  std::optional<QString> validation_problems_with_system_path(const fs::path& entry) {
    const QByteArray fake_path = qgetenv("PATH");
    qputenv("PATH", validator_path_);
    auto problems = validation_problems(entry);
    qputenv("PATH", fake_path);
    return problems;
  }

  // Set once in initTestCase and only read after that.
  QByteArray validator_path_;
};

// Supplies a main() with a QApplication, which the widgets need. The generated moc code is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(InstallerTest)
#include "installer_test.moc"
