// What the application calls of the VI records, the VI file search and
// opening by path: purging and closing VIs, their purge counters, the
// loader's open-by-path operation and its template mode, and the panel
// hooks (which do nothing on the board).
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

void PurgeUnusedVIs(int32_t flag);
int32_t SetPurgeability(VIHandle vi, Bool32 purgeable);
Bool32 IsVIPurgeable(VIHandle vi);
Bool32 CanDisposeVI(VIHandle vi);
MgErr CloseInstrument(VIHandle vi, int32_t force, int32_t a3, int32_t a4);
// 0, or 1 when a VI could not be closed.
int32_t CloseAllVIs(int32_t flag);
// 1 when a VI other than the current one has its panel open.
Bool32 AnyVIPanelOpen();
// Opens (and with the flags runs) the VI at path, or the default VI for a
// null path; the path becomes the loader's.
MgErr OpenVIByPath(Path path, int32_t flags);
// The loader's template mode: 0 off, 1 or 3 (a template opens as new).
void SetTemplateMode(int32_t mode);
int32_t TemplateMode();
void ShowVIPanelWindow(VIHandle vi, int32_t show);
void VIPanelChanged(VIHandle vi);

// Sets the data space up as one of its VI's: a clone is chained after the
// VI's first data space and shares its procedure table.
void InitVIDataSpace(DSHandle ds);
// Frees the data space (unchained from its VI, its data's handles freed);
// unlink also removes the VI's data-space public.
void DisposeVIDataSpace(DSHandle ds, int32_t unlink);
