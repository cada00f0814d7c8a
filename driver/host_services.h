/**
 * \file
 * host_services.h - binary contract between the qtvmm driver and its host engine.
 *
 * Records, procedure tables and status codes that the host engine, its transport driver and
 * the driver exchange. Every record has fixed byte offsets on the 32-bit targets (checked at
 * compile time below); on 64-bit builds pointers widen and everything else keeps its width and
 * order. The header compiles as C89, C99 and C11, and as C++98 to C++17 (also with
 * -Wold-style-cast).
 *
 * Names: every name this header declares carries the prefix of the library: Qtv for types and
 * struct tags (QtvLoadRecord, QtvInstanceRecord, QtvMmOpenProc, ...), QTVMM_ for constants and
 * macros (the table index macros carry the name of their table: QTVMEM_, QTVSNC_, ...), and
 * QTVAPI, the calling convention that every procedure a host hands over is declared with. The
 * helper macros the header uses for its own layout checks are undefined at its end. So it can
 * be included before or after <windows.h> and <ntstatus.h>, and in a host that has its own u8,
 * u32, STATUS_OK, S_OK, InstanceRecord, CHECK or OFFSET: it neither defines nor changes any of
 * those. The status codes are QTVMM_STATUS_OK, ...; the HRESULTs (media_engine.h) QTVMM_S_OK,
 * QTVMM_E_FAIL, ...; where a comment names a code or a procedure without the prefix (MmOpen,
 * STATUS_OK), the prefixed one is meant.
 *
 * Typed tables: every table of procedures has a struct of typed procedure pointers with the
 * layout of the table (QtvHostInterface, QtvMemTable, QtvMemIniTable, QtvSncTable, QtvEvtTable,
 * QtvSrccTable, QtvTransportTable, QtvDriverProcedures; QtvMmaTable and QtvEngineCallbacks in
 * media_engine.h). A host that fills a typed table gets a compile error for a procedure of the
 * wrong signature or calling convention (in C a constraint violation: an error with
 * -pedantic-errors or -Werror). The interface itself passes the address of a table's first
 * entry; QTVMM_TABLE and QTVMM_TYPED_TABLE convert between that and a typed table:
 *
 * \code
 * static QtvU32 QTVAPI hostAllocate(QtvU32 one, QtvU32 size, void **block);  // and so on
 * static const QtvMemTable memTable = {hostAllocate, NULL, hostRelease, hostAllocateZeroed};
 *
 * static QtvU32 QTVAPI getServiceTable(const char *name, QtvU32 zero, QtvServiceTable *table) {
 *     if (strcmp(name, "QTVMEM") == 0) { *table = QTVMM_TABLE(&memTable); return 0; }
 *     ...
 * }
 * static const QtvHostInterface hostInterface = {{NULL, NULL}, getServiceTable};
 *
 * record.hostInterface = QTVMM_TABLE(&hostInterface);
 * load(&record);
 * const QtvDriverProcedures *driver = QTVMM_TYPED_TABLE(QtvDriverProcedures, record.procedures);
 * status = driver->open(&instance, &open, &recordSize);
 * \endcode
 */
#ifndef QTVMM_HOST_SERVICES_H
#define QTVMM_HOST_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed-width integers used by every record of the interface. */
typedef uint8_t QtvU8;   /**< unsigned 8-bit integer */
typedef uint16_t QtvU16; /**< unsigned 16-bit integer */
typedef uint32_t QtvU32; /**< unsigned 32-bit integer: status codes, HRESULTs, counts, keys */
typedef int32_t QtvI32;  /**< signed 32-bit integer */
typedef uint64_t QtvU64; /**< unsigned 64-bit integer */

/** An HRESULT: the result type between the driver and the media engine, and on the wire. */
typedef QtvU32 QtvResult;

/**
 * Calling convention of every procedure that crosses the library boundary: the platform's
 * default C convention (cdecl on 32-bit x86, also on Windows).
 */
#if defined(_WIN32) && !defined(_WIN64)
#define QTVAPI __cdecl
#elif defined(__i386__) && (defined(__GNUC__) || defined(__clang__))
#define QTVAPI __attribute__((cdecl))
#else
#define QTVAPI
#endif

/** \cond */
/* The header's own layout checks (QTV_CHECK and the macros built on it), for C89 to C11 and
 * C++98 to C++17. Each check is named after what it checks so that none clashes with another;
 * where the language has no static assertion (C before C11, C++ before C++11) a typedef of an
 * array of -1 elements stops the build. Every helper macro here is undefined again at the end
 * of the header. */
#if (defined(__cplusplus) && __cplusplus >= 201103L) ||                                            \
    (!defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define QTV_CHECK(name, cond) static_assert(cond, #name)
#else
#define QTV_CHECK(name, cond) _Static_assert(cond, #name)
#endif
#else
#define QTV_CHECK(name, cond) typedef char qtv_check_##name[(cond) ? 1 : -1]
#endif
#define QTV_OFFSET(type, field, offset)                                                            \
    QTV_CHECK(offset_##type##_##field, offsetof(type, field) == (offset))
#define QTV_SIZE(type, size) QTV_CHECK(size_##type, sizeof(type) == (size))
/* A typed table has the layout of its array of entries, on every build. */
#define QTV_TABLE_ENTRY(type, field, index) QTV_OFFSET(type, field, (index) * sizeof(QtvTableEntry))
#define QTV_TABLE_SIZE(type, count)         QTV_SIZE(type, (count) * sizeof(QtvTableEntry))
/* True on the 32-bit targets whose layouts are checked byte for byte. */
#if defined(__i386__) || (defined(_WIN32) && !defined(_WIN64))
#define QTV_LAYOUT_32 1
#else
#define QTV_LAYOUT_32 0
#endif
/** \endcond */

/* ---- Status codes returned to the host engine and the transport driver ----
 * The system's headers give some of the unprefixed names (STATUS_NO_MEMORY, ...) other
 * values; the driver's are these. */
#define QTVMM_STATUS_OK                0u    /**< success */
#define QTVMM_STATUS_NO_DATA           21u   /**< the poll has done its work */
#define QTVMM_STATUS_RETRY             30u   /**< the transport had no room; poll again */
#define QTVMM_STATUS_FAILED            1000u /**< generic failure */
#define QTVMM_STATUS_NO_MEMORY         1001u /**< an allocation failed */
#define QTVMM_STATUS_BUFFER_TOO_SMALL  1004u /**< a host buffer is shorter than its record */
#define QTVMM_STATUS_NO_TRANSPORT      1011u /**< the transport link has no procedure table */
#define QTVMM_STATUS_IO_ERROR          1031u /**< the host refused to release a block */
#define QTVMM_STATUS_INVALID_PARAMETER 1043u /**< null, short or out-of-range argument */

/* ---- Opaque driver records ---- */

/** Per-instance driver state; the host only stores the pointer (QtvInstanceRecord word 3). */
typedef struct QtvMmDriver QtvMmDriver;
/** Driver-wide context; its public fields are given in media_engine.h. */
typedef struct QtvMmContext QtvMmContext;

/* ---- Procedure tables ---- */

/**
 * A service table, the HostInterface and the transport's procedure table are arrays of
 * procedure pointers; a variable that receives a table receives the address of its first
 * entry. Entries are stored as untyped pointers and cast to the signatures below.
 */
typedef void *QtvTableEntry;
typedef QtvTableEntry const *QtvServiceTable; /**< a table: the address of its first entry */

/** HostInterface entry 2: finds a named service table. 0 on success. */
typedef QtvU32(QTVAPI *QtvGetServiceTableProc)(const char *name, QtvU32 zero,
                                               QtvServiceTable *table);
#define QTVMM_HOST_INTERFACE_GET_SERVICE_TABLE 2 /**< HostInterface index of GetServiceTable */

#ifdef __cplusplus
/* The same conversions as below, without C casts (hosts build with -Wold-style-cast). */
#define QTVMM_TABLE(typedTable)        static_cast<QtvServiceTable>(static_cast<const void *>(typedTable))
#define QTVMM_TYPED_TABLE(type, table) static_cast<const type *>(static_cast<const void *>(table))
#else
/** Converts the address of a typed table (QtvMemTable, QtvHostInterface, ...) into the table
 * the interface passes: the address of its first entry. */
#define QTVMM_TABLE(typedTable)        ((QtvServiceTable)(const void *)(typedTable))
/** The typed view |type| (QtvDriverProcedures, QtvMemTable, ...) of a table the interface
 * passed, such as QtvLoadRecord::procedures or what GetServiceTable gave back. */
#define QTVMM_TYPED_TABLE(type, table) ((const type *)(const void *)(table))
#endif

/* QTVMEM */
typedef QtvU32(QTVAPI *QtvMemAllocateProc)(QtvU32 one, QtvU32 size, void **block); /**< entry 0 */
typedef QtvU32(QTVAPI *QtvMemReleaseProc)(QtvU32 one, void *block);                /**< entry 2 */
/** entry 3 */
typedef QtvU32(QTVAPI *QtvMemAllocateZeroedProc)(QtvU32 one, QtvU32 size, void **block);
#define QTVMEM_ALLOCATE        0 /**< QTVMEM index: allocate (0 and the block, or nonzero) */
#define QTVMEM_RELEASE         2 /**< QTVMEM index: release a block (0 on success) */
#define QTVMEM_ALLOCATE_ZEROED 3 /**< QTVMEM index: allocate a zero-filled block */

/* QTVMEMINI */
typedef QtvU32(QTVAPI *QtvMemIniReadIntegerProc)(const char *section, const char *key,
                                                 QtvU32 defaultValue); /**< entry 3 */
#define QTVMEMINI_READ_INTEGER 3 /**< QTVMEMINI index: read an integer setting, or its default */

/* QTVSNC: recursive mutexes. The handle points to a host lock object whose second 32-bit word
 * (byte offset 4) is a signed count that stays above zero while the lock is in use. */
typedef QtvU16(QTVAPI *QtvSncCreateMutexProc)(QtvU32 one, void **handle); /**< entry 0 */
typedef void(QTVAPI *QtvSncDestroyMutexProc)(void *handle);               /**< entry 1 */
typedef void(QTVAPI *QtvSncLockProc)(void *handle, QtvU32 one);           /**< entry 2 */
typedef void(QTVAPI *QtvSncUnlockProc)(void *handle);                     /**< entry 3 */
#define QTVSNC_CREATE_MUTEX      0 /**< QTVSNC index: create a recursive mutex (0 on success) */
#define QTVSNC_DESTROY_MUTEX     1 /**< QTVSNC index: destroy a mutex */
#define QTVSNC_LOCK              2 /**< QTVSNC index: lock (recursive: the holder may lock again) */
#define QTVSNC_UNLOCK            3 /**< QTVSNC index: unlock */
#define QTVSNC_USER_COUNT_OFFSET 4 /**< byte offset of the lock object's signed user count */

/* QTVEVT: event objects whose worker the host runs when the object is signalled. */
/** The event worker: drains the context's event queue; the host runs it with the context. 0. */
typedef QtvU32(QTVAPI *QtvEventWorkerProc)(QtvMmContext *context);
typedef QtvU16(QTVAPI *QtvEvtCreateEventProc)(QtvU32 one, QtvEventWorkerProc worker,
                                              QtvMmContext *argument,
                                              void **handle); /**< entry 0 */
typedef void(QTVAPI *QtvEvtDestroyEventProc)(void **handle);  /**< entry 1 */
#define QTVEVT_CREATE_EVENT  0 /**< QTVEVT index: create an event object (0 on success) */
#define QTVEVT_DESTROY_EVENT 1 /**< QTVEVT index: destroy it; the worker no longer runs */

/* QTVSRCC: host event hook registration. */
struct QtvInstanceRecord;
/** The driver's host event hook: the host calls it with its event flags and the instance. */
typedef void(QTVAPI *QtvHostEventHookProc)(QtvU32 flags, struct QtvInstanceRecord *instance);
typedef QtvU32(QTVAPI *QtvSrccRegisterHookProc)(QtvHostEventHookProc hook,
                                                struct QtvInstanceRecord *instance,
                                                QtvU32 *registration);  /**< entry 34 */
typedef QtvU32(QTVAPI *QtvSrccUnregisterHookProc)(QtvU32 registration); /**< entry 35 */
#define QTVSRCC_REGISTER_HOOK   34 /**< QTVSRCC index: register the host event hook */
#define QTVSRCC_UNREGISTER_HOOK 35 /**< QTVSRCC index: unregister it */

/* ---- Host records ---- */

/** Argument of Load and second argument of MmUnload. */
typedef struct QtvLoadRecord {
    QtvU32 unused0;                /**< 0: not used */
    QtvU16 procedureCount;         /**< 4: written by the driver: 8 */
    QtvU16 unused6;                /**< 6: not used */
    QtvServiceTable procedures;    /**< 8: written by the driver: the procedure table */
    void *dataBlock;               /**< 12: written by the driver: 16 zero bytes it owns */
    QtvU8 unused16[20];            /**< 16..35: not used */
    QtvServiceTable hostInterface; /**< 36: written by the host: the HostInterface */
} QtvLoadRecord;

/* ---- Transport ---- */
struct QtvTransportInfoRecord;
/** A procedure of the transport's table: (transport handle, record, size holding 12). 0 on
 * success; any other result is passed back to the host unchanged. */
typedef QtvU32(QTVAPI *QtvTransportProcedure)(void *transportHandle,
                                              struct QtvTransportInfoRecord *record, QtvU32 *size);
#define QTVMM_TRANSPORT_QUERY_INFORMATION 6 /**< transport table index: query information */
#define QTVMM_TRANSPORT_SET_INFORMATION   7 /**< transport table index: set information */

/** Record through which the transport driver is reached (QtvOpenRecord offset 4). */
typedef struct QtvTransportLink {
    QtvU32 word0;                            /**< not read by the driver */
    QtvU32 word1;                            /**< not read by the driver */
    const QtvTransportProcedure *procedures; /**< 8: procedure table, or null: no transport */
    void *transportHandle;                   /**< 12: first argument of every transport procedure */
} QtvTransportLink;

/** The host's record for one opened instance: four 32-bit words. */
typedef struct QtvInstanceRecord {
    QtvU32 channelMask;          /**< word 0: one bit, channel number modulo 32 */
    QtvTransportLink *transport; /**< word 1: the transport link */
    QtvU32 reportedCode;         /**< word 2: read by MmQueryInformation class 0 */
    QtvMmDriver *driver;         /**< word 3: the instance's driver state; null when not open */
} QtvInstanceRecord;

/** Second argument of MmOpen (24 bytes). */
typedef struct QtvOpenRecord {
    QtvU32 unused0;              /**< 0: not read */
    QtvTransportLink *transport; /**< 4: input */
    QtvU32 channelMask;          /**< 8: output, written once the channel is found */
    QtvU32 unused12[3];          /**< 12..23: not used */
} QtvOpenRecord;

/** Argument of the transport's query (entry 6) and set (entry 7) information procedures. */
typedef struct QtvTransportInfoRecord {
    QtvU32 infoClass;    /**< 0: information class (33, 10 or 66) */
    void *buffer;        /**< 4: the class's buffer */
    QtvU16 bufferLength; /**< 8: its length in bytes */
    QtvU8 unused10[2];   /**< 10: not written */
} QtvTransportInfoRecord;

#define QTVMM_TRANSPORT_CLASS_CHANNEL_HOOK 10 /**< set class: hook the channel (QtvChannelHook) */
#define QTVMM_TRANSPORT_CLASS_CHANNEL_LOOKUP                                                       \
    33                                       /**< query class: find a channel (QtvChannelLookup) */
#define QTVMM_TRANSPORT_CLASS_EVENT_STATE 66 /**< query class: host event state */
#define QTVMM_TRANSPORT_NO_CHANNEL        0xFFFFu /**< QtvChannelLookup answer: no such channel */

/** Class 33 buffer: channel lookup by name. */
typedef struct QtvChannelLookup {
    const char *name;     /**< 0: in: "QTVMM  " with its terminating 0 */
    QtvU16 channelNumber; /**< 4: out: the number, or 0xFFFF when there is no such channel */
    QtvU8 unused6[2];     /**< 6: not written, not read */
} QtvChannelLookup;

/** Output procedures handed over by class 10. One call of each, in order, writes one frame.
 * ReserveOutput gets the piece length + 4: 0 when the frame fits now; otherwise nothing is
 * written and a later poll tries again. */
typedef QtvU32(QTVAPI *QtvReserveOutputProc)(void *outputHandle, QtvU32 length);
/** Output procedure 2: starts the frame of |pieceLength| bytes on the channel. 0 on success. */
typedef QtvU32(QTVAPI *QtvBeginChannelFrameProc)(void *outputHandle, QtvU16 channelNumber,
                                                 QtvU32 pieceLength);
/** Output procedure 3: the frame's bytes. 0 on success. */
typedef QtvU32(QTVAPI *QtvAppendOutputProc)(void *outputHandle, const QtvU8 *data,
                                            QtvU32 pieceLength);
/** Output procedure 4: hands the frame on. 0 on success. */
typedef QtvU32(QTVAPI *QtvCommitOutputProc)(void *outputHandle);

/** Data-arrival hook that the transport calls with one channel packet. */
typedef QtvU32(QTVAPI *QtvMmDataArrivalProc)(QtvInstanceRecord *instance, void *ignored,
                                             QtvU8 *packet, QtvU16 length);

/** The byte offset of the u16 in the output handle from which the frame limit is derived. */
#define QTVMM_OUTPUT_HANDLE_FRAME_SIZE_OFFSET 8

/** Class 10 buffer: hooks the data-arrival procedure and hands back the output procedures. */
typedef struct QtvChannelHook {
    QtvU16 channelNumber;                       /**< 0: in */
    QtvU8 unused2[2];                           /**< 2: not written */
    QtvInstanceRecord *instance;                /**< 4: in: context of the data-arrival hook */
    QtvMmDataArrivalProc dataArrival;           /**< 8: in */
    void *outputHandle;                         /**< 12: out */
    QtvReserveOutputProc reserveOutput;         /**< 16: out */
    QtvAppendOutputProc appendOutput;           /**< 20: out */
    QtvCommitOutputProc commitOutput;           /**< 24: out */
    QtvBeginChannelFrameProc beginChannelFrame; /**< 28: out */
    QtvU32 frameSize;                           /**< 32: out: frame limit is its low 16 bits - 1 */
    QtvU8 unused36[4];                          /**< 36: not written, not read */
} QtvChannelHook;

/** Class 66 buffer: host event state, five u32. */
typedef struct QtvTransportEventState {
    QtvU32 word0;          /**< written by the transport; not read by the driver */
    QtvU32 stateSupported; /**< nonzero: flag 2 is followed and announced with state notices */
    QtvU32 stateOn;        /**< the on/off state last announced */
    QtvU32 flag8Active;    /**< flag 8 seen, its end not yet announced */
    QtvU32 flag4Active;    /**< flag 4 seen, its end not yet announced */
} QtvTransportEventState;

/** Argument of MmInfo (8 bytes). */
typedef struct QtvInfoRequest {
    void *buffer;     /**< 0: the info buffer (a QtvDriverInfoRecord) */
    QtvU16 length;    /**< 4: its length, in and out */
    QtvU8 unused6[2]; /**< 6: not used */
} QtvInfoRequest;

#if defined(_MSC_VER) || defined(__GNUC__) || defined(__clang__)
#pragma pack(push, 1)
#endif
/** The info buffer (50 bytes). Bytes not named are left as the host gave them. */
typedef struct QtvDriverInfoRecord {
    QtvU16 length;      /**< 0: 50 */
    QtvU8 unused2;      /**< 2 */
    QtvU8 byte3;        /**< 3: 3 */
    QtvU8 byte4;        /**< 4: 1 */
    QtvU8 byte5;        /**< 5: 2 */
    QtvU8 unused6[30];  /**< 6..35 */
    QtvU32 channelMask; /**< 36: QtvInstanceRecord word 0 */
    QtvU8 byte40;       /**< 40: 0 */
    QtvU8 byte41;       /**< 41: 0 */
    QtvU8 unused42[6];  /**< 42..47 */
    QtvU16 frameLimit;  /**< 48 */
} QtvDriverInfoRecord;
#if defined(_MSC_VER) || defined(__GNUC__) || defined(__clang__)
#pragma pack(pop)
#endif
#define QTVMM_DRIVER_INFO_RECORD_SIZE 50 /**< size of QtvDriverInfoRecord */

/** Argument of MmQueryInformation and MmSetInformation (16 bytes). */
typedef struct QtvInformationRequest {
    QtvU32 infoClass;      /**< 0 */
    void *buffer;          /**< 4 */
    QtvU32 bufferLength;   /**< 8 */
    QtvU32 returnedLength; /**< 12: written by the driver */
} QtvInformationRequest;

/** Buffer of query class 0 (292 bytes). */
typedef struct QtvReportedCodeRecord {
    QtvU32 reportedCode; /**< 0: QtvInstanceRecord word 2 */
    QtvU8 area[288];     /**< 4: the driver sets the first byte to 0 */
} QtvReportedCodeRecord;
#define QTVMM_REPORTED_CODE_RECORD_SIZE 292 /**< size of QtvReportedCodeRecord */

/* ---- The driver procedure table ---- */

/** Entry 0, the export: writes 8, the table and the data block into |record|, keeps the
 * HostInterface. STATUS_OK. */
typedef QtvU32(QTVAPI *QtvLoadProc)(QtvLoadRecord *record);
/** Entry 1: withdraws the table from |record| (count 0, pointers null). STATUS_OK. */
typedef QtvU32(QTVAPI *QtvMmUnloadProc)(void *ignored, QtvLoadRecord *record);
/** Entry 2: binds the service tables and opens the channel. STATUS_OK, STATUS_INVALID_PARAMETER,
 * STATUS_NO_TRANSPORT, STATUS_FAILED (no channel), STATUS_NO_MEMORY, E_FAIL (the HRESULT,
 * QTVMM_E_FAIL in media_engine.h), or the transport's own result. Status names here stand for
 * the QTVMM_STATUS_ macros. */
typedef QtvU32(QTVAPI *QtvMmOpenProc)(QtvInstanceRecord *instance, QtvOpenRecord *open,
                                      QtvU16 *recordSize);
/** Entry 3: closes the channel. STATUS_OK, STATUS_IO_ERROR, STATUS_INVALID_PARAMETER (not open). */
typedef QtvU32(QTVAPI *QtvMmCloseProc)(QtvInstanceRecord *instance, void *ignored1, void *ignored2);
/** Entry 4: fills the QtvDriverInfoRecord. STATUS_OK, STATUS_BUFFER_TOO_SMALL,
 * STATUS_INVALID_PARAMETER. */
typedef QtvU32(QTVAPI *QtvMmInfoProc)(QtvInstanceRecord *instance, QtvInfoRequest *request,
                                      QtvU16 *recordSize);
/** Entry 5: writes at most one frame. STATUS_NO_DATA, STATUS_RETRY, STATUS_INVALID_PARAMETER,
 * STATUS_BUFFER_TOO_SMALL, or the status of the last refused packet. */
typedef QtvU32(QTVAPI *QtvMmPollProc)(QtvInstanceRecord *instance, void *ignored1, void *ignored2);
/** Entry 6: class 0 fills the QtvReportedCodeRecord. STATUS_OK, STATUS_BUFFER_TOO_SMALL (a buffer
 * below 292 bytes: nothing is written), STATUS_INVALID_PARAMETER. */
typedef QtvU32(QTVAPI *QtvMmQueryInformationProc)(QtvInstanceRecord *instance,
                                                  QtvInformationRequest *request,
                                                  QtvU16 *recordSize);
/** Entry 7: changes nothing. STATUS_OK, STATUS_INVALID_PARAMETER. */
typedef QtvU32(QTVAPI *QtvMmSetInformationProc)(QtvInstanceRecord *instance,
                                                QtvInformationRequest *request, QtvU16 *recordSize);

#define QTVMM_DRIVER_PROCEDURE_COUNT        8 /**< entries of the driver procedure table */
#define QTVMM_DRIVER_PROC_LOAD              0 /**< table index of Load */
#define QTVMM_DRIVER_PROC_UNLOAD            1 /**< table index of MmUnload */
#define QTVMM_DRIVER_PROC_OPEN              2 /**< table index of MmOpen */
#define QTVMM_DRIVER_PROC_CLOSE             3 /**< table index of MmClose */
#define QTVMM_DRIVER_PROC_INFO              4 /**< table index of MmInfo */
#define QTVMM_DRIVER_PROC_POLL              5 /**< table index of MmPoll */
#define QTVMM_DRIVER_PROC_QUERY_INFORMATION 6 /**< table index of MmQueryInformation */
#define QTVMM_DRIVER_PROC_SET_INFORMATION   7 /**< table index of MmSetInformation */

/* ---- Typed tables: structs of procedure pointers laid out as the tables ---- */

/** The driver procedure table (QtvLoadRecord::procedures) seen through its types. */
typedef struct QtvDriverProcedures {
    QtvLoadProc load;                           /**< 0: Load */
    QtvMmUnloadProc unload;                     /**< 1: MmUnload */
    QtvMmOpenProc open;                         /**< 2: MmOpen */
    QtvMmCloseProc close;                       /**< 3: MmClose */
    QtvMmInfoProc info;                         /**< 4: MmInfo */
    QtvMmPollProc poll;                         /**< 5: MmPoll */
    QtvMmQueryInformationProc queryInformation; /**< 6: MmQueryInformation */
    QtvMmSetInformationProc setInformation;     /**< 7: MmSetInformation */
} QtvDriverProcedures;

/** The HostInterface (QtvLoadRecord::hostInterface); the driver uses entry 2 only. */
typedef struct QtvHostInterface {
    QtvTableEntry unused0[2];               /**< 0, 1: not used by the driver */
    QtvGetServiceTableProc getServiceTable; /**< 2: GetServiceTable */
} QtvHostInterface;

/** The service table QTVMEM. */
typedef struct QtvMemTable {
    QtvMemAllocateProc allocate;             /**< 0: allocate */
    QtvTableEntry unused1;                   /**< 1: not used by the driver */
    QtvMemReleaseProc release;               /**< 2: release */
    QtvMemAllocateZeroedProc allocateZeroed; /**< 3: allocate zero-filled */
} QtvMemTable;

/** The service table QTVMEMINI. */
typedef struct QtvMemIniTable {
    QtvTableEntry unused0[3];             /**< 0..2: not used by the driver */
    QtvMemIniReadIntegerProc readInteger; /**< 3: read an integer setting */
} QtvMemIniTable;

/** The service table QTVSNC. */
typedef struct QtvSncTable {
    QtvSncCreateMutexProc createMutex;   /**< 0: create a recursive mutex */
    QtvSncDestroyMutexProc destroyMutex; /**< 1: destroy it */
    QtvSncLockProc lock;                 /**< 2: lock */
    QtvSncUnlockProc unlock;             /**< 3: unlock */
} QtvSncTable;

/** The service table QTVEVT. */
typedef struct QtvEvtTable {
    QtvEvtCreateEventProc createEvent;   /**< 0: create an event object */
    QtvEvtDestroyEventProc destroyEvent; /**< 1: destroy it */
} QtvEvtTable;

/** The service table QTVSRCC. */
typedef struct QtvSrccTable {
    QtvTableEntry unused0[34];                /**< 0..33: not used by the driver */
    QtvSrccRegisterHookProc registerHook;     /**< 34: register the host event hook */
    QtvSrccUnregisterHookProc unregisterHook; /**< 35: unregister it */
} QtvSrccTable;

/** The transport's procedure table (QtvTransportLink::procedures, whose entries all have the type
 * QtvTransportProcedure): QTVMM_TYPED_TABLE(QtvTransportProcedure, &table). */
typedef struct QtvTransportTable {
    QtvTransportProcedure unused0[6];       /**< 0..5: not used by the driver */
    QtvTransportProcedure queryInformation; /**< 6: query information */
    QtvTransportProcedure setInformation;   /**< 7: set information */
} QtvTransportTable;

/* ---- Layout checks ---- */
/** \cond */
/* Typed tables. */
QTV_SIZE(QtvLoadProc, sizeof(QtvTableEntry));
QTV_SIZE(QtvTransportProcedure, sizeof(QtvTableEntry));
QTV_TABLE_ENTRY(QtvDriverProcedures, load, QTVMM_DRIVER_PROC_LOAD);
QTV_TABLE_ENTRY(QtvDriverProcedures, unload, QTVMM_DRIVER_PROC_UNLOAD);
QTV_TABLE_ENTRY(QtvDriverProcedures, open, QTVMM_DRIVER_PROC_OPEN);
QTV_TABLE_ENTRY(QtvDriverProcedures, close, QTVMM_DRIVER_PROC_CLOSE);
QTV_TABLE_ENTRY(QtvDriverProcedures, info, QTVMM_DRIVER_PROC_INFO);
QTV_TABLE_ENTRY(QtvDriverProcedures, poll, QTVMM_DRIVER_PROC_POLL);
QTV_TABLE_ENTRY(QtvDriverProcedures, queryInformation, QTVMM_DRIVER_PROC_QUERY_INFORMATION);
QTV_TABLE_ENTRY(QtvDriverProcedures, setInformation, QTVMM_DRIVER_PROC_SET_INFORMATION);
QTV_TABLE_SIZE(QtvDriverProcedures, QTVMM_DRIVER_PROCEDURE_COUNT);
QTV_TABLE_ENTRY(QtvHostInterface, getServiceTable, QTVMM_HOST_INTERFACE_GET_SERVICE_TABLE);
QTV_TABLE_SIZE(QtvHostInterface, 3);
QTV_TABLE_ENTRY(QtvMemTable, allocate, QTVMEM_ALLOCATE);
QTV_TABLE_ENTRY(QtvMemTable, release, QTVMEM_RELEASE);
QTV_TABLE_ENTRY(QtvMemTable, allocateZeroed, QTVMEM_ALLOCATE_ZEROED);
QTV_TABLE_SIZE(QtvMemTable, 4);
QTV_TABLE_ENTRY(QtvMemIniTable, readInteger, QTVMEMINI_READ_INTEGER);
QTV_TABLE_SIZE(QtvMemIniTable, 4);
QTV_TABLE_ENTRY(QtvSncTable, createMutex, QTVSNC_CREATE_MUTEX);
QTV_TABLE_ENTRY(QtvSncTable, destroyMutex, QTVSNC_DESTROY_MUTEX);
QTV_TABLE_ENTRY(QtvSncTable, lock, QTVSNC_LOCK);
QTV_TABLE_ENTRY(QtvSncTable, unlock, QTVSNC_UNLOCK);
QTV_TABLE_SIZE(QtvSncTable, 4);
QTV_TABLE_ENTRY(QtvEvtTable, createEvent, QTVEVT_CREATE_EVENT);
QTV_TABLE_ENTRY(QtvEvtTable, destroyEvent, QTVEVT_DESTROY_EVENT);
QTV_TABLE_SIZE(QtvEvtTable, 2);
QTV_TABLE_ENTRY(QtvSrccTable, registerHook, QTVSRCC_REGISTER_HOOK);
QTV_TABLE_ENTRY(QtvSrccTable, unregisterHook, QTVSRCC_UNREGISTER_HOOK);
QTV_TABLE_SIZE(QtvSrccTable, 36);
QTV_TABLE_ENTRY(QtvTransportTable, queryInformation, QTVMM_TRANSPORT_QUERY_INFORMATION);
QTV_TABLE_ENTRY(QtvTransportTable, setInformation, QTVMM_TRANSPORT_SET_INFORMATION);
QTV_TABLE_SIZE(QtvTransportTable, 8);

/* Records: the 32-bit layout, byte for byte. */
#if QTV_LAYOUT_32
QTV_OFFSET(QtvLoadRecord, procedureCount, 4);
QTV_OFFSET(QtvLoadRecord, procedures, 8);
QTV_OFFSET(QtvLoadRecord, dataBlock, 12);
QTV_OFFSET(QtvLoadRecord, hostInterface, 36);
QTV_SIZE(QtvLoadRecord, 40);
QTV_OFFSET(QtvInstanceRecord, transport, 4);
QTV_OFFSET(QtvInstanceRecord, reportedCode, 8);
QTV_OFFSET(QtvInstanceRecord, driver, 12);
QTV_SIZE(QtvInstanceRecord, 16);
QTV_OFFSET(QtvOpenRecord, transport, 4);
QTV_OFFSET(QtvOpenRecord, channelMask, 8);
QTV_SIZE(QtvOpenRecord, 24);
QTV_OFFSET(QtvTransportLink, procedures, 8);
QTV_OFFSET(QtvTransportLink, transportHandle, 12);
QTV_SIZE(QtvTransportLink, 16);
QTV_OFFSET(QtvTransportInfoRecord, buffer, 4);
QTV_OFFSET(QtvTransportInfoRecord, bufferLength, 8);
QTV_SIZE(QtvTransportInfoRecord, 12);
QTV_OFFSET(QtvChannelLookup, channelNumber, 4);
QTV_SIZE(QtvChannelLookup, 8);
QTV_OFFSET(QtvChannelHook, instance, 4);
QTV_OFFSET(QtvChannelHook, dataArrival, 8);
QTV_OFFSET(QtvChannelHook, outputHandle, 12);
QTV_OFFSET(QtvChannelHook, reserveOutput, 16);
QTV_OFFSET(QtvChannelHook, appendOutput, 20);
QTV_OFFSET(QtvChannelHook, commitOutput, 24);
QTV_OFFSET(QtvChannelHook, beginChannelFrame, 28);
QTV_OFFSET(QtvChannelHook, frameSize, 32);
QTV_SIZE(QtvChannelHook, 40);
QTV_SIZE(QtvTransportEventState, 20);
QTV_OFFSET(QtvInfoRequest, length, 4);
QTV_SIZE(QtvInfoRequest, 8);
QTV_OFFSET(QtvInformationRequest, buffer, 4);
QTV_OFFSET(QtvInformationRequest, bufferLength, 8);
QTV_OFFSET(QtvInformationRequest, returnedLength, 12);
QTV_SIZE(QtvInformationRequest, 16);
#endif
/* Byte records are the same on every build. */
QTV_OFFSET(QtvDriverInfoRecord, byte3, 3);
QTV_OFFSET(QtvDriverInfoRecord, channelMask, 36);
QTV_OFFSET(QtvDriverInfoRecord, byte40, 40);
QTV_OFFSET(QtvDriverInfoRecord, frameLimit, 48);
QTV_SIZE(QtvDriverInfoRecord, 50);
QTV_SIZE(QtvReportedCodeRecord, 292);

#undef QTV_CHECK
#undef QTV_OFFSET
#undef QTV_SIZE
#undef QTV_TABLE_ENTRY
#undef QTV_TABLE_SIZE
#undef QTV_LAYOUT_32
/** \endcond */

#ifdef __cplusplus
}
#endif

/* The library's own sources also use short names for the prefixed ones (not for hosts). */
#ifdef QTVMM_INTERNAL_NAMES
#include "mm_names.h"
#endif

#endif /* QTVMM_HOST_SERVICES_H */
