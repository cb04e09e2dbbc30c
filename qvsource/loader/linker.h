// The linker's start-up and shutdown: its object heaps and name table.
#pragma once

void InitLinker();
void ShutdownLinker();
