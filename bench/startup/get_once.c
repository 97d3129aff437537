/* The least a process can do to read one store value: a static C program
   that calls the library's get once and prints the value. The start-up
   benchmark measures qorcfg against it. */
#include <stdio.h>

#include "QOR_api.h"

int main(int argc, char** argv) {
  char value[1025];
  unsigned short len = sizeof value;
  if (argc != 3) return 2;
  if (QOR_getCfgDataEx(argv[1], argv[2], value, &len) != 0) return 1;
  puts(value);
  return 0;
}
