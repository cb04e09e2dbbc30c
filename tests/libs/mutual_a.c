/* One of two libraries that need each other (DT_NEEDED "mutual_b.dll");
   each calls the other. */
int mutual_b_base(void);
int mutual_a_base(void) { return 10; }
int mutual_a_value(void) { return mutual_b_base() + 1; }
