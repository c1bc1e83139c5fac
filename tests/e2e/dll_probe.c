/* Loads DLLs by bare name, as GLFW and the delay-load helper do, to show what
   a planted DLL beside a program does to it:
     dll_probe [--restricted] NAME...
   --restricted first limits the search to System32, as the program's entry
   does. Prints "NAME loaded" or "NAME failed" for each. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  /* Each line is out as soon as it is known, so a probe that dies on the
     way still shows how far it got. */
  setvbuf(stdout, NULL, _IONBF, 0);
  int i = 1;
  if (argc > 1 && strcmp(argv[1], "--restricted") == 0) {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      printf("SetDefaultDllDirectories failed: %lu\n", GetLastError());
      return 3;
    }
    i = 2;
  }
  for (; i < argc; ++i) printf("%s %s\n", argv[i], LoadLibraryA(argv[i]) ? "loaded" : "failed");
  return 0;
}
