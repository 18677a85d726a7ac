// The module's entry routine runs none of its logic: loading it only
// answers success.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
