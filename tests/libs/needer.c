/* Needs helper.dll, found by the engine's own search. */
int helper_value(void);
int needer_value(void) { return helper_value() + 1; }
