// Loading the VI or control file that a link names, and keeping a loaded
// VI's publics in step with its record: the path a link's VI is looked for
// at, finding a loaded VI by name, a VI's path, identity and connector
// type in its links, renaming a VI, and naming the untitled instances made
// from templates. The load methods of the VI classes (InstLoadMethod,
// CCLoadMethod) are declared in linkmethods.h. Main thread only.
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/execlayout.h"

// The longest template name an instance name keeps before its number.
constexpr int32_t kInstanceNameKeep = 196;

// Finds and loads the file of a link's VI (fileClass "QVIN", "QVCC" or
// "VI* " for any VI file): the search's verdict (1 or 2) when loaded, else
// the verdict that stopped it (0, 5, 6, or the loader's).
int32_t LoadLinkedVI(ConstPStr name, Path base, uint32_t fileClass, Path refPath, uint32_t ownerClass, const TD* td,
                     int32_t flags);
// The path a link's VI is looked for at, into *path (made when null): the
// reference path (joined to base when it is a relative path of several
// names, else with its symbolic folders resolved), or a relative path of
// the one name. 0, or 2 when out of memory (*path is then as it was made).
MgErr LinkRefPath(Path refPath, Path base, ConstPStr name, Path* path);
// The object of the name's QVIN public, else of its QVCC public; null.
VIHandle LinkFindVI(ConstPStr name);
// After a VI got a path or identity: its publics take the path and
// identity words, and its callers' links the VI's connector-pane type.
void LinkUpdateVI(VIHandle vi);
// The reference's type cell becomes a copy of the VI's connector-pane
// type: 0, or 2 when out of memory (the old cell is kept).
MgErr LinkSetVIType(int32_t ref, VIHandle vi);
// Gives the VI a new name (and path, or none), moving its publics: 0, or 2
// when out of memory (the VI keeps its name, path and publics).
MgErr LinkRenameVI(VIHandle vi, ConstPStr newName, Path newPath, Bool32 notify);
// Names every loaded template instance without a path "<template> <n>"
// (the instance counter) or "<template> <n>-<m>", with its file extension.
void NameUntitledInstances();
// The name an untitled instance of the VI gets for that counter value,
// into out (256 bytes): the first that no loaded VI has, ignoring case.
MgErr MakeInstanceName(VIHandle vi, int32_t counter, PStr out);
// The number of times untitled instances were named.
int32_t InstanceCounter();
