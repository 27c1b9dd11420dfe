// How the public headers declare the engine to C and C++ alike: functions with C linkage, so
// that C programs, C++ programs and any language's foreign-function interface call them by
// their plain names, and records and enums that read the same in both languages.
#ifndef ORVANE_ORVANE_API_H
#define ORVANE_ORVANE_API_H

// Around the declarations of each public header. Where liborvane.so itself is built
// (ORVANE_BUILDING_SHARED), they are the library's exports; its version script
// (engine/liborvane.map) then keeps everything else inside.
#if defined(ORVANE_BUILDING_SHARED)
#define ORVANE_VISIBILITY_BEGIN _Pragma("GCC visibility push(default)")
#define ORVANE_VISIBILITY_END _Pragma("GCC visibility pop")
#else
#define ORVANE_VISIBILITY_BEGIN
#define ORVANE_VISIBILITY_END
#endif

#ifdef __cplusplus
#define ORVANE_BEGIN_DECLS \
    extern "C" {           \
    ORVANE_VISIBILITY_BEGIN
#define ORVANE_END_DECLS  \
    ORVANE_VISIBILITY_END \
    }
// C++ fixes an enum's type to int, as C gives it; out-of-range values stay defined there.
#define ORVANE_INT_ENUM : int
#else
#define ORVANE_BEGIN_DECLS ORVANE_VISIBILITY_BEGIN
#define ORVANE_END_DECLS ORVANE_VISIBILITY_END
#define ORVANE_INT_ENUM
#endif

#endif
