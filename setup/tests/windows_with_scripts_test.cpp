// The installer and uninstaller windows running the real scripts as root. Only scripts_test.sh
// starts this program, inside its private mount namespace where /opt, /usr/local/bin and
// /usr/share/applications are empty folders of its own; elsewhere every case is skipped.
//
// Environment: KORIMBEL_SETUP_SCRIPTS (folder of the real scripts), KORIMBEL_SETUP_WORK (a
// root-owned folder for bundles), KORIMBEL_SETUP_USER_ID and KORIMBEL_SETUP_USER_HOME (the user
// who asks for the elevation, and the home folder the scripts find for that user).
#include <sys/stat.h>
#include <unistd.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "korimbel_installer.h"
#include "korimbel_uninstaller.h"
#include "support/setup_test_kit.h"

using namespace korimbel::setup;
using namespace korimbel::setup::testing;

namespace {

fs::path from_environment(const char* name) {
  return qEnvironmentVariable(name).toStdString();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

QString q(const fs::path& path) {
  return QString::fromStdString(path.string());
}

}  // namespace

class WindowsWithScriptsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    scripts_ = from_environment("KORIMBEL_SETUP_SCRIPTS");
    if (scripts_.empty()) QSKIP("runs only inside scripts_test.sh's private mount namespace");
    work_ = from_environment("KORIMBEL_SETUP_WORK");
    user_home_ = from_environment("KORIMBEL_SETUP_USER_HOME");
    system_ = std::make_unique<FakeSystem>();
    // pkexec and sudo as they behave for the test user once authenticated: the command runs as
    // root with a clean search path and the caller's id.
    const std::string elevated = "PATH=/usr/sbin:/usr/bin:/sbin:/bin PKEXEC_UID=" +
                                 qEnvironmentVariable("KORIMBEL_SETUP_USER_ID").toStdString() +
                                 " exec \"$@\"\n";
    system_->replace_tool("pkexec", elevated);
    system_->replace_tool("sudo", "PATH=/usr/sbin:/usr/bin:/sbin:/bin exec \"$@\"\n");
    system_->provide_pkexec();
  }

  void cleanup() { system_.reset(); }

  // The entries the installer window writes are the ones the uninstall script removes, and the
  // uninstaller window closes itself after a successful run.
  void install_and_uninstall() {
    const fs::path bundle = make_bundle("good");
    fs::create_directories("/opt/korimbel.new.Kil1ed/web");  // left by a killed run
    {
      QWidget root;
      BoxAnswerer answerer;
      KorimbelInstaller installer(root, installer_settings(bundle));
      QVERIFY(installer.install_btn->isEnabled());
      click_and_wait(installer.install_btn);
      const QStringList lines = status_lines(installer.status_text);
      QVERIFY2(lines.contains("\u2713 Installation completed successfully!"),
               qPrintable(lines.join('\n')));
      QVERIFY(fs::is_regular_file("/opt/korimbel/Korimbel"));
      QVERIFY(fs::is_regular_file("/usr/share/applications/Korimbel.desktop"));
      QVERIFY(fs::is_regular_file(user_home_ / ".local/share/applications/Korimbel.desktop"));
      QVERIFY(!fs::exists("/opt/korimbel.new.Kil1ed"));
    }

    QWidget uninstaller_root;
    BoxAnswerer yes(QMessageBox::Yes);
    KorimbelUninstaller uninstaller(uninstaller_root, uninstaller_settings());
    QSignalSpy closing(&uninstaller, &KorimbelUninstaller::quit_requested);
    uninstaller.uninstall_btn->click();
    QVERIFY(closing.wait(30000));
    QVERIFY(status_lines(uninstaller.status_text)
                .contains("\u2713 Uninstallation completed successfully!"));
    QVERIFY(fs::is_empty("/opt"));
    QVERIFY(!fs::exists("/usr/share/applications/Korimbel.desktop"));
    QVERIFY(!fs::exists(user_home_ / ".local/share/applications/Korimbel.desktop"));
  }

  // A menu entry of another program under the same name stays; the window's lines are those
  // of any successful run.
  void foreign_menu_entry_is_kept() {
    const std::string foreign =
        "[Desktop Entry]\nType=Application\nName=Korimbel\n"
        "Exec=/usr/bin/korimbel\n";
    write_text("/usr/share/applications/Korimbel.desktop", foreign);
    QWidget root;
    BoxAnswerer yes(QMessageBox::Yes);
    KorimbelUninstaller uninstaller(root, uninstaller_settings());
    QSignalSpy closing(&uninstaller, &KorimbelUninstaller::quit_requested);
    uninstaller.uninstall_btn->click();
    QVERIFY(closing.wait(30000));
    QCOMPARE(read_file("/usr/share/applications/Korimbel.desktop"), foreign);
    fs::remove("/usr/share/applications/Korimbel.desktop");
  }

  // What the script refuses reaches the window as the failure, with the script's reason.
  void refused_bundle_reaches_the_window() {
    const fs::path bundle = make_bundle("with-fifo");
    QCOMPARE(::mkfifo((bundle / "web/pipe").c_str(), 0644), 0);
    QWidget root;
    BoxAnswerer answerer;
    KorimbelInstaller installer(root, installer_settings(bundle));
    click_and_wait(installer.install_btn);
    const QString reason = "Installation error: '" + q(bundle / "web/pipe") +
                           "' is a FIFO; only regular files, folders and links are installed";
    QCOMPARE(status_lines(installer.status_text).last(), "\u274c Installation failed: " + reason);
    QTRY_COMPARE_WITH_TIMEOUT(answerer.seen.size(), size_t{1}, 5000);
    QCOMPARE(answerer.seen.front().text, "Installation failed:\n" + reason);
    QVERIFY(fs::is_empty("/opt"));
  }

  // Started with sudo, the installer runs as root for the user who asked: that user's own bundle
  // passes its owner rule, and the script, which sudo started by root would tell of root, reads
  // it as that user.
  void root_installs_the_bundle_of_the_user_who_used_sudo() {
    const QByteArray user_id = qgetenv("KORIMBEL_SETUP_USER_ID");
    const uid_t user = static_cast<uid_t>(user_id.toUInt());
    QVERIFY(user != 0);
    const fs::path bundle = user_home_ / "Downloads" / "korimbel";
    fs::remove_all(user_home_ / "Downloads");
    write_text(bundle / "Korimbel", "#!/bin/sh\n");
    write_text(bundle / "web/logo.png", "logo\n");
    fs::permissions(bundle / "Korimbel", fs::perms(0755));
    for (const fs::path& entry : {user_home_ / "Downloads", bundle, bundle / "Korimbel",
                                  bundle / "web", bundle / "web/logo.png"}) {
      QCOMPARE(::lchown(entry.c_str(), user, user), 0);
    }
    // sudo as root starts it: the command gets root's own id as the caller's.
    system_->replace_tool("sudo", "SUDO_UID=0 PATH=/usr/sbin:/usr/bin:/sbin:/bin exec \"$@\"\n");
    qunsetenv("PKEXEC_UID");
    qputenv("SUDO_UID", user_id);
    SetupSettings settings = installer_settings(bundle);
    qunsetenv("SUDO_UID");
    settings.pkexec_probe = system_->root / "no-pkexec";
    QCOMPARE(settings.user_id, user);

    {
      QWidget root;
      BoxAnswerer answerer;
      KorimbelInstaller installer(root, settings);
      QVERIFY2(installer.install_btn->isEnabled(),
               qPrintable(status_lines(installer.status_text).join('\n')));
      click_and_wait(installer.install_btn);
      const QStringList lines = status_lines(installer.status_text);
      QVERIFY2(lines.contains("\u2713 Installation completed successfully!"),
               qPrintable(lines.join('\n')));
      QCOMPARE(read_file("/opt/korimbel/Korimbel"), std::string("#!/bin/sh\n"));
    }
    // The namespace's own empty folders, as the cases before found them.
    for (const char* folder : {"/opt", "/usr/local/bin", "/usr/share/applications"}) {
      for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    }
    fs::remove(user_home_ / ".local/share/applications/Korimbel.desktop");
    fs::remove_all(user_home_ / "Downloads");
  }

 private:
  fs::path make_bundle(const std::string& name) const {
    const fs::path bundle = work_ / name;
    fs::remove_all(bundle);
    write_text(bundle / "Korimbel", "#!/bin/sh\n");
    write_text(bundle / "web/logo.png", "logo\n");
    fs::permissions(bundle / "Korimbel", fs::perms(0755));
    return bundle;
  }

  SetupSettings installer_settings(const fs::path& bundle) const {
    SetupSettings settings;
    settings.pkexec_probe = system_->root / "pkexec-probe";
    settings.home_dir = user_home_;
    settings.temp_dir = system_->tmp;
    settings.resource_dir = scripts_;
    settings.start_dir = bundle;
    return settings;
  }

  SetupSettings uninstaller_settings() const { return installer_settings({}); }

  static void click_and_wait(QPushButton* button) {
    button->click();
    QVERIFY(!button->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), 60000);
  }

  fs::path scripts_, work_, user_home_;
  std::unique_ptr<FakeSystem> system_;
};

QTEST_MAIN(WindowsWithScriptsTest)
#include "windows_with_scripts_test.moc"
