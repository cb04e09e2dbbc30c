// The VI loader: one VI of an open resource file made a loaded VI record
// (its header, type maps, default data, links, code and tags read in a
// fixed order, each checked before use), the description resources read
// on demand, and the loader's process-wide state.
#pragma once
#include "mgsource/mgtypes.h"
#include "mgsource/resource.h"
#include "qvsource/exec/execlayout.h"

// Verdicts of LoadInstrument.
constexpr int32_t kFileFound = 1;
constexpr int32_t kFileFoundAtPath = 2;

// Load flags.
constexpr uint32_t kLoadWithoutLinks = 0x1000;  // kind 0, no links, no code
constexpr uint32_t kLoadWithoutCode = 0x2000;
constexpr uint32_t kLoadRemotePanel = 0x4000;

// The reason of the last failed load, 0 while loading goes well; restored
// when LoadInstrument returns.
extern int32_t gQvLoadErrorCode;

// Loads the VI `name` of the open resource file, which it closes. path
// becomes the record's (freed on failure). 2 and the VI in *out when
// loaded; 0 and null when not; 6 loaded with the linker's verdict, 5 not.
int32_t LoadInstrument(Path path, uint32_t loadFlags, ConstPStr name, RsrcRefnum file, VIHandle* out,
                       int32_t fromAppArchive);
// The description, help path and tag, window title and connector-pane
// comments of a loaded VI, read once: 0, or 7 when its file is gone.
MgErr LoadVIStrings(VIHandle vi);

// ---- the load state ----
// The template-open mode: 0 none, 1 a template is opened by its path, 2 a
// template was loaded as a new instance, 3 templates open as new instances.
void SetTemplateMode(int32_t mode);
int32_t TemplateMode();
// The file and path of the VI being loaded by a link, while it loads.
void SetCurrentLoad(RsrcRefnum file, Path path);
RsrcRefnum CurrentLoadFile();
Path CurrentLoadPath();
// Closes the load's file: the VI (when given) no longer refers to it, and
// the current-load file and path are cleared.
void LinkEndLoad(VIHandle vi, RsrcRefnum file);
// 1 for a template VI (its template bit), 0 otherwise and for no VI.
Bool32 VIIsTemplate(VIHandle vi);
// The platform of the last code block taken ("i386").
uint32_t LoadCodePlatform();

// The loader's temporary files: the temporary resource file and the
// temporary code-resource file, each an open resource file with its path
// (0 and null when the slot is empty). Taking one empties the slot; the
// caller closes the file and deletes it.
void TakeTempRsrcFile(RsrcRefnum* file, Path* path);
void TakeTempCodeRsrcFile(RsrcRefnum* file, Path* path);
