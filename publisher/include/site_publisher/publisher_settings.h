// PublisherSettings: service endpoints and time-outs, production values by default.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korimbel {

// How requests reach the services.
struct NetworkSettings {
  enum class Proxy {
    from_environment,  // https_proxy, HTTPS_PROXY, all_proxy and no_proxy, as curl reads them
    named,             // proxy_url for every request, whatever the environment says
    none,              // always connect directly
  };
  Proxy proxy = Proxy::from_environment;
  std::string proxy_url;  // with Proxy::named, e.g. "http://proxy.example:3128"
  // PEM file of the certificate authorities trusted for HTTPS; empty: the system's store.
  std::string ca_file;
};

struct PublisherSettings {
  using ms = std::chrono::milliseconds;

  // Netlify
  std::string netlify_api_base_url = "https://api.netlify.com";
  std::string netlify_site_suffix = ".netlify.app";
  ms netlify_request_timeout{30'000};  // rename and site creation
  ms netlify_upload_timeout{300'000};  // the deploy upload; also bounds each wait on a deploy
  // Polling a digest deploy until it is prepared or ready: the first pause, doubled up to the cap.
  // Short, as a small change is often ready at once: a few cheap polls soon after the uploads
  // cost less than a long first pause on every republish.
  ms netlify_poll_first_delay{50};
  ms netlify_poll_max_delay{5'000};

  // Bunny.net
  // Empty: the endpoint of the storage region the credentials name (storage.bunnycdn.com by
  // default). Set, it is used whatever the credentials say.
  std::string storage_api_base_url;
  std::string account_api_base_url = "https://api.bunny.net";
  std::string cdn_hostname_suffix = ".b-cdn.net";
  ms bunny_upload_timeout{120'000};
  ms bunny_list_timeout{30'000};
  ms bunny_delete_timeout{60'000};
  ms bunny_account_timeout{30'000};  // pull zone management and cache purge
  // Folders the sync lists in one run at most (one request each), so that a listing that fans
  // out cannot hold a run for good.
  std::size_t bunny_max_listings = 10'000;
  // Each upload worker keeps its connection open for its next file; off, every upload
  // connects afresh (kept switchable so the benchmark can compare both).
  bool bunny_upload_reuse_connections = true;
  // The clean deploy's uploads also carry the body's SHA-256 in a Checksum header, for the
  // service to refuse a damaged body (the sync always sends it). Off: no header beyond the
  // key and type, and no hashing pass over every file.
  bool bunny_clean_upload_checksum = false;
  // Purges of single URLs through the account API: its limit is a burst, then a steady rate.
  // Past the URL limit the whole pull zone is purged: so many changed files leave most of the
  // cache stale anyway, and purging them one by one would take well over a minute.
  int bunny_purge_burst = 120;
  double bunny_purge_per_second = 5.0;
  std::size_t bunny_url_purge_limit = 500;
  // How long a sync that failed, or was asked to stop, after changing the zone goes on purging
  // what it changed: a stopped run must end soon, but a page left stale in the cache would be
  // served for hours.
  ms bunny_end_purge_grace{15'000};

  // Retries of the incremental flows: attempts in all, the first back-off (doubled each time,
  // with jitter, up to the cap), and the longest Retry-After wait honoured.
  int retry_max_attempts = 5;
  ms retry_first_delay{1'000};
  ms retry_max_delay{30'000};
  ms retry_after_limit{60'000};
  // What one run may spend on retries in all: retries, and their waits summed over every
  // request and thread; and the 429 answers in a row after which the run stops sending.
  int retry_budget_count = 200;
  ms retry_budget_wait{600'000};
  int retry_rate_limit_stop = 20;

  // Once an upload's body is sent, its whole answer must come within this: its time-out counts
  // only waits without progress, which a service answering a byte at a time never reaches.
  ms answer_timeout{120'000};
  // After the host's stop request, requests still under way get this long, then are cut off.
  ms stop_grace{3'000};

  // Uploads of the Netlify digest deploy and the Bunny.net sync deploy that adapt to the rate
  // the service allows: 8 requests in flight at first; when the service answers 429 or says
  // that fewer requests remain than are allowed in flight, half as many and a wait for its reset
  // or Retry-After, told by a warning; one more after each streak of successes, up to the cap.
  // Off: 8 throughout, whatever the service answers.
  bool adaptive_uploads = true;
  std::size_t netlify_upload_cap = 8;
  std::size_t bunny_upload_cap = 32;       // files below bunny_large_upload_bytes
  std::size_t bunny_large_upload_cap = 8;  // larger ones, so that memory stays flat
  // From this size a Bunny.net upload counts as large, and its body is streamed from the file
  // rather than read whole.
  std::uint64_t bunny_large_upload_bytes = std::uint64_t{1} << 20;
  std::size_t upload_growth_streak = 8;  // successes in a row that allow one request more

  // Where the digest deploy, the sync and their dry runs keep the digests of each folder's files
  // between runs, so that a republish reads only the files that changed (a private "digests"
  // folder inside it, one store per folder). Empty: nothing is kept, every file is read.
  std::string digest_store_dir;

  NetworkSettings network;
};

}  // namespace korimbel
