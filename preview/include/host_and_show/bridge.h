/* The bridge between a host application and the host_and_show library.
 *
 * A host loads the library (dlopen), looks up HOST_AND_SHOW_LOAD_SYMBOL and calls it with its
 * bridge. The library then registers its one call, "host_and_show_site", which takes the
 * arguments (export_dir, index_path) as JSON text: an array by position, ["site", "index.html"],
 * or an object by name, {"export_dir": "site", "index_path": "index.html"}. By name it also
 * takes the optional "live": true, which makes the page reload by itself when the folder
 * changes, and "lan": true (with an optional "lan_address"), which serves the local network as
 * well, for a phone. It answers with the URL of the page, or with an error; with "lan": true
 * the answer is a JSON object {"url": ..., "lan_url": ...}, lan_url holding the access key (its
 * page name percent-escaped) and empty when the machine has no local network address.
 *
 * Preview servers run on threads that live as long as the process: a host must not unload the
 * library (it is built not to unload) and ends the process without tearing down its statics
 * under those threads (for example with _exit after flushing its output). */
#ifndef HOST_AND_SHOW_BRIDGE_H
#define HOST_AND_SHOW_BRIDGE_H

#include <stddef.h>

#include "host_and_show/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_AND_SHOW_BRIDGE_VERSION 1u
#define HOST_AND_SHOW_LOAD_SYMBOL "host_and_show_load"
#define HOST_AND_SHOW_TITLE_SYMBOL "host_and_show_last_window_title"

/* Hands the outcome of one call back to the host: is_error 0 with the result text, or non-zero
 * with an error description. The text is UTF-8 and valid only during this callback. */
typedef void (*host_and_show_reply_fn)(void* reply_context, int is_error, const char* text);

/* A call offered by the library. It runs on the caller's thread and calls reply exactly once
 * before it returns. */
typedef void (*host_and_show_call_fn)(void* call_context, const char* args_json,
                                      host_and_show_reply_fn reply, void* reply_context);

typedef struct host_and_show_bridge {
  unsigned version; /* HOST_AND_SHOW_BRIDGE_VERSION */
  void* host_context;
  /* Registers `call` under `name` for the host's front end; returns 0 on success. */
  int (*register_call)(void* host_context, const char* name, host_and_show_call_fn call,
                       void* call_context);
} host_and_show_bridge;

/* Registers the library's calls with the bridge. Returns 0 on success; otherwise writes a
 * NUL-terminated error description of at most error_size bytes to error (when given) and returns
 * non-zero. Fails when no bridge is given. */
HOST_AND_SHOW_API int host_and_show_load(const host_and_show_bridge* bridge, char* error,
                                         size_t error_size);
typedef int (*host_and_show_load_fn)(const host_and_show_bridge* bridge, char* error,
                                     size_t error_size);

/* Copies the title of the last preview window ("127.0.0.1:{port}", empty before the first call),
 * NUL-terminated and cut to size bytes, and returns its full length. */
HOST_AND_SHOW_API size_t host_and_show_last_window_title(char* buffer, size_t size);
typedef size_t (*host_and_show_title_fn)(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
