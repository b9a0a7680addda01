// Part of the stand-in's interface (include platform/platform.h):
// the newlib.library interface: the C library routines.
#pragma once

#include "platform/types.h"

// ---------------------------------------------------------------- newlib.library

struct NewlibVectors {
    struct InterfaceData Data;
    uint32 (*Obtain)(struct NewlibIFace* Self);
    uint32 (*Release)(struct NewlibIFace* Self);
    void (*Expunge)(struct NewlibIFace* Self);
    struct Interface* (*Clone)(struct NewlibIFace* Self);
    void* (*memcpy)(struct NewlibIFace* Self, void* dest, const void* src, size_t n);
    void* (*memset)(struct NewlibIFace* Self, void* dest, int c, size_t n);
    char* (*strrchr)(struct NewlibIFace* Self, const char* s, int c);
};

// The newlib.library main interface: the C runtime calls the system uses.
struct NewlibIFace : NewlibVectors {
    uint32 Obtain() { return NewlibVectors::Obtain(this); }
    uint32 Release() { return NewlibVectors::Release(this); }
    void* memcpy(void* dest, const void* src, size_t n) {
        return NewlibVectors::memcpy(this, dest, src, n);
    }
    void* memset(void* dest, int c, size_t n) { return NewlibVectors::memset(this, dest, c, n); }
    char* strrchr(const char* s, int c) { return NewlibVectors::strrchr(this, s, c); }
};
