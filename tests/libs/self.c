/* Names itself among the libraries it needs (DT_NEEDED "self.dll"). */
int self_value(void) { return 7; }
