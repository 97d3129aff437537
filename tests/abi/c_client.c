/* A plain C client of the shared library: illegal arguments are refused. */
#include <stdio.h>

#include "QORCfgApi.h"

int main(void) {
  unsigned short len = 0;
  char buf[8];
  if (QOR_getCfgData("x", buf, &len) != QOR_ERR_ILLEGAL_PARAMETERS &&
      QOR_getCfgData("x", buf, &len) != QOR_ERR_NO_STORE) {
    fprintf(stderr, "unexpected status\n");
    return 1;
  }
  return 0;
}
