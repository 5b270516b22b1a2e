// The content check over the files a publish would send.
#include "site_publisher/site_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_set>

#include "archive/site_files.h"
#include "check/image_privacy.h"
#include "check/page_references.h"
#include "korimbel/base/files.h"
#include "korimbel/base/terminal_text.h"
#include "korimbel/base/text.h"

namespace korimbel {
namespace {

// Netlify's limit a file; past it a deploy is refused or the file left out.
constexpr std::uint64_t kNetlifyFileLimit = 10ull * 1048576;
// What file systems, archive tools and most servers take as the longest path.
constexpr std::size_t kLongestPath = 255;

// The extension is compared with its dot and in lower case, so the entries in `extensions` must be
// written that way: "A.HTML" matches ".html".
bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  const auto dot = path.rfind('.');
  // A "/" after the last dot means the dot belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  const std::string extension = base::ascii_lower(path.substr(dot));
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](std::string_view known) { return extension == known; });
}

// C0 controls, DEL, and the C1 controls written in UTF-8 (U+0080 to U+009F).
bool has_control_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative, pass the
    // test for below 0x20, and flag every name with a non-ASCII letter.
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // The second byte counts only after 0xc2: "É" is c3 89 and passes although 0x89 is in the
    // range, and c2 a0, a no-break space, passes too. The length test covers a name that ends in
    // 0xc2.
    if (byte == 0xc2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(path[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

// Whether the site answers `target` (a resolved reference) with a file: the file itself, or the
// index page of a folder, or (as Netlify's pretty URLs do) the page of that name.
bool site_serves(const std::unordered_set<std::string>& paths, const std::string& target) {
  // Paths in the set are relative with no leading "/", so the root needs its own case: appending
  // would look for "/index.html".
  if (target == "/") return paths.count("index.html") > 0;
  // back() needs a non-empty target; check_page handles the empty one, which means above the root,
  // before it calls this.
  if (target.back() == '/') return paths.count(target + "index.html") > 0;
  // "about" is served by a file "about", by "about/index.html" or by "about.html". The comparison
  // is exact, so letter case matters.
  return paths.count(target) > 0 || paths.count(target + "/index.html") > 0 ||
         paths.count(target + ".html") > 0;
}

// Why a publish cannot send what the walk found at `path`, which is no regular file.
std::string why_not_sent(const std::string& path) {
  struct stat own {};
  struct stat target {};
  // lstat describes a link itself and the stat below follows it; both are needed to tell a link to
  // a pipe from a pipe. The file system is asked again here, after the walk, so the entry may have
  // vanished in between.
  if (::lstat(path.c_str(), &own) != 0) return "gone since the folder was listed";
  const bool link = S_ISLNK(own.st_mode);
  if (link && ::stat(path.c_str(), &target) != 0) return "a link to nothing";
  const mode_t mode = link ? target.st_mode : own.st_mode;
  const char* what = S_ISFIFO(mode)                   ? "a named pipe"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                                                      : "no regular file";
  return std::string(link ? "a link to " : "") + what + ", not a file with content";
}

// A reference as a finding keeps it: a page may hold one of megabytes, which no report needs
// whole. Cut where a character starts, and short enough that the report line is not cut again.
std::string shortened(const std::string& reference) {
  // The loop below steps back while the first byte to be dropped is a UTF-8 continuation byte.
  // With a two-byte character at offsets 199 and 200, the cut moves to 199 and the character goes
  // as a whole.
  std::size_t keep = 200;
  if (reference.size() <= keep) return reference;
  while (keep > 0 && (static_cast<unsigned char>(reference[keep]) & 0xc0) == 0x80) --keep;
  return reference.substr(0, keep) + "... (" + std::to_string(reference.size()) + " bytes in all)";
}

std::string megabytes(std::uint64_t bytes) {
  // Even the largest 64-bit size needs just 17 characters here, 17592186044416.00, so the buffer
  // cannot truncate it.
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

std::string count_text(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// There is no default case, so compilers can warn when a new kind has no heading.
std::string heading(CheckKind kind, std::size_t n) {
  switch (kind) {
    case CheckKind::gps_position:
      return count_text(n, "image", "images") + " with a GPS position in the metadata";
    case CheckKind::serial_number:
      return count_text(n, "image", "images") + " with a camera or lens serial number";
    case CheckKind::owner_name:
      return count_text(n, "image", "images") + " with the camera owner's name";
    case CheckKind::unreadable_metadata:
      return count_text(n, "image", "images") + " with metadata unreadable";
    case CheckKind::url_breaking_name:
      return count_text(n, "name", "names") +
             " with # or ? (Netlify refuses them, and a URL cuts them off there)";
    case CheckKind::control_character:
      return count_text(n, "name", "names") + " with a control character";
    case CheckKind::long_path:
      return count_text(n, "path", "paths") + " longer than 255 bytes";
    case CheckKind::large_file:
      return count_text(n, "file", "files") + " over Netlify's 10 MB a file";
    case CheckKind::broken_reference:
      return count_text(n, "reference", "references") + " to files the site does not have";
    case CheckKind::large_page:
      return count_text(n, "page", "pages") + " too large: their references were not read";
    case CheckKind::deep_page:
      return count_text(n, "page", "pages") + " nested too deeply: their references were not read";
    case CheckKind::left_out:
      return count_text(n, "file or folder", "files or folders") + " a publish cannot send";
  }
  return {};
}

// The order of the sections in summary_lines and of the counts in to_json. A new kind must be
// added here too: otherwise its findings count in the summary's total but get no section, and
// to_json throws on them because it finds no number to add to.
constexpr std::array kAllKinds = {
    CheckKind::gps_position,        CheckKind::serial_number,     CheckKind::owner_name,
    CheckKind::unreadable_metadata, CheckKind::url_breaking_name, CheckKind::control_character,
    CheckKind::long_path,           CheckKind::large_file,        CheckKind::broken_reference,
    CheckKind::large_page,          CheckKind::deep_page,         CheckKind::left_out};

// Checks one site, once. The constructor lists the whole folder first, so that a page can be
// checked against files that come after it in the list; run() then takes each file through the
// checks, which all append to report_ through add(), and finally moves the report out, leaving
// nothing for a second run.
class Checker {
 public:
  Checker(const std::string& work_dir, CheckTarget target, const CheckSettings& settings)
      : target_(target), settings_(settings) {
    files_ = walk_site(work_dir, base_excluded_names(), WalkOptions{}, walk_findings_);
    for (const SiteFile& file : files_) paths_.insert(file.rel_path);
  }

  SiteCheckReport run() {
    for (const SiteFile& file : files_) {
      ++report_.file_count;
      if (file.size) report_.total_bytes += *file.size;
      // Names are checked before the test for a regular file, so an entry that cannot be sent
      // still gets its name findings.
      check_name(file);
      // Skipping the rest keeps the image and page checks away from pipes and devices, where an
      // open or a read can wait forever.
      if (!file.regular) {
        add(CheckKind::left_out, file.rel_path, why_not_sent(file.full_path));
        continue;
      }
      // A file of exactly 10485760 bytes passes. Every target but bunnynet is held to this limit.
      if (file.size && *file.size > kNetlifyFileLimit && target_ != CheckTarget::bunnynet)
        add(CheckKind::large_file, file.rel_path, "");
      if (check::is_image_name(file.rel_path)) check_image(file);
      if (has_extension(file.rel_path, {".html", ".htm"})) check_page(file, true);
      if (has_extension(file.rel_path, {".css"})) check_page(file, false);
    }
    for (const std::string& path : walk_findings_.unreadable)
      add(CheckKind::left_out, path,
          path.ends_with("/") ? "a folder that cannot be read" : "cannot be read");
    for (const std::string& path : walk_findings_.linked_folders)
      add(CheckKind::left_out, path,
          "a linked folder: not checked, and a full publish leaves it out");
    // Groups the findings by the enum's order. The sort is stable, so within a kind they stay in
    // the order they were added: for left_out, entries from the file loop come before the walk's
    // unreadable paths and linked folders.
    std::stable_sort(report_.findings.begin(), report_.findings.end(),
                     [](const CheckFinding& a, const CheckFinding& b) { return a.kind < b.kind; });
    // report_ is a member, not a local, so without std::move the return would copy all findings.
    return std::move(report_);
  }

 private:
  void add(CheckKind kind, const std::string& path, std::string detail) {
    report_.findings.push_back({kind, path, std::move(detail)});
  }

  void check_name(const SiteFile& file) {
    const std::string& path = file.rel_path;
    if (path.find_first_of("#?") != std::string::npos) add(CheckKind::url_breaking_name, path, "");
    if (has_control_character(path)) add(CheckKind::control_character, path, "");
    // The length is in bytes, not characters: 130 two-byte letters make 260 and are reported,
    // while exactly 255 passes.
    if (path.size() > kLongestPath)
      add(CheckKind::long_path, path, std::to_string(path.size()) + " bytes");
  }

  void check_image(const SiteFile& file) {
    const auto privacy = check::read_image_privacy(file.full_path);
    // No result means no finding, and the file is not counted in images_read.
    if (!privacy) return;
    // The text in `unreadable` is the reason and becomes the detail. Such an image is left out of
    // images_read, and its other flags are not looked at.
    if (!privacy->unreadable.empty())
      return add(CheckKind::unreadable_metadata, file.rel_path, privacy->unreadable);
    ++report_.images_read;
    if (privacy->gps_position) add(CheckKind::gps_position, file.rel_path, "");
    if (privacy->serial_number) add(CheckKind::serial_number, file.rel_path, "");
    if (privacy->owner_name) add(CheckKind::owner_name, file.rel_path, "");
  }

  void check_page(const SiteFile& file, bool html) {
    base::RegularFile page;
    // A true result from open_regular means failure, as with read_rest below.
    if (base::open_regular(file.full_path, page)) return;  // unreadable: the publish will say so
    const auto size = static_cast<std::uint64_t>(page.info.st_size);
    // Tested before reading, so an oversized page never fills memory. The size is taken from the
    // opened file, not from the earlier walk, as the file may have changed since.
    if (size > settings_.max_page_bytes) {
      add(CheckKind::large_page, file.rel_path,
          megabytes(size) + " MB, over " + megabytes(settings_.max_page_bytes) + " MB");
      return;
    }
    std::string text;
    if (base::read_rest(page, file.full_path, text)) return;
    std::vector<std::string> references;
    if (html) {
      check::PageReferences found = check::html_references(text, settings_.max_page_depth);
      // A page that is too deep still has the references that were found checked below.
      if (found.too_deep)
        add(CheckKind::deep_page, file.rel_path,
            "over " + std::to_string(settings_.max_page_depth) + " elements deep");
      references = std::move(found.references);
    } else {
      references = check::css_references(text);
    }
    // Holds references as written and in full, so a broken link repeated fifty times on a page
    // gives one finding. "a.html" and "./a.html" count as two, and long references that share
    // their first 200 bytes stay apart. The set is new for each page, so each page reports its
    // own.
    std::set<std::string> reported;
    for (const std::string& reference : references) {
      const auto target = check::resolve_reference(file.rel_path, reference);
      // No target means the reference leaves the site, which is not checked.
      if (!target || reported.count(reference)) continue;
      if (target->empty()) {
        reported.insert(reference);
        add(CheckKind::broken_reference, file.rel_path,
            shortened(reference) + " (above the site's root)");
      } else if (!site_serves(paths_, *target)) {
        reported.insert(reference);
        add(CheckKind::broken_reference, file.rel_path, shortened(reference));
      }
    }
  }

  CheckTarget target_;
  // A copy, so the caller's settings need not outlive the constructor.
  CheckSettings settings_;
  WalkFindings walk_findings_;
  std::vector<SiteFile> files_;
  std::unordered_set<std::string> paths_;
  SiteCheckReport report_;
};

}  // namespace

// These names are the keys of "counts" and the "kind" values in to_json, so they must differ from
// one another, and renaming one changes the JSON for its readers.
std::string check_kind_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::gps_position:
      return "gps_position";
    case CheckKind::serial_number:
      return "serial_number";
    case CheckKind::owner_name:
      return "owner_name";
    case CheckKind::unreadable_metadata:
      return "unreadable_metadata";
    case CheckKind::url_breaking_name:
      return "url_breaking_name";
    case CheckKind::control_character:
      return "control_character";
    case CheckKind::long_path:
      return "long_path";
    case CheckKind::large_file:
      return "large_file";
    case CheckKind::broken_reference:
      return "broken_reference";
    case CheckKind::large_page:
      return "large_page";
    case CheckKind::deep_page:
      return "deep_page";
    case CheckKind::left_out:
      return "left_out";
  }
  return "unknown";
}

SiteCheckReport check_site(const std::string& work_dir, CheckTarget target) {
  return check_site(work_dir, target, CheckSettings{});
}

SiteCheckReport check_site(const std::string& work_dir, CheckTarget target,
                           const CheckSettings& settings) {
  return Checker(work_dir, target, settings).run();
}

// `examples` limits the lines of each kind, not of the whole summary, while headings give the full
// number: five findings with `examples` 3 print three lines and "... and 2 more". With 0, only the
// headings and the "more" lines remain.
std::vector<std::string> SiteCheckReport::summary_lines(std::size_t examples) const {
  std::vector<std::string> lines;
  lines.push_back("Checked " + count_text(file_count, "file", "files") + " (" +
                  megabytes(total_bytes) + " MB): " +
                  (findings.empty() ? std::string("nothing to report")
                                    : count_text(findings.size(), "finding", "findings")));
  for (const CheckKind kind : kAllKinds) {
    // Pointers into `findings` avoid copying; they stay valid because this method does not change
    // the vector.
    std::vector<const CheckFinding*> of_kind;
    for (const CheckFinding& finding : findings)
      if (finding.kind == kind) of_kind.push_back(&finding);
    if (of_kind.empty()) continue;
    lines.push_back(heading(kind, of_kind.size()) + ":");
    for (std::size_t i = 0; i < of_kind.size() && i < examples; ++i) {
      const CheckFinding& finding = *of_kind[i];
      // Paths and details come from the checked site, and some findings are about control
      // characters in names, so both go through terminal_text. to_json keeps them as they are.
      std::string line = "  " + base::terminal_text(finding.path);
      // The detail here is the reference itself, so it reads "index.html -> missing.png"; other
      // details follow in parentheses, and empty ones add nothing.
      if (kind == CheckKind::broken_reference)
        line += " -> " + base::terminal_text(finding.detail);
      else if (!finding.detail.empty())
        line += " (" + base::terminal_text(finding.detail) + ")";
      lines.push_back(std::move(line));
    }
    if (of_kind.size() > examples)
      lines.push_back("  ... and " + std::to_string(of_kind.size() - examples) + " more");
  }
  return lines;
}

nlohmann::ordered_json SiteCheckReport::to_json() const {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  // Starting each kind at 0 gives readers every key even when nothing was found, and gives the
  // loop below a number to read: get<int>() throws on a null value.
  for (const CheckKind kind : kAllKinds) counts[check_kind_name(kind)] = 0;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CheckFinding& finding : findings) {
    counts[check_kind_name(finding.kind)] = counts[check_kind_name(finding.kind)].get<int>() + 1;
    // nlohmann turns a braced list into an object when each element is a pair that starts with a
    // string, so this appends one object, not an array of pairs.
    list.push_back({{"kind", check_kind_name(finding.kind)},
                    {"path", finding.path},
                    {"detail", finding.detail}});
  }
  return {{"clean", clean()},           {"files", file_count}, {"bytes", total_bytes},
          {"images_read", images_read}, {"counts", counts},    {"findings", list}};
}

}  // namespace korimbel
