// Named reference objects: the disposal of every one at exit.
#pragma once

void RefObjListDispose();
