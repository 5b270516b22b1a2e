/* A C host built against the installed site_publisher.pc: publishes argv[1] with the JSON
 * request argv[2] and prints the result. */
#include <stdio.h>

#include "site_publisher/c_api.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_publish WORK_DIR REQUEST_JSON\n");
    return 2;
  }
  char* result = korimbel_publish(argv[1], argv[2]);
  if (!result) return 1;
  puts(result);
  korimbel_free_result(result);
  return 0;
}
