/* The C example of the README: set and read a value in a configuration file. */
#include <stdio.h>

#include "QOR_api.h"

int main(int argc, char** argv) {
  const char* file = argc > 1 ? argv[1] : "QOR.cfg";
  char value[1025];
  unsigned short len = sizeof value; /* in: buffer size; out: value length */
  int rc = QOR_setCfgDataEx(file, "ServerName", "mail.example.com");
  if (rc != 0) {
    fprintf(stderr, "set failed: %d\n", rc);
    return 1;
  }
  rc = QOR_getCfgDataEx(file, "ServerName", value, &len);
  if (rc != 0) {
    fprintf(stderr, "get failed: %d\n", rc);
    return 1;
  }
  printf("ServerName=%s (%u characters)\n", value, len);
  return 0;
}
