/* A library that takes a cluster {String, array of I32, I32} in pointer
   form, as a C function declared with pointer parameters sees it, and
   changes bytes through its pointers. */
#include <stdint.h>

struct Record {
    char* text;       /* the string's characters, or null */
    int32_t* values;  /* the array's first element, or null */
    int32_t number;
};

int32_t MarshalPoke(struct Record* r) {
    int32_t seen = r->number;
    if (r->text) r->text[0] = 'X';
    if (r->values) r->values[1] += 100;
    r->number = 77;
    return seen;
}

/* The characters of n strings given as an array of pointers: each first
   character is upper-cased. */
void MarshalUpper(char** texts, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (texts[i] && texts[i][0] >= 'a' && texts[i][0] <= 'z') texts[i][0] = (char)(texts[i][0] - 32);
}
