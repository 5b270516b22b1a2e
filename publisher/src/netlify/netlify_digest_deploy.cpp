// The Netlify digest deploy: the service is told the SHA-1 of every file and asks back only for
// the contents it lacks, which go up in parallel, each file read when its upload starts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/digest.h"
#include "archive/digest_store.h"
#include "archive/export_zip_writer.h"
#include "archive/file_fingerprint.h"
#include "archive/hashed_file_body.h"
#include "archive/site_files.h"
#include "archive/stripped_images.h"
#include "archive/walk_findings.h"
#include "netlify/netlify_flow.h"
#include "text_format.h"
#include "transport/http_status.h"
#include "transport/request_gate.h"
#include "transport/retry.h"
#include "transport/worker_pool.h"

namespace korimbel::netlify {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxUploads = 8;
constexpr std::size_t kMaxHashers = 8;
constexpr std::size_t kFailuresListed = 10;

struct HashedFile {
  std::string rel_path;
  std::string full_path;
  std::uint64_t size = 0;
  std::string sha1;
  // Taken in the same read as the digest: the upload checks its bytes against it, at a small
  // part of the cost of hashing them again.
  FileFingerprint fingerprint;
};

// "1.9 GB", "4.1 MB": one decimal, units of 1024.
std::string size_text(std::uint64_t bytes) {
  char text[32];
  const double mb = static_cast<double>(bytes) / 1048576.0;
  if (mb >= 1024.0) {
    std::snprintf(text, sizeof text, "%.1f GB", mb / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", mb);
  }
  return text;
}

// Hashes every file on up to eight threads; the first error ends the hashing and is rethrown.
std::vector<HashedFile> hash_files(const std::vector<SiteFile>& files, DigestStore* store,
                                   const std::atomic<bool>* stop) {
  const std::size_t threads =
      std::min<std::size_t>(kMaxHashers, std::max(1u, std::thread::hardware_concurrency()));
  auto hashed = transport::parallel_map<HashedFile>(
      files.size(), {.threads = threads, .stop_after_failure = true},
      [&](std::size_t i, std::monostate&) {
        const SiteFile& f = files[i];
        if (!f.regular)
          throw std::runtime_error("Cannot read " + f.full_path + ": not a regular file");
        // The size is that of the bytes hashed, so that the upload can check both.
        FileDigest read = digest_file(digest::Algorithm::sha1, f.full_path, store, stop);
        const std::uint64_t size = read.fingerprint.size();
        return HashedFile{f.rel_path, f.full_path, size, std::move(read.hex),
                          std::move(read.fingerprint)};
      });
  hashed.rethrow_first();
  std::vector<HashedFile> out;
  out.reserve(files.size());
  for (auto& file : hashed.results) out.push_back(std::move(*file));
  return out;
}

std::string deploy_path(const std::string& rel_path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = rel_path.find('/', start);
    out += "/" + http::encode_path_segment(rel_path.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// What became of one file's upload.
struct Sent {
  const HashedFile* file = nullptr;
  bool ok = false;
  std::string reason;
  long status = 0;
  bool stopped = false;  // the host's stop request ended a wait: not sent
};

// What the upload workers share with the driver's thread: the bytes sent so far, and the retry
// warnings, which the driver writes to the log as they come.
struct UploadTraffic {
  std::string base_url;
  retry::Policy policy;  // the run's, paced when the uploads adapt to the rate
  std::atomic<std::uint64_t> bytes_sent{0};
  std::mutex mutex;
  std::vector<std::string> warnings;  // guarded by mutex
};

// The uploads the driver's thread took: how many finished, and those that failed.
struct UploadsTaken {
  std::size_t completed = 0;  // handed out and ended, the stopped ones included
  std::vector<Sent> failures;
  std::vector<std::string> stopped;  // handed out, then not sent on the host's stop request
};

using PutPool = transport::WorkerPool<Sent, http::Session>;

// Where a ready deploy can be seen, and the site's name as Netlify gives it.
struct DeployAddresses {
  MaybeText url;
  MaybeText deploy_url;
  MaybeText site_name;
};

bool given(const MaybeText& value) {
  return value && !value->empty();
}

// Whether "ALIAS--NAME" is one host label by Netlify's site name rules: lowercase letters,
// digits and inner hyphens, 63 characters at most.
bool fits_alias_host(const std::string& alias, const std::string& name) {
  if (alias.size() + 2 + name.size() > 63 || name.front() == '-' || name.back() == '-')
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A run of the digest deploy; lives on the caller's thread.
class DigestDeploy {
 public:
  DigestDeploy(Run& run, Target target) : run_(run), target_(std::move(target)) {
    policy_.stop = run_.options.cancel;  // a stop request ends a wait for a retry
  }

  DeployResult run(const std::vector<HashedFile>& files);

 private:
  // An alias deploy is a draft that carries a branch name, which gives it its lasting address.
  bool drafted() const { return run_.options.draft || run_.options.alias; }
  std::string site_url() const {
    return run_.settings.netlify_api_base_url + "/api/v1/sites/" +
           http::encode_path_segment(shown(target_.site_id));
  }
  // Creates the deploy from the files' digests and waits until Netlify has prepared it.
  Expected<nlohmann::json> create_deploy(const std::vector<HashedFile>& files);
  // The files whose digests the prepared deploy asks for, each digest once.
  std::vector<const HashedFile*> required_uploads(const nlohmann::json& answer,
                                                  const std::vector<HashedFile>& files);
  // Waits until the deploy is processed; a state other than ready ends the run.
  Expected<nlohmann::json> wait_until_ready(nlohmann::json answer);
  DeployAddresses addresses_of(const nlohmann::json& answer) const;
  // Whether the site serves the new deploy now.
  Expected<void> confirm_live(const MaybeText& deploy_url);
  http::Request json_request(std::string method, std::string url, const std::string& body) const {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = {{"Authorization", "Bearer " + run_.token}};
    if (!body.empty()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = http::as_bytes(body);
    }
    request.timeout = run_.settings.netlify_request_timeout;
    request.network = run_.settings.network;
    return request;
  }

  retry::OnRetry warn_into(std::vector<std::string>& lines, std::mutex* mutex,
                           const std::string& what) const {
    const int attempts = policy_.max_attempts;
    return [&lines, mutex, what, attempts](const std::string& reason, int next, milliseconds wait) {
      std::string line = RunLog::retry_line(what, reason, next, attempts, wait);
      if (mutex) {
        std::lock_guard lock(*mutex);
        lines.push_back(std::move(line));
      } else {
        lines.push_back(std::move(line));
      }
    };
  }

  // Sends a JSON call with retries; an answer that is not 200 or 201, or no answer, becomes
  // the result that ends the run.
  Expected<nlohmann::json> call(const http::Request& request, const std::string& what,
                                bool list = false);
  // Creates the deploy. Not idempotent, so it is sent again only after a 429, which says nothing
  // was made: when its fate is unknown (no answer, or a 5xx that a gateway may give after the
  // service acted), the site's deploys are searched for this run's marker instead, and the run
  // fails saying the outcome is unknown when none has it.
  Expected<nlohmann::json> create(const std::string& url, const std::string& body);
  // Waits `delay`; false, and sooner, once the host asks to stop.
  bool wait_or_stop(milliseconds delay) const;
  // Whether a listed deploy carries `title`, this run's, and was created since the run began.
  bool made_by_this_run(const nlohmann::json& deploy, const std::string& title);
  // The end of a run whose deploy creation got no clear answer and was not found again.
  DeployResult outcome_unknown(const std::string& reason);
  // Polls the deploy while `waiting` holds for its state, backing off, up to the upload time-out.
  Expected<nlohmann::json> wait_while(nlohmann::json answer, const std::set<std::string>& waiting);
  Expected<void> upload(const std::vector<const HashedFile*>& uploads);
  // One file's PUT, on a worker; stops at its first byte that differs from what was hashed.
  Sent send_file(const HashedFile& file, http::Session& session, UploadTraffic& traffic) const;
  // Takes the uploads as they finish, with the progress lines and the host's progress reports.
  UploadsTaken take_uploads(PutPool& pool, std::size_t total, std::uint64_t total_bytes,
                            UploadTraffic& traffic);
  std::vector<FailedFile> failed_file_list(const std::vector<Sent>& failures,
                                           const std::vector<std::string>& unsent,
                                           const char* why) const;
  DeployResult cancelled_upload(const std::vector<const HashedFile*>& uploads,
                                const UploadsTaken& taken);
  DeployResult failed_upload(const std::vector<const HashedFile*>& uploads,
                             const UploadsTaken& taken);

  // With the retry budget's note, the end of a run that stopped because the service limits
  // the rate; passes when it did not.
  Expected<void> rate_limit_check() {
    if (const auto spent = retry::budget_spent_text(run_.settings, policy_))
      run_.log.warning(*spent);
    if (!policy_.budget->rate_limited()) return {};
    run_.log.error(retry::rate_limited_text(policy_, "Netlify"));
    return failed(run_.log.fail("Netlify is limiting the rate of requests; try again later"));
  }

  void add_warnings(std::vector<std::string>& lines) {
    for (auto& line : lines) run_.log.line(run_.log.hidden(line));
    lines.clear();
  }

  // What the live site holds if the run stops now. A draft or an alias deploy never goes live.
  std::string live_state() const {
    if (drafted()) return "the live site is unchanged";
    if (creation_unclear_)
      return "the deploy creation got no clear answer: a deploy may have been made and may still "
             "go live on its own";
    if (all_sent_)
      return "every file was sent; Netlify puts deploy " + deploy_id_ + " live on its own";
    return "the live site is unchanged";
  }

  Run& run_;
  Target target_;
  bool all_sent_ = false;
  bool creation_unclear_ = false;  // the creation was answered neither yes nor no
  retry::Policy policy_ = retry::Policy::from(run_.settings);
  http::Session session_;
  std::string deploy_id_;
};

Expected<nlohmann::json> DigestDeploy::call(const http::Request& request, const std::string& what,
                                            bool list) {
  if (run_.options.cancel_requested()) return cancelled_result(run_, live_state());
  std::vector<std::string> warnings;
  http::Response response;
  try {
    response = retry::send(session_, request, policy_, warn_into(warnings, nullptr, what));
    add_warnings(warnings);
  } catch (const retry::StoppedError&) {
    add_warnings(warnings);
    return cancelled_result(run_, live_state());
  } catch (const http::TimeoutError&) {
    add_warnings(warnings);
    run_.log.error("Request timeout - deployment may still be in progress");
    return run_.log.fail("Netlify deployment timeout");
  } catch (const http::ConnectionError& e) {
    add_warnings(warnings);
    if (auto limited = rate_limit_check(); !limited) return std::move(limited).error();
    run_.log.error(std::string("Connection error: ") + e.what());
    return run_.log.fail("Failed to connect to Netlify API");
  }
  if (response.status == 429)
    if (auto limited = rate_limit_check(); !limited) return std::move(limited).error();
  if (response.status != 200 && response.status != 201)
    return deploy_failure(run_, target_, response);
  nlohmann::json answer = response.json();
  if (list ? !answer.is_array() : !answer.is_object())
    throw std::runtime_error(list ? "Netlify answered with JSON that is not an array"
                                  : "Netlify answered with JSON that is not an object");
  return answer;
}

// A marker no other run gives its deploy, so that a deploy created without a clear answer can
// be found again, and none but this run's.
std::string run_marker() {
  std::random_device random;
  char text[40];
  std::snprintf(text, sizeof text, "Korimbel publish %08x%08x", random(), random());
  return text;
}

// A deploy time as Netlify writes it, "2026-12-01T10:02:00.000Z", in UTC; nothing when it reads
// otherwise.
std::optional<std::chrono::system_clock::time_point> deploy_time(const std::string& text) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (!end) return std::nullopt;
  long long millis = 0;
  if (*end == '.') {
    int digits = 0;
    for (++end; *end >= '0' && *end <= '9'; ++end)
      if (digits++ < 3) millis = millis * 10 + (*end - '0');
    for (; digits < 3; ++digits) millis *= 10;
  }
  if (std::string_view(end) != "Z" && std::string_view(end) != "+00:00") return std::nullopt;
  const std::time_t seconds = timegm(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds) + milliseconds(millis);
}

bool DigestDeploy::wait_or_stop(milliseconds delay) const {
  const auto until = Clock::now() + delay;
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    if (run_.options.cancel_requested()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - now, transport::kStopCheck));
  }
  return !run_.options.cancel_requested();
}

bool DigestDeploy::made_by_this_run(const nlohmann::json& deploy, const std::string& title) {
  if (!deploy.is_object() || member_text(deploy, "title").value_or("") != title) return false;
  // The marker is this run's alone; the time rules out a deploy made before it all the same.
  // Netlify gives whole milliseconds, the run's start is taken to the second below.
  const auto created = deploy_time(member_text(deploy, "created_at").value_or(""));
  if (created && *created >= std::chrono::floor<std::chrono::seconds>(run_.started)) return true;
  run_.log.warning("Deploy " + run_.log.hidden(shown(member_text(deploy, "id"))) +
                   " carries this run's title but was not created during this run; not taken");
  return false;
}

DeployResult DigestDeploy::outcome_unknown(const std::string& reason) {
  run_.log.error(
      "Netlify did not say whether it created the deploy, and none of the site's deploys is "
      "provably this run's; nothing was sent again");
  // A production deploy made all the same is published once Netlify has processed it.
  const char* may = drafted() ? "a deploy may have been made all the same"
                              : "a deploy may have been made all the same and may still go live "
                                "on its own";
  DeployResult result = run_.log.fail(
      "Netlify deploy creation got no clear answer (" + run_.log.hidden(reason) +
      "); the outcome is unknown: " + may + ". Check the site's deploys before publishing again");
  result.site_id = target_.site_id;  // whose deploys to look at
  return result;
}

Expected<nlohmann::json> DigestDeploy::create(const std::string& url, const std::string& body) {
  // The user's title, when given, keeps the run's marker beside it.
  const std::string marker = run_marker();
  const std::string title = run_.options.title ? *run_.options.title + " (" + marker + ")" : marker;
  const http::Request request =
      json_request("POST", url + "?title=" + http::encode_path_segment(title), body);
  retry::Policy once = policy_;
  once.max_attempts = 1;
  std::optional<http::Response> response;
  std::string unknown;
  for (int attempt = 1;; ++attempt) {
    if (run_.options.cancel_requested()) return cancelled_result(run_, live_state());
    try {
      response = retry::send(session_, request, once, {});
    } catch (const retry::RateLimitedError&) {
      if (auto limited = rate_limit_check(); !limited) return std::move(limited).error();
      throw;
    } catch (const http::TimeoutError& e) {
      unknown = e.what();
    } catch (const http::ConnectionError& e) {
      unknown = e.what();
    }
    if (!response || response->status != 429 || attempt >= policy_.max_attempts) break;
    // A 429 is no unknown outcome: the service made nothing and says when to come back.
    const auto asked =
        transport::read_rate_signal(*response, std::chrono::system_clock::now()).wait;
    const milliseconds delay = retry::delay_before(policy_, attempt + 1, asked);
    if (policy_.budget && !policy_.budget->take(delay)) break;
    run_.log.line(RunLog::retry_line("POST " + url, retry::reason_of(*response), attempt + 1,
                                     policy_.max_attempts, delay));
    if (!wait_or_stop(delay)) return cancelled_result(run_, live_state());
    response.reset();
  }
  if (response && response->status == 429)
    if (auto limited = rate_limit_check(); !limited) return std::move(limited).error();
  if (response && response->status < 500) {
    if (response->status != 200 && response->status != 201)
      return deploy_failure(run_, target_, *response);  // refused: nothing was made
    nlohmann::json answer = response->json();
    if (!answer.is_object())
      throw std::runtime_error("Netlify answered with JSON that is not an object");
    return answer;
  }
  if (response) unknown = retry::reason_of(*response);
  run_.log.warning("Deploy creation got no clear answer (" + run_.log.hidden(unknown) +
                   "); looking for it among the site's deploys rather than sending it again");
  const std::string site_id = shown(target_.site_id);
  const std::string list_url = run_.settings.netlify_api_base_url + "/api/v1/sites/" +
                               http::encode_path_segment(site_id) + "/deploys";
  creation_unclear_ = true;
  // A list that fails, lags or cannot be read says nothing about the creation either way.
  try {
    auto listed = call(json_request("GET", list_url, ""), "GET " + list_url, true);
    if (!listed && run_.options.cancel_requested()) return std::move(listed).error();
    if (listed)
      for (const auto& deploy : *listed) {
        if (!made_by_this_run(deploy, title)) continue;
        run_.log.info("Found the deploy this run created");
        creation_unclear_ = false;
        return deploy;
      }
  } catch (const std::exception& e) {
    run_.log.warning("The site's deploys could not be read: " + run_.log.hidden(e.what()));
  }
  return outcome_unknown(unknown);
}

Expected<nlohmann::json> DigestDeploy::wait_while(nlohmann::json answer,
                                                  const std::set<std::string>& waiting) {
  const std::string url = run_.settings.netlify_api_base_url + "/api/v1/deploys/" +
                          http::encode_path_segment(deploy_id_);
  const auto limit = run_.settings.netlify_upload_timeout;
  const auto deadline = Clock::now() + limit;
  milliseconds pause = run_.settings.netlify_poll_first_delay;
  while (true) {
    const std::string state = member_text(answer, "state").value_or("");
    if (state == "error") {
      const std::string message = member_text(answer, "error_message").value_or("no reason given");
      run_.log.error("Deploy failed: " + message);
      return run_.log.fail("Netlify deploy failed: " + message);
    }
    if (!waiting.count(state)) return answer;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) {
      const std::string seconds = std::to_string(limit.count() / 1000);
      run_.log.error("Deploy " + deploy_id_ + " still '" + state + "' after " + seconds +
                     " s; giving up");
      // Netlify goes on without us: a production deploy it finishes goes live all the same.
      std::string after;
      if (all_sent_)
        after = drafted() ? "; it may still become ready"
                          : "; it may still go live on its own (deploy " + deploy_id_ + ")";
      return run_.log.fail("Netlify did not finish processing the deploy within " + seconds + " s" +
                           after);
    }
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, run_.settings.netlify_poll_max_delay);
    auto polled = call(json_request("GET", url, ""), "GET " + url);
    if (!polled) return std::move(polled).error();
    answer = std::move(*polled);
  }
}

Sent DigestDeploy::send_file(const HashedFile& file, http::Session& session,
                             UploadTraffic& traffic) const {
  Sent result{&file, false, {}};
  try {
    http::Request request;
    request.method = "PUT";
    request.url = traffic.base_url + deploy_path(file.rel_path);
    request.headers = {{"Authorization", "Bearer " + run_.token},
                       {"Content-Type", "application/octet-stream"}};
    request.timeout = run_.settings.netlify_upload_timeout;
    request.deadline = http::Deadline::idle_gap;
    request.network = run_.settings.network;
    request.source_size = file.size;
    // Checked as it goes: a file changed since it was hashed fails before its last byte.
    HashedFileBody body(file.full_path, file.rel_path, file.fingerprint);
    std::uint64_t counted = 0;
    request.source = [&](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
      const std::size_t n = body.read(offset, out);
      const std::uint64_t reached = offset + n;
      if (reached > counted) {
        traffic.bytes_sent += reached - counted;
        counted = reached;
      }
      return n;
    };
    const http::Response response =
        retry::send(session, request, traffic.policy,
                    warn_into(traffic.warnings, &traffic.mutex, "PUT " + request.url), {},
                    [&traffic](const std::string& text) {
                      std::lock_guard lock(traffic.mutex);
                      traffic.warnings.push_back(RunLog::warning_line(text));
                    });
    result.ok = response.status == 200 || response.status == 201;
    if (!result.ok) {
      result.reason = retry::reason_of(response);
      result.status = response.status;
    }
  } catch (const retry::StoppedError& e) {
    result.stopped = true;
    result.reason = e.what();
  } catch (const std::exception& e) {
    result.reason = e.what();
  }
  return result;
}

UploadsTaken DigestDeploy::take_uploads(PutPool& pool, std::size_t total, std::uint64_t total_bytes,
                                        UploadTraffic& traffic) {
  UploadsTaken taken;
  DeployProgress progress{0, total, 0, total_bytes};
  std::uint64_t reported_bytes = ~std::uint64_t{0};
  while (true) {
    // Woken now and then without a finished file, so that the bytes sent are reported.
    std::optional<PutPool::Done> done = pool.next(milliseconds(200));
    const bool drained = !done && pool.drained();
    std::vector<std::string> lines;
    {
      std::lock_guard lock(traffic.mutex);
      lines.swap(traffic.warnings);
    }
    add_warnings(lines);
    if (done && done->value.stopped) {
      ++taken.completed;
      taken.stopped.push_back(done->value.file->rel_path);
    } else if (done) {
      const std::size_t completed = ++taken.completed - taken.stopped.size();
      if (!done->value.ok) taken.failures.push_back(std::move(done->value));
      run_.log.progress(completed, total);
    }
    progress.files_done = taken.completed - taken.stopped.size() - taken.failures.size();
    progress.bytes_sent = traffic.bytes_sent;
    if (run_.options.on_progress && (progress.bytes_sent != reported_bytes || done)) {
      reported_bytes = progress.bytes_sent;
      run_.options.on_progress(progress);
    }
    if (drained) return taken;
  }
}

Expected<void> DigestDeploy::upload(const std::vector<const HashedFile*>& uploads) {
  std::uint64_t total_bytes = 0;
  for (const auto* f : uploads) total_bytes += f->size;
  UploadTraffic traffic;
  traffic.base_url = run_.settings.netlify_api_base_url + "/api/v1/deploys/" +
                     http::encode_path_segment(deploy_id_) + "/files";
  traffic.policy = policy_;  // a stop request ends the uploads' waits, not their transfers
  std::size_t threads = kMaxUploads;
  if (run_.settings.adaptive_uploads) {
    threads = std::max<std::size_t>(1, run_.settings.netlify_upload_cap);
    traffic.policy.gate = std::make_shared<transport::RequestGate>(
        transport::PaceSettings{.start = kMaxUploads,
                                .cap = threads,
                                .large_cap = threads,
                                .grow_after = run_.settings.upload_growth_streak,
                                .longest_hold = run_.settings.retry_after_limit},
        "Netlify");
  }
  // The first failure, or the host's stop request, ends the hand-out: the files not sent yet
  // are the last ones of the list.
  PutPool pool(
      uploads.size(),
      {.threads = threads, .cancel = run_.options.cancel, .stop_after_failure = true},
      [&](std::size_t i, http::Session& session) {
        return send_file(*uploads[i], session, traffic);
      },
      [](const Sent& sent) { return !sent.ok; });
  const UploadsTaken taken = take_uploads(pool, uploads.size(), total_bytes, traffic);
  pool.close();

  if (taken.failures.empty() && (taken.completed < uploads.size() || !taken.stopped.empty()))
    return failed(cancelled_upload(uploads, taken));
  if (taken.failures.empty()) return {};
  return failed(failed_upload(uploads, taken));
}

std::vector<FailedFile> DigestDeploy::failed_file_list(const std::vector<Sent>& failures,
                                                       const std::vector<std::string>& unsent,
                                                       const char* why) const {
  std::vector<FailedFile> out;
  for (const auto& f : failures)
    out.push_back({f.file->rel_path, run_.log.hidden(http::failure_reason(f.status, f.reason))});
  for (const auto& path : unsent) out.push_back({path, why});
  return out;
}

DeployResult DigestDeploy::cancelled_upload(const std::vector<const HashedFile*>& uploads,
                                            const UploadsTaken& taken) {
  std::vector<std::string> unsent = taken.stopped;
  for (std::size_t i = taken.completed; i < uploads.size(); ++i)
    unsent.push_back(uploads[i]->rel_path);
  DeployResult result = cancelled_result(run_, live_state());
  if (run_.options.report_failed_files)
    result.failed_files = failed_file_list({}, unsent, "not sent: the publish was cancelled");
  return result;
}

DeployResult DigestDeploy::failed_upload(const std::vector<const HashedFile*>& uploads,
                                         const UploadsTaken& taken) {
  const std::vector<Sent>& failures = taken.failures;
  std::vector<std::string> missed;
  for (const auto& f : failures) missed.push_back(f.file->rel_path);
  missed.insert(missed.end(), taken.stopped.begin(), taken.stopped.end());
  for (std::size_t i = taken.completed; i < uploads.size(); ++i)
    missed.push_back(uploads[i]->rel_path);
  std::vector<RunLog::Failure> failed;
  for (const auto& f : failures) failed.push_back({f.file->rel_path, run_.log.hidden(f.reason)});
  run_.log.failures(failed);
  if (missed.size() > failures.size())
    run_.log.error(std::to_string(missed.size() - failures.size()) +
                   " more files were not uploaded after the failure");
  if (auto limited = rate_limit_check(); !limited) return std::move(limited).error();
  std::string names;
  for (std::size_t i = 0; i < missed.size() && i < kFailuresListed; ++i)
    names += (i ? ", " : "") + missed[i];
  if (missed.size() > kFailuresListed)
    names += " and " + std::to_string(missed.size() - kFailuresListed) + " more";
  DeployResult result =
      run_.log.fail("Upload to Netlify failed (" + run_.log.hidden(failures.back().reason) +
                    "); files not uploaded: " + names);
  if (run_.options.report_failed_files)
    result.failed_files = failed_file_list(
        failures,
        std::vector<std::string>(missed.begin() + static_cast<std::ptrdiff_t>(failures.size()),
                                 missed.end()),
        "not sent: the upload stopped after a failure");
  return result;
}

Expected<nlohmann::json> DigestDeploy::create_deploy(const std::vector<HashedFile>& files) {
  if (run_.options.cancel_requested()) return cancelled_result(run_, live_state());
  const auto& alias = run_.options.alias;
  const bool draft = drafted();
  const std::string create_url = site_url() + "/deploys";
  nlohmann::json digests = nlohmann::json::object();
  for (const auto& f : files) digests["/" + f.rel_path] = f.sha1;
  nlohmann::json request{{"files", std::move(digests)}, {"async", true}, {"draft", draft}};
  if (alias) request["branch"] = *alias;
  const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (alias) {
    run_.log.info("Creating deploy for alias '" + *alias + "' from file digests...");
  } else {
    run_.log.info(std::string("Creating ") + (draft ? "draft " : "") +
                  "deploy from file digests...");
  }
  run_.log.info("POST " + create_url);

  auto created = create(create_url, body);
  if (!created) return created;
  const MaybeText id = member_text(*created, "id");
  if (!id || id->empty())
    throw std::runtime_error("Netlify created a deploy but its answer carries no deploy ID");
  deploy_id_ = *id;
  run_.log.success("Deploy created! Deploy ID: " + deploy_id_);
  return wait_while(std::move(*created), {"", "new", "preparing"});
}

std::vector<const HashedFile*> DigestDeploy::required_uploads(
    const nlohmann::json& answer, const std::vector<HashedFile>& files) {
  // Each required digest once, from the first file that has it.
  std::set<std::string> required;
  if (auto it = answer.find("required"); it != answer.end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_string()) required.insert(d.get<std::string>());
  std::vector<const HashedFile*> uploads;
  std::set<std::string> taken;
  std::size_t changed = 0;
  std::uint64_t upload_bytes = 0;
  for (const auto& f : files) {
    if (!required.count(f.sha1)) continue;
    ++changed;
    if (taken.insert(f.sha1).second) {
      uploads.push_back(&f);
      upload_bytes += f.size;
    }
  }
  run_.log.info(std::to_string(changed) + " of " + std::to_string(files.size()) +
                " files changed: uploading " + std::to_string(uploads.size()) + " (" +
                size_text(upload_bytes) + ")");
  return uploads;
}

Expected<nlohmann::json> DigestDeploy::wait_until_ready(nlohmann::json answer) {
  // "enqueued": Netlify holds a deploy in a queue while it processes others of the account.
  auto ready = wait_while(std::move(answer), {"", "new", "preparing", "prepared", "uploading",
                                              "uploaded", "enqueued", "processing", "processed"});
  if (!ready) return ready;
  if (member_text(*ready, "state").value_or("") != "ready") {
    const std::string state = member_text(*ready, "state").value_or("");
    run_.log.error("Deploy " + deploy_id_ + " ended in state '" + state + "'");
    return run_.log.fail("Netlify deploy ended in state '" + state + "'");
  }
  return ready;
}

DeployAddresses DigestDeploy::addresses_of(const nlohmann::json& answer) const {
  const auto& alias = run_.options.alias;
  DeployAddresses out;
  out.deploy_url = member_text(answer, "deploy_ssl_url");
  if (!given(out.deploy_url)) out.deploy_url = member_text(answer, "deploy_url");
  out.site_name = member_text(answer, "name");
  if (!given(out.site_name)) out.site_name = member_text(answer, "site_name");
  if (alias) {
    // The answer's name becomes part of a host name that is printed and opened: only a name
    // the service itself could have given is used, else none is shown.
    const MaybeText name = given(out.site_name) ? out.site_name : run_.site_name;
    out.url.reset();
    if (given(name) && fits_alias_host(*alias, *name))
      out.url = "https://" + *alias + "--" + *name + run_.settings.netlify_site_suffix;
  } else if (drafted()) {
    out.url = out.deploy_url;
  } else {
    out.url = member_text(answer, "url");
    if (!given(out.url)) out.url = member_text(answer, "ssl_url");
    if (!given(out.url)) out.url = out.deploy_url;
  }
  return out;
}

Expected<void> DigestDeploy::confirm_live(const MaybeText& deploy_url) {
  // Ready is not live: a site whose live deploy is locked keeps it. Reported as published
  // only when the site says the new deploy is the one it serves.
  const std::string url = site_url();
  auto site = call(json_request("GET", url, ""), "GET " + url);
  if (!site) return failed(std::move(site).error());
  const LiveDeploy live = live_deploy_of(*site);
  if (live.id == deploy_id_) return {};
  const std::string line = "Deploy " + deploy_id_ + " is ready at " + shown(deploy_url) +
                           " but was not published: the live site is still " +
                           (given(live.id) ? "deploy " + *live.id + (live.locked ? " (locked)" : "")
                                           : std::string("without a published deploy"));
  run_.log.error(line);
  return failed(run_.log.fail(line));
}

DeployResult DigestDeploy::run(const std::vector<HashedFile>& files) {
  auto prepared = create_deploy(files);
  if (!prepared) return std::move(prepared).error();
  nlohmann::json answer = std::move(*prepared);

  const std::vector<const HashedFile*> uploads = required_uploads(answer, files);
  if (!uploads.empty()) {
    if (auto uploaded = upload(uploads); !uploaded) return std::move(uploaded).error();
    answer["state"] = "uploaded";  // what was prepared is out of date now
  }
  all_sent_ = true;

  auto ready = wait_until_ready(std::move(answer));
  if (!ready) return std::move(ready).error();
  const DeployAddresses addresses = addresses_of(*ready);
  run_.log.success("Deploy ready! Deploy ID: " + deploy_id_);
  const bool draft = drafted();
  if (!draft)
    if (auto live = confirm_live(addresses.deploy_url); !live) return std::move(live).error();

  const auto& alias = run_.options.alias;
  if (alias && !addresses.url)
    run_.log.warning(
        "Netlify gave no site name that makes a valid host name; the alias address is not shown");
  run_.log.success(std::string(alias   ? "Alias URL: "
                               : draft ? "Draft URL: "
                                       : "Live URL: ") +
                   shown(addresses.url));
  run_.log.info("Deployment completed successfully!");
  return published(run_, target_,
                   alias   ? "Successfully deployed alias '" + *alias + "' to Netlify "
                   : draft ? "Successfully deployed a draft to Netlify "
                           : "Successfully deployed to Netlify ",
                   addresses.url, addresses.site_name);
}

}  // namespace

DeployResult run_digest_deploy(const std::string& work_dir, Run& run, bool force_new,
                               const MaybeText& provided_site_id) {
  run.log.info("Hashing site files...");
  std::vector<HashedFile> files;
  StrippedImages stripped(run.options.strip_location);  // sent from, so kept to the end
  try {
    if (auto empty = refuse_empty(work_dir, run); !empty) return std::move(empty).error();
    struct stat top {};
    if (::stat(work_dir.c_str(), &top) != 0)
      throw std::runtime_error("Working directory not found: " + work_dir);
    std::optional<std::string> unreadable;
    std::vector<SiteFile> site =
        walk_site_following(work_dir, base_excluded_names(), run.log, unreadable);
    if (unreadable) return run.log.fail(*unreadable);
    if (auto failure = stripped.substitute(site, run.log)) return run.log.fail(*failure);
    const auto store = open_digest_store(run.settings, run.options, work_dir, run.log);
    files = hash_files(site, store.get(), run.options.cancel);
    save_digest_store(store.get(), run.log);
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    run.log.info("Hashed " + std::to_string(files.size()) + " files (" + size_text(total) + ")");
  } catch (const HashingStopped&) {
    return cancelled_result(run, "the live site is unchanged");
  } catch (const std::exception& e) {
    run.log.error(std::string("Failed to hash files: ") + e.what());
    return run.log.fail(std::string("Failed to hash site files: ") + e.what());
  }
  if (run.options.cancel_requested()) return cancelled_result(run, "the live site is unchanged");
  Expected<Target> target = choose_target(run, force_new, provided_site_id);
  if (!target) return std::move(target).error();
  return DigestDeploy(run, *target).run(files);
}

}  // namespace korimbel::netlify
