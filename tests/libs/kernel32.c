/* Link-time stand-in for the engine's module name: only its name ends up
   in the library that links against it. */
int kernel32_link_stub;
