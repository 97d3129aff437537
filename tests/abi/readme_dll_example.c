/* The README's example of loading the DLL at run time and calling two of its
 * functions by name. */
#include <stdio.h>
#include <windows.h>

typedef int(__cdecl* SetFn)(const char*, const char*, const char*);
typedef int(__cdecl* GetFn)(const char*, const char*, char*, unsigned short*);

int main(void) {
  HMODULE dll = LoadLibraryA("QORCfgApi.dll");
  if (dll == NULL) return 1;
  SetFn set = (SetFn)GetProcAddress(dll, "QOR_setCfgDataEx");
  GetFn get = (GetFn)GetProcAddress(dll, "QOR_getCfgDataEx");
  char value[1025];
  unsigned short len = sizeof value;
  if (set == NULL || get == NULL || set("QOR.cfg", "ServerName", "mail") != 0 ||
      get("QOR.cfg", "ServerName", value, &len) != 0)
    return 1;
  printf("ServerName=%s\n", value);
  FreeLibrary(dll);
  return 0;
}
