/* The other of the pair (DT_NEEDED "mutual_a.dll"). */
int mutual_a_base(void);
int mutual_b_base(void) { return 20; }
int mutual_b_value(void) { return mutual_a_base() + 2; }
