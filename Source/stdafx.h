/* Fixed-width type names shared by the public headers. Compiles as C99 and C++. */
#ifndef PELBIN_STDAFX_H
#define PELBIN_STDAFX_H

#include <stdint.h>

typedef uint8_t BYTE;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef int32_t INT;
typedef char CHAR;
typedef void* PVOID;

#ifdef __cplusplus
#define PELBIN_EXTERN_C extern "C"
#define PELBIN_BEGIN_DECLS extern "C" {
#define PELBIN_END_DECLS }
#else
#define PELBIN_EXTERN_C
#define PELBIN_BEGIN_DECLS
#define PELBIN_END_DECLS
#endif

/* Marks a function exported from the shared library. */
#define PELBIN_API __attribute__((visibility("default")))

#endif
