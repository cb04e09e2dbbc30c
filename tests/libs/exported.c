/* The import test's library, hand-written half; the other half, made from
   the export list (exported_imports.c), imports every name of it. */
#define WINAPI __attribute__((stdcall))
char* WINAPI GetCommandLineA(void);

/* The process's command line as a library sees it. */
const char* exported_command_line(void) { return GetCommandLineA(); }
