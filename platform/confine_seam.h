// Test seam of the confined walk (only tests include this): a hook called
// after each step into a folder, with that folder's name on disk, so that a
// test can change the disk between two steps of one resolve.
#pragma once

typedef void (*ConfineStepHook)(void* arg, const char* folder);
// A null hook removes it.
void ConfineSetStepHook(ConfineStepHook hook, void* arg);
