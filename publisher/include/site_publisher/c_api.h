/* C interface of site_publisher, for hosts written in other languages. Never throws. */
#ifndef SITE_PUBLISHER_C_API_H
#define SITE_PUBLISHER_C_API_H

#include <stdint.h>

#include "site_publisher/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes `work_dir` as `request_json` asks: an object with "provider", "token" and the
 * optional "site_name", "force_new", "site_id", "incremental", "draft", "dry_run",
 * "guard_deletions", "failed_files" (true: the result lists the files that did not arrive,
 * with their reasons, under "failed_files"), "strip_location" (true: images are sent without
 * their GPS position and camera or lens serial numbers; the files stay as they are), "unlock" (Netlify: unlock a locked live deploy,
 * then publish) and "alias" (Netlify: a deploy at the lasting address
 * https://ALIAS--SITENAME). Returns the DeployResult as JSON text, to be released with
 * korimbel_free_result. Never returns NULL unless memory runs out. */
SITE_PUBLISHER_API char* korimbel_publish(const char* work_dir, const char* request_json);

/* Progress of a whole publish run. */
typedef struct korimbel_progress {
  uint64_t files_done;
  uint64_t files_total;
  uint64_t bytes_sent;
  uint64_t bytes_total;
} korimbel_progress;

/* Called on the thread that called korimbel_publish_with_progress, never concurrently. */
typedef void (*korimbel_progress_fn)(const korimbel_progress* progress, void* user_data);

/* korimbel_publish that also reports progress to `on_progress` (may be NULL), handing it
 * `user_data` unchanged. */
SITE_PUBLISHER_API char* korimbel_publish_with_progress(const char* work_dir,
                                                        const char* request_json,
                                                        korimbel_progress_fn on_progress,
                                                        void* user_data);

/* Called with each log line as it is added, on the thread that called korimbel_publish_ex. */
typedef void (*korimbel_log_fn)(const char* line, void* user_data);

/* A stop request for a running publish; korimbel_cancel may be called from any thread and from
 * a signal handler. */
typedef struct korimbel_cancel_flag korimbel_cancel_flag;
SITE_PUBLISHER_API korimbel_cancel_flag* korimbel_cancel_flag_new(void);
SITE_PUBLISHER_API void korimbel_cancel(korimbel_cancel_flag* flag);
SITE_PUBLISHER_API void korimbel_cancel_flag_free(korimbel_cancel_flag* flag);

/* What a host follows and steers during a run; every member may be NULL. */
typedef struct korimbel_publish_hooks {
  korimbel_progress_fn on_progress;
  korimbel_log_fn on_log;
  korimbel_cancel_flag* cancel; /* stops the run between requests once korimbel_cancel is called */
  void* user_data;              /* handed to both callbacks unchanged */
} korimbel_publish_hooks;

/* korimbel_publish with the hooks (may be NULL). */
SITE_PUBLISHER_API char* korimbel_publish_ex(const char* work_dir, const char* request_json,
                                             const korimbel_publish_hooks* hooks);

/* Puts the site at the user's own host name, as `request_json` asks: an object with "provider",
 * "token", "hostname" and the optional "site_id" (Netlify: the site; Bunny.net: the pull zone,
 * found from the credentials when absent), "remove" (true: detach the name), "wait_seconds" (keep
 * checking DNS that long) and "resolver" ("ADDRESS[:PORT]" of the DNS server to ask). Returns the
 * outcome as a JSON object text ("success", "message", "hostname", "records", "certificate",
 * "url", "log"...), to be released with korimbel_free_result. Never returns NULL unless memory
 * runs out. */
SITE_PUBLISHER_API char* korimbel_custom_domain(const char* request_json);

SITE_PUBLISHER_API void korimbel_free_result(char* result);

#ifdef __cplusplus
}
#endif

#endif
