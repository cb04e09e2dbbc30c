/* A library that another library needs (DT_NEEDED). */
int helper_value(void) { return 1234; }
