/* Link-time stand-in for a library name: only its name ends up in the
   library that links against it. */
int link_stub;
