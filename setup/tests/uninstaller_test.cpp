// The uninstaller window against fake pkexec and sudo scripts and a temporary tree standing in
// for the system's fixed paths.
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "korimbel_uninstaller.h"
#include "support/setup_test_kit.h"

using namespace korimbel::setup;
using namespace korimbel::setup::testing;

namespace {

QString q(const fs::path& path) {
  return QString::fromStdString(path.string());
}

void write_uninstall_script(const FakeSystem& system, const std::string& ending = "exit 0\n") {
  system.write_script(system.resources / "uninstall_linux.sh",
                      "printf 'script args %s\\n' \"$#\" >> @LOG@\n"
                      "printf 'script cwd %s\\n' \"$PWD\" >> @LOG@\n" +
                          ending);
}

// What the window shows when its files are found. The path is fixed wording: the tests install
// into a temporary folder and still expect /opt/korimbel/ here.
const QStringList kCheckedLines = {"\u2192 Checking installation...",
                                   "\u2713 Korimbel is installed at /opt/korimbel/",
                                   "\u2713 Ready to uninstall"};

}  // namespace

// Each case builds its own FakeSystem before the window, since the window inspects the tree while
// it is constructed. The FakeSystem is also declared first, so it outlives the window.
class UninstallerTest : public QObject {
  Q_OBJECT

 private slots:
  void installation_checks_data() {
    QTest::addColumn<bool>("script");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("command");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("enabled");
    // Both the program and the terminal command exist here, yet only the program is reported: it
    // takes precedence.
    QTest::newRow("installed") << true << true << true << kCheckedLines << true;
    QTest::newRow("only the terminal command")
        << true << false << true
        << QStringList{"\u2192 Checking installation...",
                       "\u2713 Korimbel command found in /usr/local/bin/",
                       "\u2713 Ready to uninstall"}
        << true;
    // Finding nothing is a warning, not an obstacle, so the button stays enabled.
    QTest::newRow("nothing installed")
        << true << false << false
        << QStringList{"\u2192 Checking installation...",
                       "\u26a0 Korimbel does not appear to be installed",
                       "\u2192 You can still try to run the uninstaller",
                       "\u2713 Ready to uninstall"}
        << true;
    // The missing script ends the checks: the program is installed in this row, but no line says
    // so. {resources} stands for a temporary path that is not known until the test itself has
    // built its tree.
    QTest::newRow("script missing")
        << false << true << true
        << QStringList{"\u2192 Checking installation...",
                       "\u274c Uninstall script not found: {resources}/uninstall_linux.sh"}
        << false;
  }

  void installation_checks() {
    QFETCH(bool, script);
    QFETCH(bool, installed);
    QFETCH(bool, command);
    QFETCH(QStringList, expected);
    QFETCH(bool, enabled);
    FakeSystem system;
    if (script) write_uninstall_script(system);
    if (installed) system.write_script(system.opt / "Korimbel", "exit 0\n");
    if (command) system.write_script(system.local_bin / "korimbel", "exit 0\n");
    QWidget root;
    KorimbelUninstaller uninstaller(root, system.settings());
    expected.replaceInStrings("{resources}", q(system.resources));
    // No events are processed between the constructor and this comparison, so the checks must be
    // finished when the constructor returns.
    QCOMPARE(status_lines(uninstaller.status_text), expected);
    QCOMPARE(uninstaller.uninstall_btn->isEnabled(), enabled);
    QCOMPARE(root.windowTitle(), QString("Korimbel Uninstaller"));
    QCOMPARE(root.size(), QSize(550, 450));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    QCOMPARE(root.minimumSize(), root.maximumSize());
  }

  void no_at_the_confirmation_starts_nothing() {
    FakeSystem system;
    write_uninstall_script(system);
    system.write_script(system.opt / "Korimbel", "exit 0\n");
    QWidget root;
    KorimbelUninstaller uninstaller(root, system.settings());
    // Must exist before the click: the box is opened and answered within click(), which is why
    // `seen` can be compared right after it.
    BoxAnswerer answerer(QMessageBox::No);
    uninstaller.uninstall_btn->click();

    QCOMPARE(answerer.seen.size(), size_t{1});
    QCOMPARE(answerer.seen[0].icon, QMessageBox::Warning);
    QCOMPARE(answerer.seen[0].title, QString("Confirm Uninstall"));
    QCOMPARE(answerer.seen[0].text,
             QString("Are you sure you want to completely remove Korimbel?\n\n"
                     "This action cannot be undone!"));
    QCOMPARE(status_lines(uninstaller.status_text), kCheckedLines);
    QVERIFY(uninstaller.uninstall_btn->isEnabled());
    // An empty log shows that neither an elevation tool nor the script was started.
    QVERIFY(system.calls().isEmpty());
  }

  void failed_run_data() {
    QTest::addColumn<QString>("stderr_text");
    QTest::newRow("nothing on standard error") << "";
    QTest::newRow("standard error kept untrimmed") << "  cannot remove\n";
  }

  void failed_run() {
    QFETCH(QString, stderr_text);
    FakeSystem system;
    // The row's text becomes the format string of a shell printf within single quotes, so it must
    // hold no quote, percent sign or backslash. Exit status 1 reaches the window through the fake
    // pkexec.
    write_uninstall_script(
        system, "echo 'not shown'\nprintf '" + stderr_text.toStdString() + "' >&2\nexit 1\n");
    // The probe file makes the window choose pkexec; without it, it falls back to sudo, as in
    // successful_run_ends_the_program.
    system.provide_pkexec();
    QWidget root;
    KorimbelUninstaller uninstaller(root, system.settings());
    QSignalSpy quits(&uninstaller, &KorimbelUninstaller::quit_requested);
    BoxAnswerer answerer(QMessageBox::Yes);
    uninstaller.uninstall_btn->click();
    // The script runs in the background: click() returns with the button disabled, and its being
    // enabled again marks the end of the run.
    QVERIFY(!uninstaller.uninstall_btn->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(uninstaller.uninstall_btn->isEnabled(), 20000);

    const QString text = uninstaller.status_text->toPlainText();
    // Standard error is shown as it came, followed by the status box's own newline. For "  cannot
    // remove\n" the text therefore ends in two newlines, and for an empty text the line stops
    // after the colon and space. The tail spans the whole run, so 'not shown' from standard output
    // cannot appear between its lines.
    const QString tail =
        "\u2192 Starting uninstallation...\n"
        "\u2192 Using pkexec for graphical authentication...\n"
        "\u274c Uninstallation failed: " +
        stderr_text + "\n";
    QVERIFY2(text.endsWith(tail), qPrintable(text));
    QCOMPARE(answerer.seen.size(), size_t{2});
    QCOMPARE(answerer.seen[1].icon, QMessageBox::Critical);
    QCOMPARE(answerer.seen[1].title, QString("Error"));
    QCOMPARE(answerer.seen[1].text, "Uninstallation failed:\n" + stderr_text);
    // The log proves three things: the configured shell was used by its absolute path, the script
    // got no arguments, and it ran in its own folder.
    QCOMPARE(system.calls(),
             (QStringList{"pkexec " + q(system.shell) + " " + q(system.resources / "uninstall_linux.sh"),
                          "script args 0", "script cwd " + q(system.resources)}));
    QCOMPARE(quits.count(), 0);
  }

  void successful_run_ends_the_program() {
    FakeSystem system;
    write_uninstall_script(system);
    QWidget root;
    KorimbelUninstaller uninstaller(root, system.settings());
    QSignalSpy quits(&uninstaller, &KorimbelUninstaller::quit_requested);
    BoxAnswerer answerer(QMessageBox::Yes);
    uninstaller.uninstall_btn->click();
    // Success is awaited through the signal, because this run ends in a request to quit.
    QTRY_COMPARE_WITH_TIMEOUT(quits.count(), 1, 20000);

    // Nothing is installed in this tree, so the constructor wrote the four lines of the "nothing
    // installed" row; mid(4) skips them and leaves those of the run.
    QCOMPARE(status_lines(uninstaller.status_text).mid(4),
             (QStringList{"\u2192 Starting uninstallation...",
                          "\u2192 Using sudo (terminal will open)...",
                          "\u2713 Uninstallation completed successfully!"}));
    QCOMPARE(answerer.seen.size(), size_t{2});
    QCOMPARE(answerer.seen[1].icon, QMessageBox::Information);
    QCOMPARE(answerer.seen[1].title, QString("Success"));
    QCOMPARE(answerer.seen[1].text, QString("Korimbel has been uninstalled successfully!"));
    QCOMPARE(system.calls(), (QStringList{"sudo " + q(system.shell) + " " + q(system.resources / "uninstall_linux.sh"),
                                          "script args 0", "script cwd " + q(system.resources)}));
  }

  void vanished_script() {
    FakeSystem system;
    write_uninstall_script(system);
    QWidget root;
    KorimbelUninstaller uninstaller(root, system.settings());
    // The script is there while the window checks it, so the button is enabled, and it disappears
    // before the click. The window has to look again when the run starts.
    fs::remove(system.resources / "uninstall_linux.sh");
    BoxAnswerer answerer(QMessageBox::Yes);
    uninstaller.uninstall_btn->click();
    QTRY_VERIFY_WITH_TIMEOUT(uninstaller.uninstall_btn->isEnabled(), 20000);
    const QString script = q(system.resources / "uninstall_linux.sh");
    // No line about pkexec or sudo is expected: the script is looked for before a way of elevation
    // is announced.
    QCOMPARE(status_lines(uninstaller.status_text).mid(4),
             (QStringList{"\u2192 Starting uninstallation...",
                          "\u274c \u274c Uninstall script not found: " + script}));
    QCOMPARE(answerer.seen.size(), size_t{2});
    QCOMPARE(answerer.seen[1].text, "Uninstall script not found at:\n" + script);
  }

  void screenshot() {
    FakeSystem system;
    write_uninstall_script(system);
    QWidget root;
    KorimbelUninstaller uninstaller(root, system.settings());
    // Nothing about the picture is compared; the case fails only if the window does not appear or
    // the file cannot be saved.
    save_screenshot(root, "uninstaller");
  }
};

// Supplies main() with the application object that widgets need. The .moc file is included below
// because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(UninstallerTest)
#include "uninstaller_test.moc"
