/* The shared library stays mapped after dlclose(): a get or set that waits
 * for a busy lock hands its blocking flock() to a helper thread, which may
 * still be running the library's code when the caller has given up and
 * unloaded it. Loads the library named by argv[1], closes it, and checks that
 * it is still there. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (h == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  if (dlsym(h, "QOR_getCfgData") == NULL) return 1;
  dlclose(h);
  if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == NULL) {
    fprintf(stderr, "the library was unloaded by dlclose()\n");
    return 1;
  }
  return 0;
}
