/**
 * \file
 * media_engine.h - binary contract between the qtvmm driver and the client's media engine.
 *
 * The media engine is the host's service table "QTVMMA". It receives MmStream records and
 * lists of ItemValue, reads MmStream and MmContext directly, and calls the driver back through
 * the EngineCallbacks table of a stream's context, from its own threads. Field order of every
 * record here is part of the interface.
 */
#ifndef QTVMM_MEDIA_ENGINE_H
#define QTVMM_MEDIA_ENGINE_H

#include "host_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- HRESULT values (QtvResult): the values of the system's S_OK, E_FAIL, ... ---- */
#define QTVMM_S_OK          0x00000000u /**< success (S_OK) */
#define QTVMM_E_FAIL        0x80004005u /**< unspecified failure (E_FAIL) */
#define QTVMM_E_ABORT       0x80004004u /**< refused or given up (E_ABORT) */
#define QTVMM_E_POINTER     0x80004003u /**< a null record (E_POINTER) */
#define QTVMM_E_INVALIDARG  0x80070057u /**< no channel open, or an unknown stream (E_INVALIDARG) */
#define QTVMM_E_OUTOFMEMORY 0x8007000Eu /**< an allocation failed, or a ring is full */
#define QTVMM_E_UNEXPECTED  0x8000FFFFu /**< a stream key registered twice (E_UNEXPECTED) */
/** Success: the stream (and its whole group) has ended. */
#define QTVMM_S_END_OF_STREAM 0x00040002u
/** Nothing to read now; try again later. */
#define QTVMM_E_NO_SAMPLE 0x80690002u

/** One decoded item handed to the media engine: tag, value (or null) and value size. */
typedef struct ItemValue {
    QtvU32 tag;  /**< what the item is */
    void *value; /**< the value bytes, or null when the item has none */
    QtvU32 size; /**< length of the value in bytes (0 when there is none) */
} ItemValue;

/** A stream's sample ring (MmStream::ring), the first argument of SampleRingRead. Opaque. */
typedef struct SampleRing SampleRing;
typedef struct FlowController FlowController; /**< a stream's flow controller; opaque */
typedef struct OutboundQueue OutboundQueue;   /**< packets bound for the server; opaque */
struct EngineCallbacks;

/** One queued host event (see EventWorker). Allocated through QTVMEM; the driver frees it. */
typedef struct EventRecord {
    QtvU32 groupId;           /**< key of the stream the event is for: first half */
    QtvU32 streamId;          /**< key: second half */
    QtvU32 tag;               /**< 0..2, 5..12: notices; 13: give the stream up; else ignored */
    void *value;              /**< value bytes owned by the record, or null */
    QtvU32 size;              /**< length of value; 0 when there is none */
    struct EventRecord *next; /**< next record, null at the tail */
} EventRecord;

/** The driver-wide context, as the media engine and the host see it. */
struct MmContext {
    void *event;                         /**< QTVEVT event object whose worker drains events */
    void *eventLock;                     /**< QTVSNC mutex guarding events */
    EventRecord *events;                 /**< head of the event queue */
    struct MmStream *streams;            /**< head of the stream list, registration order */
    TransportEventState *transportState; /**< host event state from the transport */
    struct EngineCallbacks *callbacks;   /**< the callback table */
    OutboundQueue *outbound;             /**< queue of packets bound for the server */
};

/** One registered stream. The media engine reads it directly. */
typedef struct MmStream {
    QtvU32 groupId;                 /**< first half of the key */
    QtvU32 streamId;                /**< second half of the key */
    void *groupBlock;               /**< the engine's block for the group (CoTaskMemAlloc) */
    QtvU32 engineReserved;          /**< zero at registration; belongs to the media engine */
    SampleRing *ring;               /**< set by AllocateRing; null before or for size 0 */
    FlowController *flowController; /**< set by FlowControllerCreate */
    MmContext *context;             /**< the owning context */
    QtvU32 bufferSize;              /**< ring size the stream asks for */
    QtvU32 statePending;            /**< nonzero: owed a state notice with value 1 */
    struct MmStream *next;          /**< next stream, null at the tail */
} MmStream;

/** Wire header of CreateStream and ChangeFormat (16 bytes). */
typedef struct StreamSetupHeader {
    QtvU32 groupId;      /**< the stream's key: first half */
    QtvU32 streamId;     /**< the stream's key: second half */
    QtvU32 parameter;    /**< CreateStream: buffer size; ChangeFormat: passed on unchanged */
    QtvU16 headerLength; /**< 16 or more */
    QtvU8 itemCount;     /**< at most 3 */
    QtvU8 reserved;      /**< not interpreted */
} StreamSetupHeader;

/** Wire item header: size including these 8 bytes, then the tag. */
typedef struct ItemHeader {
    QtvU32 size; /**< the whole item, these 8 bytes included */
    QtvU32 tag;  /**< what the item is */
} ItemHeader;

/** Decode record of CreateStream and ChangeFormat; the media engine takes it over on create. */
typedef struct StreamSetupRecord {
    QtvU32 state;                   /**< 0: decoder state */
    QtvU32 itemsRead;               /**< 4: setup items read so far */
    QtvU8 *formatPlace;             /**< 8: media-type block + 64 */
    QtvU32 formatLength;            /**< 12: format block length (item size - 72) */
    QtvU32 formatRemaining;         /**< 16: format bytes still to copy */
    QtvU32 formatCopied;            /**< 20: format bytes copied */
    QtvU32 skipRemaining;           /**< 24: bytes still to step over */
    QtvU32 itemCount;               /**< 28: item count from the header */
    StreamSetupHeader createHeader; /**< 32: header of a CreateStream */
    StreamSetupHeader changeHeader; /**< 48: header of a ChangeFormat */
    QtvU8 reserved64[8];            /**< 64: 0 */
    ItemHeader itemHeaders[3];      /**< 72: the setup items' headers, arrival order */
    QtvU8 *mediaType;               /**< 96: MediaTypeHeader + format block, or null */
    QtvU32 tag0Value[4];            /**< 100: value of tag 0 */
    QtvU32 tag2Value;               /**< 116: value of tag 2 */
    ItemValue items[3];             /**< 120: one per item read, arrival order */
} StreamSetupRecord;

/** A GUID in its standard layout (16 bytes); on the wire its integers are little-endian. */
typedef struct QtvGuid {
    QtvU32 data1;   /**< first part */
    QtvU16 data2;   /**< second part */
    QtvU16 data3;   /**< third part */
    QtvU8 data4[8]; /**< eight single bytes */
} QtvGuid;

/** Wire layout of the media type's fixed part (64 bytes), followed by the format block. The
 * driver copies it unchanged; its meaning belongs to the media engine. */
typedef struct MediaTypeHeader {
    QtvGuid guids[3]; /**< three GUIDs */
    QtvU32 fields[4]; /**< four 32-bit fields */
} MediaTypeHeader;
#define QTVMM_MEDIA_TYPE_HEADER_SIZE 64 /**< size of MediaTypeHeader */

/** A sample's descriptor: eight u32; word 7 is the data length n on the upstream path. */
typedef struct SampleDescriptor {
    QtvU32 words[8]; /**< the media engine's words, passed unchanged; words[7] is n upstream */
} SampleDescriptor;
#define QTVMM_SAMPLE_DESCRIPTOR_SIZE 32 /**< size of SampleDescriptor */

/* ---- Engine callbacks: callback k at index k - 1 ----
 * Result names here stand for the QTVMM_ macros: S_OK is QTVMM_S_OK, STATUS_OK is
 * QTVMM_STATUS_OK, MM_S_END_OF_STREAM is QTVMM_S_END_OF_STREAM, and so on. */
/** Callback 1: copies |length| bytes from |offset| of the oldest sample (|destination| may be
 * null); |consume| nonzero then removes it (1 also tells the flow controller). S_OK,
 * MM_S_END_OF_STREAM (stopping, or the group has ended) or MM_E_NO_SAMPLE (nothing yet). */
typedef QtvU32(QTVAPI *QtvSampleRingReadProc)(SampleRing *ring, void *destination, QtvU32 offset,
                                              QtvU32 length, QtvU32 consume);
/** Callback 2: one StreamStatus MM_S_END_OF_STREAM per stream of the group. S_OK,
 * E_INVALIDARG (no channel open). */
typedef QtvU32(QTVAPI *QtvReportGroupEndedProc)(QtvU32 groupId);
/** Callback 3: unregisters the stream and frees it with its ring and flow controller (and the
 * group block with the group's last stream). S_OK, E_INVALIDARG (no channel open). */
typedef QtvU32(QTVAPI *QtvReleaseStreamProc)(MmStream *stream);
/** Callback 4: frees a setup record taken over at creation; null does nothing. */
typedef void(QTVAPI *QtvReleaseSetupRecordProc)(StreamSetupRecord *record);
/** Callback 5: creates the stream's ring of bufferSize bytes. ALLOCATE_RING_DONE (also for size
 * 0: no ring) or ALLOCATE_RING_REFUSED (above TesselMMAMaximumBufferSize, or no memory). */
typedef QtvU32(QTVAPI *QtvAllocateRingProc)(MmStream *stream);
/** Callback 6: queues the StreamAck with |result| and the window. STATUS_OK,
 * STATUS_INVALID_PARAMETER (null stream). */
typedef QtvU32(QTVAPI *QtvSendStreamAckProc)(MmStream *stream, QtvU32 result);
/** Callback 7: queues |sample| (a SampleDescriptor whose words[7] is n, then n bytes) for the
 * server. STATUS_OK, STATUS_FAILED (nothing queued). */
typedef QtvU32(QTVAPI *QtvSendUpstreamDataProc)(MmStream *stream, const void *sample);
/** Callback 8: creates the stream's flow controller of the kind the engine's property 2 names
 * and attaches it to the ring. S_OK, E_OUTOFMEMORY. */
typedef QtvU32(QTVAPI *QtvFlowControllerCreateProc)(MmStream *stream, QtvU32 streamFactor,
                                                    QtvU32 levelInBytes);

/** The driver's callbacks, reached through MmStream::context->callbacks; any thread may call
 * them from the first create until MmaShutdown returns. */
typedef struct EngineCallbacks {
    QtvSampleRingReadProc sampleRingRead;             /**< 1: copy, peek or consume a sample */
    QtvReportGroupEndedProc reportGroupEnded;         /**< 2: send end of stream for a group */
    QtvReleaseStreamProc releaseStream;               /**< 3: unregister and free a stream */
    QtvReleaseSetupRecordProc releaseSetupRecord;     /**< 4: free a taken-over setup record */
    QtvAllocateRingProc allocateRing;                 /**< 5: create the ring; 0 or 3 */
    QtvSendStreamAckProc sendStreamAck;               /**< 6: queue StreamAck */
    QtvSendUpstreamDataProc sendUpstreamData;         /**< 7: queue an upstream sample */
    QtvFlowControllerCreateProc flowControllerCreate; /**< 8: create the flow controller */
} EngineCallbacks;

/* ---- The media engine's table QTVMMA ---- */
typedef QtvU32(QTVAPI *MmaGetPropertiesProc)(ItemValue *entries, QtvU32 count); /**< slot 0 */
typedef QtvU32(QTVAPI *MmaSetPropertiesProc)(ItemValue *entries, QtvU32 count); /**< slot 1 */
typedef QtvU32(QTVAPI *MmaChangeFormatProc)(MmStream *stream, ItemValue *items, QtvU8 itemCount,
                                            QtvU32 parameter, QtvU32 zero); /**< slot 4 */
typedef QtvU32(QTVAPI *MmaStreamOperationProc)(QtvU32 operation, MmStream *stream,
                                               StreamSetupRecord *record); /**< slot 5 */
typedef QtvU32(QTVAPI *MmaShutdownProc)(void);                             /**< slot 6 */
/** slot 7 */
typedef QtvU32(QTVAPI *MmaNotifyStreamProc)(MmStream *stream, ItemValue *entries, QtvU32 count);
#define QTVMMA_GET_PROPERTIES   0 /**< QTVMMA slot of MmaGetProperties */
#define QTVMMA_SET_PROPERTIES   1 /**< QTVMMA slot of MmaSetProperties */
#define QTVMMA_CHANGE_FORMAT    4 /**< QTVMMA slot of MmaChangeFormat */
#define QTVMMA_STREAM_OPERATION 5 /**< QTVMMA slot of MmaStreamOperation */
#define QTVMMA_SHUTDOWN         6 /**< QTVMMA slot of MmaShutdown */
#define QTVMMA_NOTIFY_STREAM    7 /**< QTVMMA slot of MmaNotifyStream */
#define QTVMMA_TABLE_SIZE       8 /**< slots of QTVMMA (2 and 3 are never called) */

/** MmaStreamOperation: create the stream; 0 takes the setup record over. */
#define QTVMM_MMA_OPERATION_CREATE 0u
#define QTVMM_MMA_OPERATION_STOP   1u /**< MmaStreamOperation: stop the stream (record null) */

/** AllocateRing: the ring is made (or none is needed: size 0). */
#define QTVMM_ALLOCATE_RING_DONE    0u
#define QTVMM_ALLOCATE_RING_REFUSED 3u /**< AllocateRing: refused or out of memory; no ring */

/** The media engine's service table QTVMMA seen through its types. */
typedef struct QtvMmaTable {
    MmaGetPropertiesProc getProperties;     /**< 0: MmaGetProperties */
    MmaSetPropertiesProc setProperties;     /**< 1: MmaSetProperties */
    QtvTableEntry unused2[2];               /**< 2, 3: never called */
    MmaChangeFormatProc changeFormat;       /**< 4: MmaChangeFormat */
    MmaStreamOperationProc streamOperation; /**< 5: MmaStreamOperation */
    MmaShutdownProc shutdown;               /**< 6: MmaShutdown */
    MmaNotifyStreamProc notifyStream;       /**< 7: MmaNotifyStream */
} QtvMmaTable;

/* ---- Layout checks ---- */
/** \cond */
/* The typed tables have the layout of their arrays, on every build. */
QTV_TABLE_ENTRY(QtvMmaTable, getProperties, QTVMMA_GET_PROPERTIES);
QTV_TABLE_ENTRY(QtvMmaTable, setProperties, QTVMMA_SET_PROPERTIES);
QTV_TABLE_ENTRY(QtvMmaTable, changeFormat, QTVMMA_CHANGE_FORMAT);
QTV_TABLE_ENTRY(QtvMmaTable, streamOperation, QTVMMA_STREAM_OPERATION);
QTV_TABLE_ENTRY(QtvMmaTable, shutdown, QTVMMA_SHUTDOWN);
QTV_TABLE_ENTRY(QtvMmaTable, notifyStream, QTVMMA_NOTIFY_STREAM);
QTV_TABLE_SIZE(QtvMmaTable, QTVMMA_TABLE_SIZE);
QTV_TABLE_ENTRY(EngineCallbacks, sampleRingRead, 0);
QTV_TABLE_ENTRY(EngineCallbacks, reportGroupEnded, 1);
QTV_TABLE_ENTRY(EngineCallbacks, releaseStream, 2);
QTV_TABLE_ENTRY(EngineCallbacks, releaseSetupRecord, 3);
QTV_TABLE_ENTRY(EngineCallbacks, allocateRing, 4);
QTV_TABLE_ENTRY(EngineCallbacks, sendStreamAck, 5);
QTV_TABLE_ENTRY(EngineCallbacks, sendUpstreamData, 6);
QTV_TABLE_ENTRY(EngineCallbacks, flowControllerCreate, 7);
QTV_TABLE_SIZE(EngineCallbacks, 8);

/* Records: the 32-bit layout, byte for byte. */
#if QTV_LAYOUT_32
QTV_SIZE(ItemValue, 12);
QTV_OFFSET(ItemValue, value, 4);
QTV_OFFSET(ItemValue, size, 8);
QTV_OFFSET(MmContext, events, 8);
QTV_OFFSET(MmContext, streams, 12);
QTV_OFFSET(MmContext, transportState, 16);
QTV_OFFSET(MmContext, callbacks, 20);
QTV_OFFSET(MmContext, outbound, 24);
QTV_SIZE(MmContext, 28);
QTV_OFFSET(MmStream, groupBlock, 8);
QTV_OFFSET(MmStream, engineReserved, 12);
QTV_OFFSET(MmStream, ring, 16);
QTV_OFFSET(MmStream, flowController, 20);
QTV_OFFSET(MmStream, context, 24);
QTV_OFFSET(MmStream, bufferSize, 28);
QTV_OFFSET(MmStream, statePending, 32);
QTV_OFFSET(MmStream, next, 36);
QTV_SIZE(MmStream, 40);
QTV_SIZE(EventRecord, 24);
QTV_OFFSET(EventRecord, value, 12);
QTV_OFFSET(StreamSetupRecord, formatPlace, 8);
QTV_OFFSET(StreamSetupRecord, itemCount, 28);
QTV_OFFSET(StreamSetupRecord, createHeader, 32);
QTV_OFFSET(StreamSetupRecord, changeHeader, 48);
QTV_OFFSET(StreamSetupRecord, reserved64, 64);
QTV_OFFSET(StreamSetupRecord, itemHeaders, 72);
QTV_OFFSET(StreamSetupRecord, mediaType, 96);
QTV_OFFSET(StreamSetupRecord, tag0Value, 100);
QTV_OFFSET(StreamSetupRecord, tag2Value, 116);
QTV_OFFSET(StreamSetupRecord, items, 120);
QTV_SIZE(StreamSetupRecord, 156);
#endif
QTV_SIZE(StreamSetupHeader, 16);
QTV_SIZE(ItemHeader, 8);
QTV_SIZE(MediaTypeHeader, 64);
QTV_SIZE(SampleDescriptor, 32);
/** \endcond */

#ifdef __cplusplus
}
#endif

/* The library's own sources also use short names for the prefixed ones (not for hosts). */
#ifdef QTVMM_INTERNAL_NAMES
#include "mm_names.h"
#endif

#endif /* QTVMM_MEDIA_ENGINE_H */
