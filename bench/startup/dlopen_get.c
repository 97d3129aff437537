/* A caller of the shared library as a plugin host would be: dlopen() of
   libQORCfgApi.so (DLOPEN_TARGET: the library, or with one argument only
   libcrypto), then one get. Measures what loading the library costs a
   process. */
#include <dlfcn.h>
#include <stdio.h>

typedef int (*get_fn)(const char*, const char*, char*, unsigned short*);

int main(int argc, char** argv) {
  char value[1025];
  unsigned short len = sizeof value;
  void* lib;
  get_fn get;
  if (argc == 2) return dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) != NULL ? 0 : 1;
  if (argc != 4) return 2;
  lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) return 3;
  get = (get_fn)dlsym(lib, "QOR_getCfgDataEx");
  if (get == NULL || get(argv[2], argv[3], value, &len) != 0) return 1;
  puts(value);
  return 0;
}
