// What both setup programs share: the child-process runner, the status box, the resource
// lookup and the user they act for.
#include <QCoreApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include "outside_programs.h"
#include "resources.h"
#include "setup_settings.h"
#include "status_box.h"

using namespace korimbel::setup;
using korimbel::base::ProcessResult;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Apart from the status box, these tests work on real programs and the real environment, so a test
// that changes a variable must put it back itself.
class SetupCommonTest : public QObject {
  Q_OBJECT

 private slots:
  void runs_a_program_and_captures_both_streams() {
    // The word after the script text becomes $0 and "a b" becomes $1, so "out a b" shows that an
    // argument with a blank arrives in one piece. An exit code of 7 still counts as having run.
    const ProcessResult outcome = run_process(
        "bash", {"-c", "printf 'out %s' \"$1\"; printf err >&2; exit 7", "bash", "a b"});
    QVERIFY(outcome.ran());
    QCOMPARE(outcome.exit_code, 7);
    QCOMPARE(outcome.out, std::string("out a b"));
    QCOMPARE(outcome.err, std::string("err"));
  }

  void feeds_standard_input_and_starts_in_the_working_directory() {
    QTemporaryDir dir;
    // More than a pipe holds in both directions, so that a runner that writes all input before
    // reading any output would hang.
    const std::string input(1 << 20, 'k');
    ProcessOptions options;
    options.working_dir = dir.path().toStdString();
    // 1 << 20 is 1048576 bytes, while a Linux pipe holds 64 KiB by default.
    options.stdin_data = input;
    options.timeout = 60s;
    const ProcessResult outcome = run_process("bash", {"-c", "pwd >&2; cat"}, options);
    QVERIFY(outcome.ran());
    QCOMPARE(outcome.exit_code, 0);
    QCOMPARE(outcome.out.size(), input.size());
    // QVERIFY keeps a mismatch from printing the whole text; the sizes were compared above.
    QVERIFY(outcome.out == input);
    QCOMPARE(outcome.err, dir.path().toStdString() + "\n");
  }

  void a_reader_that_leaves_early_is_no_failure() {
    ProcessOptions options;
    // The child exits without reading, so the write meets a closed pipe. The runner must survive
    // that and report the child's own exit code.
    options.stdin_data = std::string(1 << 20, 'x');
    const ProcessResult outcome = run_process("bash", {"-c", "exit 0"}, options);
    QVERIFY(outcome.ran());
    QCOMPARE(outcome.exit_code, 0);
  }

  // The three ways of not getting a result: no such program, started but too slow, and found but
  // impossible to start.
  void failures_are_told_apart_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("kind");
    QTest::newRow("not on PATH") << "korimbel-no-such-program" << QStringList{}
                                 << int(ProcessResult::Failure::not_found) << "program not found";
    QTest::newRow("outlives its time-out")
        << "sleep" << QStringList{"30"} << int(ProcessResult::Failure::timed_out) << "time-out";
    QTest::newRow("missing working directory")
        << "bash" << QStringList{"-c", "true"} << int(ProcessResult::Failure::not_started)
        << "could not start";
  }

  void failures_are_told_apart() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(int, failure);
    QFETCH(QString, kind);
    std::vector<std::string> arguments;
    for (const QString& arg : args) arguments.push_back(arg.toStdString());
    ProcessOptions options;
    options.timeout = 200ms;
    // Gives the bash row its missing folder; the other rows must fail for their own reasons.
    if (program == "bash") options.working_dir = "/nonexistent/korimbel-folder";
    const ProcessResult outcome = run_process(program.toStdString(), arguments, options);
    QCOMPARE(int(outcome.failure), failure);
    QCOMPARE(QString::fromStdString(korimbel::base::failure_text(outcome.failure)), kind);
    // rfind with position 0 tests for a prefix: the error text has to begin with the program's
    // name.
    QVERIFY(outcome.error.rfind(program.toStdString() + ": ", 0) == 0);
  }

  void status_lines_carry_their_marks() {
    StatusBox box(10, 65);
    box.log_status("first");
    box.log_status("done", StatusLevel::success);
    box.log_status("careful", StatusLevel::warning);
    // The text brings its own mark and the box still adds one, hence the doubled mark expected
    // below.
    box.log_status("\u274c broke", StatusLevel::error);
    QCOMPARE(box.toPlainText(),
             QString("\u2192 first\n\u2713 done\n\u26a0 careful\n\u274c \u274c broke\n"));
    QVERIFY(box.isReadOnly());

    // The newest line stays in view.
    for (int i = 0; i < 40; ++i) box.log_status(QString("line %1").arg(i));
    // Shows first that the lines overflow the box; otherwise the next comparison would pass with 0
    // on both sides.
    QVERIFY(box.verticalScrollBar()->maximum() > 0);
    QCOMPARE(box.verticalScrollBar()->value(), box.verticalScrollBar()->maximum());
  }

  // Run by root, the caller is the user who asked pkexec or sudo for it, and only an id that
  // names an account counts; otherwise, and whenever not run by root, the real user.
  void caller_comes_from_the_elevation_variables_data() {
    // A default QByteArray() is null and means that the variable is unset, whereas QByteArray("")
    // sets it to an empty text.
    QTest::addColumn<QByteArray>("pkexec_uid");
    QTest::addColumn<QByteArray>("sudo_uid");
    QTest::addColumn<int>("caller");  // -1: the real user
    QTest::newRow("neither") << QByteArray() << QByteArray() << -1;
    QTest::newRow("sudo") << QByteArray() << QByteArray("65534") << 65534;
    QTest::newRow("pkexec first") << QByteArray("65534") << QByteArray("0") << 65534;
    QTest::newRow("past one that is no number")
        << QByteArray("abc") << QByteArray("65534") << 65534;
    QTest::newRow("trailing text") << QByteArray() << QByteArray("65534x") << -1;
    QTest::newRow("leading blank") << QByteArray() << QByteArray(" 65534") << -1;
    QTest::newRow("negative") << QByteArray() << QByteArray("-1") << -1;
    // Does not fit into 32 bits, whose largest value is 4294967295. The next row's 3999999999 does
    // fit and fails only because no account has that id.
    QTest::newRow("too large") << QByteArray() << QByteArray("99999999999") << -1;
    QTest::newRow("no such account") << QByteArray() << QByteArray("3999999999") << -1;
    QTest::newRow("empty") << QByteArray("") << QByteArray("") << -1;
  }

  void caller_comes_from_the_elevation_variables() {
    QFETCH(QByteArray, pkexec_uid);
    QFETCH(QByteArray, sudo_uid);
    QFETCH(int, caller);
    const auto saved = [](const char* name) {
      return qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray();
    };
    const QByteArray saved_pkexec = saved("PKEXEC_UID");
    const QByteArray saved_sudo = saved("SUDO_UID");
    const auto set = [](const char* name, const QByteArray& value) {
      // Null removes the variable instead of setting it to empty, for the row's values as well as
      // when the saved ones are restored.
      if (value.isNull()) {
        qunsetenv(name);
      } else {
        qputenv(name, value);
      }
    };
    set("PKEXEC_UID", pkexec_uid);
    set("SUDO_UID", sudo_uid);
    // The result is kept and the environment restored before comparing, because a failing QCOMPARE
    // leaves the function at once.
    const uid_t found = default_caller_id();
    set("PKEXEC_UID", saved_pkexec);
    set("SUDO_UID", saved_sudo);
    // Unless the tests run as root, the real user is expected in each row, so the variables must
    // then have no effect.
    const uid_t expected = caller < 0 || ::geteuid() != 0 ? ::getuid() : static_cast<uid_t>(caller);
    QCOMPARE(found, expected);
  }

  void resources_lie_beside_the_program() {
    // The lookup starts from the program's own folder and not from the current working directory.
    const fs::path expected = QCoreApplication::applicationDirPath().toStdString();
    QCOMPARE(default_resource_dir(), expected);
    QCOMPARE(get_resource_path("install_linux.sh"), expected / "install_linux.sh");
  }
};

// Provides main() with an application object, which StatusBox and applicationDirPath() rely on.
QTEST_MAIN(SetupCommonTest)
#include "setup_common_test.moc"
