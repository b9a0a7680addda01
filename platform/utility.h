// Part of the stand-in's interface (include platform/platform.h):
// the utility.library interface: text comparison and formatting.
#pragma once

#include "platform/types.h"

// ---------------------------------------------------------------- utility.library

struct UtilityVectors {
    struct InterfaceData Data;
    uint32 (*Obtain)(struct UtilityIFace* Self);
    uint32 (*Release)(struct UtilityIFace* Self);
    void (*Expunge)(struct UtilityIFace* Self);
    struct Interface* (*Clone)(struct UtilityIFace* Self);
    int32 (*Stricmp)(struct UtilityIFace* Self, CONST_STRPTR a, CONST_STRPTR b);
    STRPTR (*VASPrintf)(struct UtilityIFace* Self, CONST_STRPTR format, const uintptr_t* args);
};

// The utility.library main interface. Stricmp compares ignoring letter case
// (ASCII and Latin-1 letters); ASPrintf formats into new memory freed with
// FreeVec, NULL when there is none. Formats: %s %c %d %u %x %ld %lu %lx %%
// (the l is accepted and ignored; every argument is one word).
struct UtilityIFace : UtilityVectors {
    uint32 Obtain() { return UtilityVectors::Obtain(this); }
    uint32 Release() { return UtilityVectors::Release(this); }
    int32 Stricmp(CONST_STRPTR a, CONST_STRPTR b) { return UtilityVectors::Stricmp(this, a, b); }
    STRPTR VASPrintf(CONST_STRPTR format, const uintptr_t* args) {
        return UtilityVectors::VASPrintf(this, format, args);
    }
    template <typename... T> STRPTR ASPrintf(CONST_STRPTR format, T... args) {
        const kvt::platform_detail::WordArray<T...> list(args...);
        return UtilityVectors::VASPrintf(this, format, list.words);
    }
};
