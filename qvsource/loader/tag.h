// VI tags: the installed tag list's disposal at exit.
#pragma once

void DisposeKpzTagList();
