/* Marks what site_publisher exports. The library is built with hidden visibility, so only the
 * declarations carrying SITE_PUBLISHER_API are reachable from outside it. */
#ifndef SITE_PUBLISHER_EXPORT_H
#define SITE_PUBLISHER_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define SITE_PUBLISHER_API __attribute__((visibility("default")))
#else
#define SITE_PUBLISHER_API
#endif

#endif
