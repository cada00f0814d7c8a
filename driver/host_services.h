/**
 * \file
 * host_services.h - binary contract between the qtvmm driver and its host engine.
 *
 * Records, procedure tables and status codes that the host engine, its transport driver and
 * the driver exchange. Every record has fixed byte offsets on the 32-bit targets (checked at
 * compile time below); on 64-bit builds pointers widen and everything else keeps its width and
 * order. The header compiles as C99 and as C++.
 */
#ifndef QTVMM_HOST_SERVICES_H
#define QTVMM_HOST_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fixed-width integers used by every record of the interface. */
typedef uint8_t u8;   /**< unsigned 8-bit integer */
typedef uint16_t u16; /**< unsigned 16-bit integer */
typedef uint32_t u32; /**< unsigned 32-bit integer: status codes, HRESULTs, counts, keys */
typedef int32_t i32;  /**< signed 32-bit integer */
typedef uint64_t u64; /**< unsigned 64-bit integer */

/** An HRESULT: the result type between the driver and the media engine, and on the wire. */
typedef u32 QtvResult;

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

/* Compile-time check usable from C99 and C++. */
#if defined(__cplusplus)
#define QTV_STATIC_ASSERT(cond, msg) static_assert(cond, msg) /**< compile-time check */
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QTV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg) /**< compile-time check */
#else
/** \cond */
#define QTV_STATIC_ASSERT_JOIN2(a, b) a##b
#define QTV_STATIC_ASSERT_JOIN(a, b) QTV_STATIC_ASSERT_JOIN2(a, b)
/** \endcond */
/** Compile-time check usable from C99 and C++: a |cond| that is false stops the build. */
#define QTV_STATIC_ASSERT(cond, msg) \
    typedef char QTV_STATIC_ASSERT_JOIN(qtv_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

/** True on the 32-bit targets whose layouts are checked byte for byte. */
#if defined(__i386__) || (defined(_WIN32) && !defined(_WIN64))
#define QTV_LAYOUT_32 1
#else
#define QTV_LAYOUT_32 0
#endif

/* ---- Status codes returned to the host engine and the transport driver ----
 * <windows.h> (winnt.h) defines some of these names with other values. Include it BEFORE this
 * header: the driver's values then replace the system's below. */
#ifdef STATUS_NO_MEMORY
#undef STATUS_NO_MEMORY
#endif
#ifdef STATUS_INVALID_PARAMETER
#undef STATUS_INVALID_PARAMETER
#endif

#define STATUS_OK 0u                  /**< success */
#define STATUS_NO_DATA 21u            /**< the poll has done its work */
#define STATUS_RETRY 30u              /**< the transport had no room; poll again */
#define STATUS_FAILED 1000u           /**< generic failure */
#define STATUS_NO_MEMORY 1001u        /**< an allocation failed */
#define STATUS_BUFFER_TOO_SMALL 1004u /**< a host buffer is shorter than its record */
#define STATUS_NO_TRANSPORT 1011u     /**< the transport link has no procedure table */
#define STATUS_IO_ERROR 1031u         /**< the host refused to release a block */
#define STATUS_INVALID_PARAMETER 1043u /**< null, short or out-of-range argument */

/* ---- Opaque driver records ---- */

/** Per-instance driver state; the host only stores the pointer (InstanceRecord word 3). */
typedef struct MmDriver MmDriver;
/** Driver-wide context; its public fields are given in media_engine.h. */
typedef struct MmContext MmContext;

/* ---- Procedure tables ---- */

/**
 * A service table, the HostInterface and the transport's procedure table are arrays of
 * procedure pointers; a variable that receives a table receives the address of its first
 * entry. Entries are stored as untyped pointers and cast to the signatures below.
 */
typedef void *QtvTableEntry;
typedef QtvTableEntry const *QtvServiceTable; /**< a table: the address of its first entry */

/** HostInterface entry 2: finds a named service table. 0 on success. */
typedef u32(QTVAPI *GetServiceTableProc)(const char *name, u32 zero, QtvServiceTable *table);
#define HOST_INTERFACE_GET_SERVICE_TABLE 2 /**< HostInterface index of GetServiceTable */

/* QTVMEM */
typedef u32(QTVAPI *QtvMemAllocateProc)(u32 one, u32 size, void **block); /**< entry 0 */
typedef u32(QTVAPI *QtvMemReleaseProc)(u32 one, void *block);             /**< entry 2 */
typedef u32(QTVAPI *QtvMemAllocateZeroedProc)(u32 one, u32 size, void **block); /**< entry 3 */
#define QTVMEM_ALLOCATE 0        /**< QTVMEM index: allocate (0 and the block, or nonzero) */
#define QTVMEM_RELEASE 2         /**< QTVMEM index: release a block (0 on success) */
#define QTVMEM_ALLOCATE_ZEROED 3 /**< QTVMEM index: allocate a zero-filled block */

/* QTVMEMINI */
typedef u32(QTVAPI *QtvMemIniReadIntegerProc)(const char *section, const char *key,
                                              u32 defaultValue); /**< entry 3 */
#define QTVMEMINI_READ_INTEGER 3 /**< QTVMEMINI index: read an integer setting, or its default */

/* QTVSNC: recursive mutexes. The handle points to a host lock object whose second 32-bit word
 * (byte offset 4) is a signed count that stays above zero while the lock is in use. */
typedef u16(QTVAPI *QtvSncCreateMutexProc)(u32 one, void **handle); /**< entry 0 */
typedef void(QTVAPI *QtvSncDestroyMutexProc)(void *handle);         /**< entry 1 */
typedef void(QTVAPI *QtvSncLockProc)(void *handle, u32 one);        /**< entry 2 */
typedef void(QTVAPI *QtvSncUnlockProc)(void *handle);               /**< entry 3 */
#define QTVSNC_CREATE_MUTEX 0  /**< QTVSNC index: create a recursive mutex (0 on success) */
#define QTVSNC_DESTROY_MUTEX 1 /**< QTVSNC index: destroy a mutex */
#define QTVSNC_LOCK 2          /**< QTVSNC index: lock (recursive: the holder may lock again) */
#define QTVSNC_UNLOCK 3        /**< QTVSNC index: unlock */
#define QTVSNC_USER_COUNT_OFFSET 4 /**< byte offset of the lock object's signed user count */

/* QTVEVT: event objects whose worker the host runs when the object is signalled. */
/** The event worker: drains the context's event queue; the host runs it with the context. 0. */
typedef u32(QTVAPI *EventWorkerProc)(MmContext *context);
typedef u16(QTVAPI *QtvEvtCreateEventProc)(u32 one, EventWorkerProc worker, MmContext *argument,
                                           void **handle); /**< entry 0 */
typedef void(QTVAPI *QtvEvtDestroyEventProc)(void **handle); /**< entry 1 */
#define QTVEVT_CREATE_EVENT 0  /**< QTVEVT index: create an event object (0 on success) */
#define QTVEVT_DESTROY_EVENT 1 /**< QTVEVT index: destroy it; the worker no longer runs */

/* QTVSRCC: host event hook registration. */
struct InstanceRecord;
/** The driver's host event hook: the host calls it with its event flags and the instance. */
typedef void(QTVAPI *HostEventHookProc)(u32 flags, struct InstanceRecord *instance);
typedef u32(QTVAPI *QtvSrccRegisterHookProc)(HostEventHookProc hook,
                                             struct InstanceRecord *instance,
                                             u32 *registration); /**< entry 34 */
typedef u32(QTVAPI *QtvSrccUnregisterHookProc)(u32 registration); /**< entry 35 */
#define QTVSRCC_REGISTER_HOOK 34   /**< QTVSRCC index: register the host event hook */
#define QTVSRCC_UNREGISTER_HOOK 35 /**< QTVSRCC index: unregister it */

/* ---- Host records ---- */

/** Argument of Load and second argument of MmUnload. */
typedef struct LoadRecord {
    u32 unused0;                   /**< 0: not used */
    u16 procedureCount;            /**< 4: written by the driver: 8 */
    u16 unused6;                   /**< 6: not used */
    QtvServiceTable procedures;    /**< 8: written by the driver: the procedure table */
    void *dataBlock;               /**< 12: written by the driver: 16 zero bytes it owns */
    u8 unused16[20];               /**< 16..35: not used */
    QtvServiceTable hostInterface; /**< 36: written by the host: the HostInterface */
} LoadRecord;

/* ---- Transport ---- */
struct TransportInfoRecord;
/** A procedure of the transport's table: (transport handle, record, size holding 12). 0 on
 * success; any other result is passed back to the host unchanged. */
typedef u32(QTVAPI *TransportProcedure)(void *transportHandle,
                                        struct TransportInfoRecord *record, u32 *size);
#define TRANSPORT_QUERY_INFORMATION 6 /**< transport table index: query information */
#define TRANSPORT_SET_INFORMATION 7   /**< transport table index: set information */

/** Record through which the transport driver is reached (OpenRecord offset 4). */
typedef struct TransportLink {
    u32 word0;                           /**< not read by the driver */
    u32 word1;                           /**< not read by the driver */
    const TransportProcedure *procedures; /**< 8: procedure table, or null: no transport */
    void *transportHandle;               /**< 12: first argument of every transport procedure */
} TransportLink;

/** The host's record for one opened instance: four 32-bit words. */
typedef struct InstanceRecord {
    u32 channelMask;          /**< word 0: one bit, channel number modulo 32 */
    TransportLink *transport; /**< word 1: the transport link */
    u32 reportedCode;         /**< word 2: read by MmQueryInformation class 0 */
    MmDriver *driver;         /**< word 3: the instance's driver state; null when not open */
} InstanceRecord;

/** Second argument of MmOpen (24 bytes). */
typedef struct OpenRecord {
    u32 unused0;              /**< 0: not read */
    TransportLink *transport; /**< 4: input */
    u32 channelMask;          /**< 8: output, written once the channel is found */
    u32 unused12[3];          /**< 12..23: not used */
} OpenRecord;

/** Argument of the transport's query (entry 6) and set (entry 7) information procedures. */
typedef struct TransportInfoRecord {
    u32 infoClass;     /**< 0: information class (33, 10 or 66) */
    void *buffer;      /**< 4: the class's buffer */
    u16 bufferLength;  /**< 8: its length in bytes */
    u8 unused10[2];    /**< 10: not written */
} TransportInfoRecord;

#define TRANSPORT_CLASS_CHANNEL_HOOK 10   /**< set class: hook the channel (ChannelHook) */
#define TRANSPORT_CLASS_CHANNEL_LOOKUP 33 /**< query class: find a channel (ChannelLookup) */
#define TRANSPORT_CLASS_EVENT_STATE 66    /**< query class: host event state */
#define TRANSPORT_NO_CHANNEL 0xFFFFu      /**< ChannelLookup answer: no such channel */

/** Class 33 buffer: channel lookup by name. */
typedef struct ChannelLookup {
    const char *name;  /**< 0: in: "QTVMM  " with its terminating 0 */
    u16 channelNumber; /**< 4: out: the number, or 0xFFFF when there is no such channel */
    u8 unused6[2];     /**< 6: not written, not read */
} ChannelLookup;

/** Output procedures handed over by class 10. One call of each, in order, writes one frame.
 * ReserveOutput gets the piece length + 4: 0 when the frame fits now; otherwise nothing is
 * written and a later poll tries again. */
typedef u32(QTVAPI *ReserveOutputProc)(void *outputHandle, u32 length);
/** Output procedure 2: starts the frame of |pieceLength| bytes on the channel. 0 on success. */
typedef u32(QTVAPI *BeginChannelFrameProc)(void *outputHandle, u16 channelNumber,
                                           u32 pieceLength);
/** Output procedure 3: the frame's bytes. 0 on success. */
typedef u32(QTVAPI *AppendOutputProc)(void *outputHandle, const u8 *data, u32 pieceLength);
/** Output procedure 4: hands the frame on. 0 on success. */
typedef u32(QTVAPI *CommitOutputProc)(void *outputHandle);

/** Data-arrival hook that the transport calls with one channel packet. */
typedef u32(QTVAPI *MmDataArrivalProc)(InstanceRecord *instance, void *ignored, u8 *packet,
                                       u16 length);

/** The byte offset of the u16 in the output handle from which the frame limit is derived. */
#define OUTPUT_HANDLE_FRAME_SIZE_OFFSET 8

/** Class 10 buffer: hooks the data-arrival procedure and hands back the output procedures. */
typedef struct ChannelHook {
    u16 channelNumber;                     /**< 0: in */
    u8 unused2[2];                         /**< 2: not written */
    InstanceRecord *instance;              /**< 4: in: context of the data-arrival hook */
    MmDataArrivalProc dataArrival;         /**< 8: in */
    void *outputHandle;                    /**< 12: out */
    ReserveOutputProc reserveOutput;       /**< 16: out */
    AppendOutputProc appendOutput;         /**< 20: out */
    CommitOutputProc commitOutput;         /**< 24: out */
    BeginChannelFrameProc beginChannelFrame; /**< 28: out */
    u32 frameSize;                         /**< 32: out: frame limit is its low 16 bits - 1 */
    u8 unused36[4];                        /**< 36: not written, not read */
} ChannelHook;

/** Class 66 buffer: host event state, five u32. */
typedef struct TransportEventState {
    u32 word0;          /**< written by the transport; not read by the driver */
    u32 stateSupported; /**< nonzero: flag 2 is followed and announced with state notices */
    u32 stateOn;        /**< the on/off state last announced */
    u32 flag8Active;    /**< flag 8 seen, its end not yet announced */
    u32 flag4Active;    /**< flag 4 seen, its end not yet announced */
} TransportEventState;

/** Argument of MmInfo (8 bytes). */
typedef struct InfoRequest {
    void *buffer;   /**< 0: the info buffer (a DriverInfoRecord) */
    u16 length;     /**< 4: its length, in and out */
    u8 unused6[2];  /**< 6: not used */
} InfoRequest;

#if defined(_MSC_VER) || defined(__GNUC__) || defined(__clang__)
#pragma pack(push, 1)
#endif
/** The info buffer (50 bytes). Bytes not named are left as the host gave them. */
typedef struct DriverInfoRecord {
    u16 length;        /**< 0: 50 */
    u8 unused2;        /**< 2 */
    u8 byte3;          /**< 3: 3 */
    u8 byte4;          /**< 4: 1 */
    u8 byte5;          /**< 5: 2 */
    u8 unused6[30];    /**< 6..35 */
    u32 channelMask;   /**< 36: InstanceRecord word 0 */
    u8 byte40;         /**< 40: 0 */
    u8 byte41;         /**< 41: 0 */
    u8 unused42[6];    /**< 42..47 */
    u16 frameLimit;    /**< 48 */
} DriverInfoRecord;
#if defined(_MSC_VER) || defined(__GNUC__) || defined(__clang__)
#pragma pack(pop)
#endif
#define DRIVER_INFO_RECORD_SIZE 50 /**< size of DriverInfoRecord */

/** Argument of MmQueryInformation and MmSetInformation (16 bytes). */
typedef struct InformationRequest {
    u32 infoClass;      /**< 0 */
    void *buffer;       /**< 4 */
    u32 bufferLength;   /**< 8 */
    u32 returnedLength; /**< 12: written by the driver */
} InformationRequest;

/** Buffer of query class 0 (292 bytes). */
typedef struct ReportedCodeRecord {
    u32 reportedCode; /**< 0: InstanceRecord word 2 */
    u8 area[288];     /**< 4: the driver sets the first byte to 0 */
} ReportedCodeRecord;
#define REPORTED_CODE_RECORD_SIZE 292 /**< size of ReportedCodeRecord */

/* ---- The driver procedure table ---- */

/** Entry 0, the export: writes 8, the table and the data block into |record|, keeps the
 * HostInterface. STATUS_OK. */
typedef u32(QTVAPI *LoadProc)(LoadRecord *record);
/** Entry 1: withdraws the table from |record| (count 0, pointers null). STATUS_OK. */
typedef u32(QTVAPI *MmUnloadProc)(void *ignored, LoadRecord *record);
/** Entry 2: binds the service tables and opens the channel. STATUS_OK, STATUS_INVALID_PARAMETER,
 * STATUS_NO_TRANSPORT, STATUS_FAILED (no channel), STATUS_NO_MEMORY, E_FAIL, or the
 * transport's own result. */
typedef u32(QTVAPI *MmOpenProc)(InstanceRecord *instance, OpenRecord *open, u16 *recordSize);
/** Entry 3: closes the channel. STATUS_OK, STATUS_IO_ERROR, STATUS_INVALID_PARAMETER (not open). */
typedef u32(QTVAPI *MmCloseProc)(InstanceRecord *instance, void *ignored1, void *ignored2);
/** Entry 4: fills the DriverInfoRecord. STATUS_OK, STATUS_BUFFER_TOO_SMALL,
 * STATUS_INVALID_PARAMETER. */
typedef u32(QTVAPI *MmInfoProc)(InstanceRecord *instance, InfoRequest *request, u16 *recordSize);
/** Entry 5: writes at most one frame. STATUS_NO_DATA, STATUS_RETRY, STATUS_INVALID_PARAMETER,
 * STATUS_BUFFER_TOO_SMALL, or the status of the last refused packet. */
typedef u32(QTVAPI *MmPollProc)(InstanceRecord *instance, void *ignored1, void *ignored2);
/** Entry 6: class 0 fills the ReportedCodeRecord. STATUS_OK, STATUS_BUFFER_TOO_SMALL,
 * STATUS_INVALID_PARAMETER. */
typedef u32(QTVAPI *MmQueryInformationProc)(InstanceRecord *instance,
                                            InformationRequest *request, u16 *recordSize);
/** Entry 7: changes nothing. STATUS_OK, STATUS_INVALID_PARAMETER. */
typedef u32(QTVAPI *MmSetInformationProc)(InstanceRecord *instance, InformationRequest *request,
                                          u16 *recordSize);

#define DRIVER_PROCEDURE_COUNT 8        /**< entries of the driver procedure table */
#define DRIVER_PROC_LOAD 0              /**< table index of Load */
#define DRIVER_PROC_UNLOAD 1            /**< table index of MmUnload */
#define DRIVER_PROC_OPEN 2              /**< table index of MmOpen */
#define DRIVER_PROC_CLOSE 3             /**< table index of MmClose */
#define DRIVER_PROC_INFO 4              /**< table index of MmInfo */
#define DRIVER_PROC_POLL 5              /**< table index of MmPoll */
#define DRIVER_PROC_QUERY_INFORMATION 6 /**< table index of MmQueryInformation */
#define DRIVER_PROC_SET_INFORMATION 7   /**< table index of MmSetInformation */

/** The one export: hands back the procedure table. */
#if defined(_WIN32)
#define QTV_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define QTV_EXPORT __attribute__((visibility("default")))
#else
#define QTV_EXPORT
#endif

/* ---- Layout checks on the 32-bit targets ---- */
/** \cond */
#if QTV_LAYOUT_32
QTV_STATIC_ASSERT(offsetof(LoadRecord, procedureCount) == 4, "LoadRecord.procedureCount");
QTV_STATIC_ASSERT(offsetof(LoadRecord, procedures) == 8, "LoadRecord.procedures");
QTV_STATIC_ASSERT(offsetof(LoadRecord, dataBlock) == 12, "LoadRecord.dataBlock");
QTV_STATIC_ASSERT(offsetof(LoadRecord, hostInterface) == 36, "LoadRecord.hostInterface");
QTV_STATIC_ASSERT(sizeof(LoadRecord) == 40, "LoadRecord size");
QTV_STATIC_ASSERT(offsetof(InstanceRecord, transport) == 4, "InstanceRecord word 1");
QTV_STATIC_ASSERT(offsetof(InstanceRecord, reportedCode) == 8, "InstanceRecord word 2");
QTV_STATIC_ASSERT(offsetof(InstanceRecord, driver) == 12, "InstanceRecord word 3");
QTV_STATIC_ASSERT(sizeof(InstanceRecord) == 16, "InstanceRecord size");
QTV_STATIC_ASSERT(offsetof(OpenRecord, transport) == 4, "OpenRecord.transport");
QTV_STATIC_ASSERT(offsetof(OpenRecord, channelMask) == 8, "OpenRecord.channelMask");
QTV_STATIC_ASSERT(sizeof(OpenRecord) == 24, "OpenRecord size");
QTV_STATIC_ASSERT(offsetof(TransportLink, procedures) == 8, "TransportLink.procedures");
QTV_STATIC_ASSERT(offsetof(TransportLink, transportHandle) == 12, "TransportLink.handle");
QTV_STATIC_ASSERT(sizeof(TransportLink) == 16, "TransportLink size");
QTV_STATIC_ASSERT(offsetof(TransportInfoRecord, buffer) == 4, "TransportInfoRecord.buffer");
QTV_STATIC_ASSERT(offsetof(TransportInfoRecord, bufferLength) == 8, "TransportInfoRecord.len");
QTV_STATIC_ASSERT(sizeof(TransportInfoRecord) == 12, "TransportInfoRecord size");
QTV_STATIC_ASSERT(offsetof(ChannelLookup, channelNumber) == 4, "ChannelLookup.channelNumber");
QTV_STATIC_ASSERT(sizeof(ChannelLookup) == 8, "ChannelLookup size");
QTV_STATIC_ASSERT(offsetof(ChannelHook, instance) == 4, "ChannelHook.instance");
QTV_STATIC_ASSERT(offsetof(ChannelHook, dataArrival) == 8, "ChannelHook.dataArrival");
QTV_STATIC_ASSERT(offsetof(ChannelHook, outputHandle) == 12, "ChannelHook.outputHandle");
QTV_STATIC_ASSERT(offsetof(ChannelHook, reserveOutput) == 16, "ChannelHook.reserveOutput");
QTV_STATIC_ASSERT(offsetof(ChannelHook, appendOutput) == 20, "ChannelHook.appendOutput");
QTV_STATIC_ASSERT(offsetof(ChannelHook, commitOutput) == 24, "ChannelHook.commitOutput");
QTV_STATIC_ASSERT(offsetof(ChannelHook, beginChannelFrame) == 28, "ChannelHook.beginFrame");
QTV_STATIC_ASSERT(offsetof(ChannelHook, frameSize) == 32, "ChannelHook.frameSize");
QTV_STATIC_ASSERT(sizeof(ChannelHook) == 40, "ChannelHook size");
QTV_STATIC_ASSERT(sizeof(TransportEventState) == 20, "TransportEventState size");
QTV_STATIC_ASSERT(offsetof(InfoRequest, length) == 4, "InfoRequest.length");
QTV_STATIC_ASSERT(sizeof(InfoRequest) == 8, "InfoRequest size");
QTV_STATIC_ASSERT(offsetof(InformationRequest, buffer) == 4, "InformationRequest.buffer");
QTV_STATIC_ASSERT(offsetof(InformationRequest, bufferLength) == 8, "InformationRequest.len");
QTV_STATIC_ASSERT(offsetof(InformationRequest, returnedLength) == 12, "InformationRequest.ret");
QTV_STATIC_ASSERT(sizeof(InformationRequest) == 16, "InformationRequest size");
#endif
/* Byte records are the same on every build. */
QTV_STATIC_ASSERT(offsetof(DriverInfoRecord, byte3) == 3, "DriverInfoRecord byte 3");
QTV_STATIC_ASSERT(offsetof(DriverInfoRecord, channelMask) == 36, "DriverInfoRecord mask");
QTV_STATIC_ASSERT(offsetof(DriverInfoRecord, byte40) == 40, "DriverInfoRecord byte 40");
QTV_STATIC_ASSERT(offsetof(DriverInfoRecord, frameLimit) == 48, "DriverInfoRecord limit");
QTV_STATIC_ASSERT(sizeof(DriverInfoRecord) == 50, "DriverInfoRecord size");
QTV_STATIC_ASSERT(sizeof(ReportedCodeRecord) == 292, "ReportedCodeRecord size");
/** \endcond */

#ifdef __cplusplus
}
#endif

#endif /* QTVMM_HOST_SERVICES_H */
