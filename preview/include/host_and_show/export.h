/* Marks what host_and_show exports. The library is built with hidden visibility, so only the
 * declarations carrying HOST_AND_SHOW_API are reachable from outside it. */
#ifndef HOST_AND_SHOW_EXPORT_H
#define HOST_AND_SHOW_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define HOST_AND_SHOW_API __attribute__((visibility("default")))
#else
#define HOST_AND_SHOW_API
#endif

#endif
