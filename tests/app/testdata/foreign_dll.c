/* A DLL of no system's: what check_imports.py must find imported. */
__declspec(dllexport) int quastel_foreign(void) { return 1; }
