/* A link of a chain of libraries, each needing the next: the tests copy it
   and rename the library it needs ("chain99.dll") in each copy. */
int chain_value(void) { return 1; }
