// utility.library (case-blind comparison, formatting into new memory) and
// newlib.library (the C runtime calls the system uses).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

// Lower case of ASCII and Latin-1 letters.
unsigned to_lower(unsigned char c) {
    // 0xD7 is the multiplication sign, which has no lower case. Without the exclusion it would map
    // to 0xF7, the division sign, and the two would compare equal.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        return c + 32u;
    }
    return c;
}

// Walks both texts in step and stops at the first pair that differs after lowering. The bytes are
// read as unsigned so that Latin-1 letters sort after ASCII ones.
int32 utility_Stricmp(struct UtilityIFace*, CONST_STRPTR a, CONST_STRPTR b) {
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        const unsigned cx = to_lower(*x);
        const unsigned cy = to_lower(*y);
        if (cx != cy) {
            // A text that ends first has 0 here and sorts before the longer one: "ab" against
            // "ABC" gives -1.
            return cx < cy ? -1 : 1;
        }
        // Both characters are equal at this point, so one test finds the end of both texts.
        if (cx == 0) {
            return 0;
        }
    }
}

// Reads the flags and the width of a directive (at most 8 characters with
// its '%') and skips a length modifier; leaves f at the conversion.
std::string read_directive(const char*& f) {
    std::string directive = "%";
    while (*f == '-' || *f == '0' || *f == '+' || *f == ' ') {
        directive += *f++;
    }
    // The size limit stops a long width early: "%123456789d" leaves f at the 8, which then counts
    // as an unknown conversion, so the text is copied and no argument is used.
    while (*f >= '0' && *f <= '9' && directive.size() < 8) {
        directive += *f++;
    }
    // The l must go because format_word passes 32-bit values to snprintf: "%08lx" becomes "%08"
    // here and "%08x" there.
    while (*f == 'l') {
        ++f;
    }
    return directive;
}

// The conversions that take an argument word.
bool takes_word(char conversion) {
    // strchr also finds the terminating zero of its list, so '\0' has to be ruled out first.
    return conversion != '\0' && std::strchr("scdiuxX", conversion) != nullptr;
}

// One argument word formatted by its directive: %s a text (NULL as an empty
// one), %c the low byte, %d and %i a signed, %u, %x and %X an unsigned
// 32-bit number.
std::string format_word(std::string directive, char conversion, uintptr_t word) {
    if (conversion == 's') {
        const auto* s = reinterpret_cast<const char*>(word);
        directive += 's';
        const std::string text = s != nullptr ? s : "";
        // The first call only measures, since a text can have any length; the second one writes.
        const int n = std::snprintf(nullptr, 0, directive.c_str(), text.c_str());
        std::string buffer(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
        std::snprintf(buffer.data(), buffer.size(), directive.c_str(), text.c_str());
        // Going through c_str() drops the buffer's extra zero byte, which would otherwise end the
        // finished text early.
        return buffer.c_str();
    }
    char piece[64];
    switch (conversion) {
    case 'c':
        directive += 'c';
        // A zero byte adds no character, because piece is returned as a zero-terminated text.
        std::snprintf(piece, sizeof piece, directive.c_str(), static_cast<int>(word & 0xFF));
        break;
    case 'd':
    case 'i':
        directive += 'd';
        // Cutting the word to 32 bits first keeps the sign right where words are 64 bits wide:
        // 0xFFFFFFFF prints as -1.
        std::snprintf(piece, sizeof piece, directive.c_str(),
                      static_cast<int>(static_cast<int32>(word)));
        break;
    default: // u, x, X
        directive += conversion;
        std::snprintf(piece, sizeof piece, directive.c_str(),
                      static_cast<unsigned>(static_cast<uint32>(word)));
        break;
    }
    return piece;
}

// Builds the whole text in a string, then copies it into one allocated block. "%s-%03ld" with "ab"
// and 7 gives "ab-007".
STRPTR utility_VASPrintf(struct UtilityIFace*, CONST_STRPTR format, const uintptr_t* args) {
    if (format == nullptr) {
        return nullptr;
    }
    std::string out;
    size_t next = 0;
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            out += *f;
            continue;
        }
        ++f;
        const std::string directive = read_directive(f);
        const char conversion = *f;
        // The format ended inside a directive, which is dropped. Leaving the loop here matters, as
        // its ++f would step past the terminator.
        if (conversion == '\0') {
            break;
        }
        if (conversion == '%') {
            out += '%';
        } else if (takes_word(conversion)) {
            // Only these conversions advance next, so "%%" and unknown ones leave the arguments in
            // step. With no argument array each word counts as 0.
            out += format_word(directive, conversion, args != nullptr ? args[next++] : 0);
        } else { // unknown: copied as it is
            out += directive;
            out += conversion;
        }
    }
    auto* copy = static_cast<char*>(alloc_memory(static_cast<uint32>(out.size() + 1)));
    if (copy != nullptr) {
        std::memcpy(copy, out.c_str(), out.size() + 1);
    }
    return copy;
}

uint32 utility_Obtain(struct UtilityIFace* self) {
    return __atomic_add_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

uint32 utility_Release(struct UtilityIFace* self) {
    return __atomic_sub_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

void* newlib_memcpy(struct NewlibIFace*, void* dest, const void* src, size_t n) {
    // With a length of 0 the pointers may be null, which memcpy itself does not permit.
    return n != 0 ? std::memcpy(dest, src, n) : dest;
}

void* newlib_memset(struct NewlibIFace*, void* dest, int c, size_t n) {
    return n != 0 ? std::memset(dest, c, n) : dest;
}

char* newlib_strrchr(struct NewlibIFace*, const char* s, int c) {
    return const_cast<char*>(std::strrchr(s, c));
}

uint32 newlib_Obtain(struct NewlibIFace* self) {
    return __atomic_add_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

uint32 newlib_Release(struct NewlibIFace* self) {
    return __atomic_sub_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

} // namespace

// Built on the first call and shared by every later caller in the process, hence the atomic
// reference counts.
struct UtilityIFace* utility_interface() {
    static struct UtilityIFace iface = [] {
        struct UtilityIFace i {};
        i.Data.Link.ln_Type = NT_INTERFACE;
        i.Data.Link.ln_Name = "main";
        i.Data.Version = 1;
        i.Data.SlotCount = (sizeof(UtilityVectors) - sizeof(InterfaceData)) / sizeof(void*);
        // The qualified names reach the function pointers, which the wrapper methods of the same
        // name hide. Slots not set here, Expunge and Clone, stay null.
        i.UtilityVectors::Obtain = utility_Obtain;
        i.UtilityVectors::Release = utility_Release;
        i.UtilityVectors::Stricmp = utility_Stricmp;
        i.UtilityVectors::VASPrintf = utility_VASPrintf;
        return i;
    }();
    return &iface;
}

struct NewlibIFace* newlib_interface() {
    static struct NewlibIFace iface = [] {
        struct NewlibIFace i {};
        i.Data.Link.ln_Type = NT_INTERFACE;
        i.Data.Link.ln_Name = "main";
        i.Data.Version = 1;
        // The count follows the size of the vector struct, but a slot added there stays null until
        // it is also assigned below.
        i.Data.SlotCount = (sizeof(NewlibVectors) - sizeof(InterfaceData)) / sizeof(void*);
        i.NewlibVectors::Obtain = newlib_Obtain;
        i.NewlibVectors::Release = newlib_Release;
        i.NewlibVectors::memcpy = newlib_memcpy;
        i.NewlibVectors::memset = newlib_memset;
        i.NewlibVectors::strrchr = newlib_strrchr;
        return i;
    }();
    return &iface;
}

} // namespace kvt::platform_impl
