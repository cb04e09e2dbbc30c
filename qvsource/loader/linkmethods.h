// The class methods of the link classes whose objects other parts of the
// loader make: VIs and control files (QVIN, QVCC, QVPR, POLY), code
// resources (QVSB), generic resources (GENH), external functions and
// libraries (XFun, XLib) and script servers (SFTB); and what becomes of
// an idle public of the four classes that are torn down when their last
// reference goes.
#pragma once
#include "qvsource/loader/initlink.h"

void InstPatchMethod(int32_t pub, int32_t ref, int32_t entry);
int32_t InstLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags);
int32_t CCLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags);
void InstUnpatchMethod(int32_t ref, int32_t entry);

void SubrPatchMethod(int32_t pub, int32_t ref, int32_t entry);
int32_t SubrLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags);
void SubrUnpatchMethod(int32_t ref, int32_t entry);

void GenhPatchMethod(int32_t pub, int32_t ref, int32_t entry);
int32_t GenhLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags);
void GenhUnpatchMethod(int32_t ref, int32_t entry);

void XFunPatchMethod(int32_t pub, int32_t ref, int32_t entry);
int32_t XFunLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags);
void XFunUnpatchMethod(int32_t ref, int32_t entry);

void ScriptPatchMethod(int32_t pub, int32_t ref, int32_t entry);
int32_t ScriptLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags);
void ScriptUnpatchMethod(int32_t ref, int32_t entry);

void XLibPatchMethod(int32_t pub, int32_t ref, int32_t entry);
int32_t XLibLoadMethod(ConstPStr name, Path base, Path refPath, uint32_t ownerClass, const TD* td, int32_t flags);
void XLibUnpatchMethod(int32_t ref, int32_t entry);

// The teardown of an idle public before it is unlinked.
void SubrTearDown(int32_t pub);
void XFunTearDown(int32_t pub);
void ScriptTearDown(int32_t pub);
void XLibTearDown(int32_t pub);

// After a link of a code-resource public was bound: a code interface node
// that waited for it starts once none is missing.
void SubrLinksBound(int32_t pub);
