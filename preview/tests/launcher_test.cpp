// host_and_show_site end to end, with fake window tools and browsers first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_and_show/bridge.h"
#include "host_and_show/launcher.h"
#include "preview_test_support.h"
#include "temp_dir.h"

namespace korimbel::testing {
namespace {

using host_and_show::host_and_show_site;

// Lines that a step of the launcher writes, in order, without the server thread's.
std::vector<std::string> lines_after(const std::vector<std::string>& lines,
                                     const std::string& first) {
  // When the first line is not in the log, the search ends at lines.end() and the result is empty,
  // so a caller must check the size before it indexes.
  const auto start = std::find(lines.begin(), lines.end(), first);
  std::vector<std::string> found;
  for (auto it = start; it != lines.end(); ++it) {
    // The server thread logs at moments of its own, so its lines could land between the
    // launcher's; dropping them by prefix keeps the positions of the rest fixed.
    if (!it->starts_with("✓ Serv") && !it->starts_with("✓ Directory")) found.push_back(*it);
  }
  return found;
}

std::string path_of(const std::string& url) {
  return url.substr(url.find('/', std::string("http://").size()));
}

int port_of(const std::string& url) {
  // The last colon is the one before the port, and stoi stops at the first character that is no
  // digit: "8000/index.html" gives 8000. A page name with a colon in it would break this.
  return std::stoi(url.substr(url.rfind(':') + 1));
}

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() : settings(quick_settings(log)) {
    tmp.write("site/index.html", "home");
    tmp.write("site/gallery.html", "gallery");
    tmp.write("site/my page.html", "blank in name");
    site = (tmp.path() / "site").string();
    // By default wmctrl succeeds and lists no windows, so tests that are not about windows get no
    // lines about them; others replace this script.
    tools.add("wmctrl", "exit 0");
  }

  // The offset counts ports up from first_port, which is how far a launch moves on when earlier
  // servers of the same test still hold theirs.
  std::string url_base(int offset = 0) const {
    return "http://127.0.0.1:" + std::to_string(settings.first_port + offset) + "/";
  }

  TempDir tmp;
  FakeTools tools;
  LineLog log;
  // Must stay declared after log, because members are built in declaration order and the
  // constructor passes log to quick_settings.
  host_and_show::PreviewSettings settings;
  std::string site;
};

// Only browser windows that show the address are closed, by their class: a terminal and an
// editor whose titles hold it stay, and so do windows of a class that cannot be told.
TEST_F(LauncherTest, ClosesOnlyBrowserWindowsThatShowTheAddress) {
  // The list is printed only for -lx. Called with other arguments the script prints nothing and
  // still exits 0, so the closing calls succeed. Two browser titles hold the address, with
  // different ports, and a third browser window does not show it at all.
  tools.add(
      "wmctrl",
      "if [ \"$1\" = -lx ]; then\n"
      "  echo '0x03a00007  0 chromium.Chromium      desk Korimbel - 127.0.0.1:8000 - Chromium'\n"
      "  echo '0x03a0001c  0 gedit.Gedit            desk notes.txt - Editor'\n"
      "  echo '0x04200003  0 gnome-terminal-server.Gnome-terminal desk "
      "terminal: ssh admin@127.0.0.1 (unsaved notes)'\n"
      "  echo '0x04400001  0 N/A                    desk 127.0.0.1 - unknown'\n"
      "  echo '0x04600002  0 org.gnome.Nautilus.Org.gnome.Nautilus desk 127.0.0.1'\n"
      "  echo '0x05000005  0 Navigator.firefox-esr  desk Gallery (127.0.0.1:8001) - Firefox'\n"
      "  echo '0x05200001  0 Navigator.firefox-esr  desk Mail - Firefox'\n"
      "fi");
  host_and_show_site(site, "index.html", settings);

  // One listing comes first, then one close per match, by window id and in the order of the list.
  EXPECT_EQ(tools.calls("wmctrl"),
            (std::vector<std::string>{"-lx", "-i -c 0x03a00007", "-i -c 0x05000005"}));
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Closed window: 0x03a00007");
  EXPECT_EQ(lines[1], "Closed window: 0x05000005");
  EXPECT_EQ(log.starting_with("Closed window").size(), 2u);
}

// A port asked for by number is used as it is, or the call fails naming what listens there.
TEST_F(LauncherTest, PortAskedForIsUsedOrTheErrorNamesItsHolder) {
  // Four above first_port, so a launcher that ignored the request and searched from the start of
  // the range would return another URL.
  settings.port = settings.first_port + 4;
  const std::string url = host_and_show_site(site, "index.html", settings);
  EXPECT_EQ(url, url_base(4) + "index.html");
  EXPECT_EQ(raw_get(port_of(url), "/index.html").body, "home");

  const HeldPort held(settings.first_port + 5, true);
  settings.port = settings.first_port + 5;
  try {
    host_and_show_site(site, "index.html", settings);
    ADD_FAILURE() << "served on a taken port";
  } catch (const std::runtime_error& e) {
    // A find result of 0 means that the message begins with this text; how the holder is described
    // after it is left open.
    EXPECT_EQ(std::string(e.what()).find("port " + std::to_string(settings.port) +
                                         " on 127.0.0.1 is taken by "),
              0u)
        << e.what();
    // The port is held by this very test process, so its own process id has to appear.
    EXPECT_NE(std::string(e.what()).find("(process " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << e.what();
  }
}

// Without the browser the preview serves and returns the URL: no window is closed or opened.
TEST_F(LauncherTest, WithoutTheBrowserNoWindowIsClosedOrOpened) {
  // The fake is there so that an unwanted launch would be recorded and fail the check below.
  tools.add("xdg-open", "exit 0");
  settings.open_browser = false;
  const std::string url = host_and_show_site(site, "gallery.html", settings);
  EXPECT_EQ(url, url_base() + "gallery.html");
  EXPECT_TRUE(tools.calls("wmctrl").empty());
  EXPECT_TRUE(tools.calls("xdg-open").empty());
  EXPECT_TRUE(log.starting_with("Opening").empty());
  EXPECT_EQ(raw_get(port_of(url), "/gallery.html").body, "gallery");
}

TEST_F(LauncherTest, WindowToolTroubleIsOneLineAndThePreviewGoesOn) {
  struct Case {
    const char* name;
    std::string script;  // empty: no wmctrl at all
    std::chrono::milliseconds timeout;
    std::string first_line;  // empty: no line about windows at all
  };
  const std::string pid_file = (tmp.path() / "wmctrl.pid").string();
  const Case cases[] = {
      {"missing", "", std::chrono::milliseconds(2000),
       "Could not close old windows: cannot run wmctrl: command not found"},
      {"failing list", "exit 1", std::chrono::milliseconds(2000), ""},
      {"overrunning", "echo $$ > " + pid_file + "; exec /bin/sleep 30",
       std::chrono::milliseconds(500),
       "Could not close old windows: command 'wmctrl -lx' timed out after 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Takes away the script of the fixture or of the previous case; for the case with an empty
    // script nothing replaces it, which gives the "command not found" line.
    std::filesystem::remove(tools.dir() / "wmctrl");
    if (!c.script.empty()) tools.add("wmctrl", c.script);
    settings.window_list_timeout = c.timeout;
    const std::string url = host_and_show_site(site, "index.html", settings);
    auto windows = log.starting_with("Could not close");
    // Both kinds of window line are gathered in one list, so a size of 1 below also rules out a
    // window reported closed after the trouble.
    for (const auto& line : log.starting_with("Closed window")) windows.push_back(line);
    if (c.first_line.empty()) {
      // The message is evaluated only when the check fails, which is when windows has an element,
      // so windows[0] is not reached on an empty list.
      EXPECT_TRUE(windows.empty()) << windows[0];
    } else {
      EXPECT_EQ(log.lines().at(0), c.first_line);
      EXPECT_EQ(windows.size(), 1u);
    }
    EXPECT_EQ(raw_get(port_of(url), path_of(url)).body, "home");
  }
  // The overrunning tool was killed, not left behind.
  std::ifstream pid_in(pid_file);
  int pid = 0;
  // The shell wrote its own process id and then became sleep through exec, which keeps the id, so
  // this number names the overrunning process itself.
  ASSERT_TRUE(pid_in >> pid);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // had waited for would still count as existing.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(LauncherTest, MissingPageIsLookedForInTheWorkingDirectoryAndItsParent) {
  tmp.write("here/export/index.html", "export below cwd");
  tmp.write("project/export/index.html", "export beside cwd");
  std::filesystem::create_directories(tmp.path() / "project/work");
  std::filesystem::create_directories(tmp.path() / "nowhere/deeper");
  const std::string root = tmp.path().string();
  struct Case {
    std::string cwd;
    std::string found_line;
    std::string url_path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {root + "/here",
       "DEBUG: Found export in CWD, updating export_dir to " + root + "/here/export", "/index.html",
       200, "export below cwd"},
      {root + "/project/work",
       "DEBUG: Found export in parent directory, updating export_dir to " + root +
           "/project/export",
       "/index.html", 200, "export beside cwd"},
      {root + "/nowhere/deeper",
       "DEBUG: 'export/index.html' not found in " + root + "/nowhere/deeper or parent",
       "/other.html", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    log.clear();
    const WorkingDirectory cwd(c.cwd);
    // Only the last part of the page path counts: "pages/other.html" is looked for as other.html
    // directly in the site folder. When an export folder is found instead, the URL changes to its
    // index.html.
    const std::string url = host_and_show_site(site, "pages/other.html", settings);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ERROR: Target file not found: " + site + "/other.html");
    EXPECT_EQ(lines[1], "DEBUG: CWD is " + c.cwd);
    EXPECT_EQ(lines[2], c.found_line);
    EXPECT_EQ(path_of(url), c.url_path);
    const auto res = raw_get(port_of(url), path_of(url));
    EXPECT_EQ(res.status, c.status);
    // For the 404 case the empty body in the table means that the body is not compared.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST_F(LauncherTest, PageNameAndFolderSettleTheUrlAndTheServedFolder) {
  // Makes the relative folder "./site/../site/" in the last case resolve to the fixture's site.
  const WorkingDirectory cwd(tmp.path());
  struct Case {
    std::string export_dir;
    std::string index_path;
    std::string url_page;
    std::string body;
  };
  // A page path is cut to its last part, so "pages/" leaves no name and the URL ends at the slash,
  // where the server answers with the index page.
  const Case cases[] = {
      {site, "/elsewhere/gallery.html", "gallery.html", "gallery"},
      {site, "my page.html", "my page.html", "blank in name"},
      {site, "pages/", "", "home"},
      {"./site/../site/", "index.html", "index.html", "home"},
  };
  int offset = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.export_dir + " " + c.index_path);
    log.clear();
    const std::string url = host_and_show_site(c.export_dir, c.index_path, settings);
    // Servers of earlier cases keep their ports, so the third case, for example, is expected on
    // first_port + 2.
    EXPECT_EQ(url, url_base(offset++) + c.url_page);
    const auto lines = log.lines();
    // Waited for because the server thread writes it in its own time. It names the plain site path
    // in the last case too.
    EXPECT_TRUE(log.wait_for("✓ Serving " + site + " on "));
    for (const auto& line : lines) {
      EXPECT_FALSE(line.starts_with("ERROR") || line.starts_with("DEBUG")) << line;
    }
    std::string page = "/" + c.url_page;
    // The returned URL keeps its blank, but in a raw request line a blank would end the target, so
    // "/my page.html" is asked for as "/my%20page.html".
    for (auto at = page.find(' '); at != std::string::npos; at = page.find(' ')) {
      page.replace(at, 1, "%20");
    }
    EXPECT_EQ(raw_get(port_of(url), page).body, c.body);
  }
}

TEST_F(LauncherTest, BrowserIsOpenedInANewWindowElseThePlainWay) {
  const std::string pid_file = (tmp.path() / "browser.pid").string();
  struct Case {
    const char* name;
    const char* firefox;   // fake default browser; empty: none known
    const char* xdg_open;  // empty: no launcher on the desktop
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"new window", "exit 0", "exit 0", {"✓ Browser opened successfully"}},
      {"fallback", "exit 1", "exit 0", {"⚠", "✓ Browser opened with fallback method"}},
      {"no default browser", "", "exit 0", {"✓ Browser opened successfully"}},
      {"launcher stays in the foreground",
       "",
       "echo $$ > PIDFILE; exec /bin/sleep 30",
       {"✓ Browser opened successfully"}},
      {"no launcher", "", "", {"⚠", "✗"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    for (const char* tool :
         {"firefox", "xdg-open", "xdg-settings", "firefox.calls", "xdg-open.calls"}) {
      // Call records go as well as the scripts, so the calls checked below belong to this case
      // alone. Removing a file that does not exist is no error.
      std::filesystem::remove(tools.dir() / tool);
    }
    if (*c.firefox) {
      tools.add("xdg-settings", "echo firefox.desktop");
      tools.add("firefox", c.firefox);
    }
    if (*c.xdg_open) {
      std::string script = c.xdg_open;
      // The table cannot hold the path, which is known only at run time, so the seven characters
      // of the placeholder are replaced here.
      if (const auto at = script.find("PIDFILE"); at != std::string::npos) {
        script.replace(at, 7, pid_file);
      }
      tools.add("xdg-open", script);
    }
    const std::string url = host_and_show_site(site, "index.html", settings);
    const auto lines = lines_after(log.lines(), "Opening browser at " + url);
    // Two lines come before those in the table, the "Opening browser at" line and the one about a
    // new window, so the table's entry i is found at i + 2.
    ASSERT_EQ(lines.size(), c.lines.size() + 2) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[1].find("new browser window") != std::string::npos) << lines[1];
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_TRUE(lines[i + 2].starts_with(c.lines[i])) << lines[i + 2];
    }
    if (*c.firefox) {
      EXPECT_EQ(tools.calls("firefox"), std::vector<std::string>{"--new-window " + url});
    }
    // The plain way is expected when no default browser is known or when the fake one fails.
    const bool plain_way = !*c.firefox || std::string(c.firefox) == "exit 1";
    if (*c.xdg_open && plain_way) {
      EXPECT_EQ(tools.calls("xdg-open"), std::vector<std::string>{url});
    }
  }
  // A launcher still running after the wait was left to run, not killed.
  std::ifstream pid_in(pid_file);
  int pid = 0;
  ASSERT_TRUE(pid_in >> pid);
  // A result of 0 shows that the process was still there, and the signal also ends its sleep
  // early.
  EXPECT_EQ(::kill(pid, SIGTERM), 0);
}

TEST_F(LauncherTest, EachCallServesOnTheNextPortAndSetsTheWindowTitle) {
  const std::string first = host_and_show_site(site, "index.html", settings);
  const std::string second = host_and_show_site(site, "gallery.html", settings);
  EXPECT_EQ(first, url_base(0) + "index.html");
  EXPECT_EQ(second, url_base(1) + "gallery.html");

  // The title belongs to the latest call, so it carries the second server's port.
  const std::string title = "127.0.0.1:" + std::to_string(settings.first_port + 1);
  EXPECT_EQ(host_and_show::last_window_title(), title);
  char buffer[64];
  // The returned size leaves out the terminating null, which the next check relies on to read the
  // buffer as a string.
  EXPECT_EQ(host_and_show_last_window_title(buffer, sizeof buffer), title.size());
  EXPECT_EQ(std::string(buffer), title);
  // Both servers still serve.
  EXPECT_EQ(raw_get(port_of(first), "/index.html").body, "home");
  EXPECT_EQ(raw_get(port_of(second), "/gallery.html").body, "gallery");
}

}  // namespace
}  // namespace korimbel::testing
