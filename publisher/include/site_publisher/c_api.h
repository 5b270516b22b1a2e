/* C interface of site_publisher, for hosts written in other languages. Never throws. */
#ifndef SITE_PUBLISHER_C_API_H
#define SITE_PUBLISHER_C_API_H

#include <stdint.h>

#include "site_publisher/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes `work_dir` as `request_json` asks: an object with "provider", "token" and the
 * optional "site_name", "force_new", "site_id", "incremental", "draft", "unlock" (Netlify:
 * unlock a locked live deploy, then publish) and "alias" (Netlify: a deploy at the lasting
 * address https://ALIAS--SITENAME). Returns the DeployResult as JSON text, to be released with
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

SITE_PUBLISHER_API void korimbel_free_result(char* result);

#ifdef __cplusplus
}
#endif

#endif
