/* C interface of site_publisher, for hosts written in other languages. Never throws. */
#ifndef SITE_PUBLISHER_C_API_H
#define SITE_PUBLISHER_C_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes `work_dir` as `request_json` asks: an object with "provider", "token" and the
 * optional "site_name", "force_new", "site_id". Returns the DeployResult as JSON text, to be
 * released with korimbel_free_result. Never returns NULL unless memory runs out. */
char* korimbel_publish(const char* work_dir, const char* request_json);

void korimbel_free_result(char* result);

#ifdef __cplusplus
}
#endif

#endif
