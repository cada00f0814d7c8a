/* own_names.h - the host's own names used by own_names.c: other types and other values than
 * the driver's, and the short names a host is likely to have for its own records and helper
 * macros. */
#ifndef HOST_OWN_NAMES_H
#define HOST_OWN_NAMES_H
#include <stddef.h>

typedef unsigned short u8;
typedef unsigned long u32;
#define u16                      int
#define STATUS_OK                7
#define STATUS_NO_MEMORY         0x1234
#define STATUS_INVALID_PARAMETER (-5)
#define STATUS_BUFFER_TOO_SMALL  8
#define STATUS_RETRY             9
#define STATUS_NO_DATA           10
#define S_OK                     1
#define E_FAIL                   2
#define E_INVALIDARG             3
#define MM_E_NO_SAMPLE           4
#define DRIVER_PROC_OPEN         99
#define TRANSPORT_NO_CHANNEL     98

/* Records and procedure types of the host's own, by the short names of the driver's. */
typedef struct ItemValue {
    double weight;
} ItemValue;
typedef struct EventRecord {
    char kind[3];
} EventRecord;
struct InstanceRecord {
    short slot;
};
typedef struct InstanceRecord InstanceRecord;
typedef int MmStream;
typedef long MmContext;
struct SampleRing {
    char bytes[5];
};
typedef struct LoadRecord LoadRecord; /* incomplete: the host's own, defined nowhere */
typedef void (*MmOpenProc)(int);
typedef char EngineCallbacks;

/* Helper macros of the host's own, by the names the headers use inside. */
#define CHECK(name, cond)         typedef char host_check_##name[(cond) ? 1 : -1]
#define OFFSET(type, field)       offsetof(type, field)
#define SIZE(type)                (sizeof(type) + 1)
#define TABLE_ENTRY               17
#define TABLE_SIZE                18
#define EXPORT                    extern
#define STATIC_ASSERT(name, cond) CHECK(name, cond)
#define LAYOUT_32                 "mine"
/* ... and by the helper names of the headers, which the headers no longer define once they
 * end (only after them: before them these would be the host's macros redefined). */
#ifdef HOST_NAMES_AFTER
#define QTV_CHECK(a, b, c)      ((a) + (b) + (c))
#define QTV_OFFSET              19
#define QTV_SIZE                20
#define QTV_TABLE_ENTRY(x)      (x)
#define QTV_TABLE_SIZE          21
#define QTV_LAYOUT_32           22
#define QTV_EXPORT              static
#define QTV_STATIC_ASSERT(cond) CHECK(own_static_assert, cond)
#endif
#endif
