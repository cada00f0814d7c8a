/* own_names.h - the host's own names used by own_names.c: other types and other values than
 * the driver's. */
#ifndef HOST_OWN_NAMES_H
#define HOST_OWN_NAMES_H
typedef unsigned short u8;
typedef unsigned long long u32;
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
#endif
