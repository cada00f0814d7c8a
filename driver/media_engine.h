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

/* ---- HRESULT values (u32), by their Windows names; windows.h may define them first ---- */
#ifndef S_OK
#define S_OK 0x00000000u /**< success */
#endif
#ifndef E_FAIL
#define E_FAIL 0x80004005u /**< unspecified failure */
#endif
#ifndef E_ABORT
#define E_ABORT 0x80004004u /**< refused or given up (StreamAck, StreamStatus) */
#endif
#ifndef E_POINTER
#define E_POINTER 0x80004003u /**< a null record */
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG 0x80070057u /**< no channel open, or an unknown stream */
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY 0x8007000Eu /**< an allocation failed, or a ring is full */
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED 0x8000FFFFu /**< a stream key registered twice */
#endif
/** Success: the stream (and its whole group) has ended. */
#define MM_S_END_OF_STREAM 0x00040002u
/** Nothing to read now; try again later. */
#define MM_E_NO_SAMPLE 0x80690002u

/** One decoded item handed to the media engine: tag, value (or null) and value size. */
typedef struct ItemValue {
    u32 tag;     /**< what the item is */
    void *value; /**< the value bytes, or null when the item has none */
    u32 size;    /**< length of the value in bytes (0 when there is none) */
} ItemValue;

/** A stream's sample ring (MmStream::ring), the first argument of SampleRingRead. Opaque. */
typedef struct SampleRing SampleRing;
typedef struct FlowController FlowController; /**< a stream's flow controller; opaque */
typedef struct OutboundQueue OutboundQueue;   /**< packets bound for the server; opaque */
struct EngineCallbacks;

/** One queued host event (see EventWorker). Allocated through QTVMEM; the driver frees it. */
typedef struct EventRecord {
    u32 groupId;              /**< key of the stream the event is for: first half */
    u32 streamId;             /**< key: second half */
    u32 tag;                  /**< 0..2, 5..12: notices; 13: give the stream up; else ignored */
    void *value;              /**< value bytes owned by the record, or null */
    u32 size;                 /**< length of value; 0 when there is none */
    struct EventRecord *next; /**< next record, null at the tail */
} EventRecord;

/** The driver-wide context, as the media engine and the host see it. */
struct MmContext {
    void *event;                       /**< QTVEVT event object whose worker drains events */
    void *eventLock;                   /**< QTVSNC mutex guarding events */
    EventRecord *events;               /**< head of the event queue */
    struct MmStream *streams;          /**< head of the stream list, registration order */
    TransportEventState *transportState; /**< host event state from the transport */
    struct EngineCallbacks *callbacks; /**< the callback table */
    OutboundQueue *outbound;           /**< queue of packets bound for the server */
};

/** One registered stream. The media engine reads it directly. */
typedef struct MmStream {
    u32 groupId;                  /**< first half of the key */
    u32 streamId;                 /**< second half of the key */
    void *groupBlock;             /**< the engine's block for the group (CoTaskMemAlloc) */
    u32 engineReserved;           /**< zero at registration; belongs to the media engine */
    SampleRing *ring;             /**< set by AllocateRing; null before or for size 0 */
    FlowController *flowController; /**< set by FlowControllerCreate */
    MmContext *context;           /**< the owning context */
    u32 bufferSize;               /**< ring size the stream asks for */
    u32 statePending;             /**< nonzero: owed a state notice with value 1 */
    struct MmStream *next;        /**< next stream, null at the tail */
} MmStream;

/** Wire header of CreateStream and ChangeFormat (16 bytes). */
typedef struct StreamSetupHeader {
    u32 groupId;      /**< the stream's key: first half */
    u32 streamId;     /**< the stream's key: second half */
    u32 parameter;    /**< CreateStream: buffer size; ChangeFormat: passed on unchanged */
    u16 headerLength; /**< 16 or more */
    u8 itemCount;     /**< at most 3 */
    u8 reserved;      /**< not interpreted */
} StreamSetupHeader;

/** Wire item header: size including these 8 bytes, then the tag. */
typedef struct ItemHeader {
    u32 size; /**< the whole item, these 8 bytes included */
    u32 tag;  /**< what the item is */
} ItemHeader;

/** Decode record of CreateStream and ChangeFormat; the media engine takes it over on create. */
typedef struct StreamSetupRecord {
    u32 state;                 /**< 0: decoder state */
    u32 itemsRead;             /**< 4: setup items read so far */
    u8 *formatPlace;           /**< 8: media-type block + 64 */
    u32 formatLength;          /**< 12: format block length (item size - 72) */
    u32 formatRemaining;       /**< 16: format bytes still to copy */
    u32 formatCopied;          /**< 20: format bytes copied */
    u32 skipRemaining;         /**< 24: bytes still to step over */
    u32 itemCount;             /**< 28: item count from the header */
    StreamSetupHeader createHeader; /**< 32: header of a CreateStream */
    StreamSetupHeader changeHeader; /**< 48: header of a ChangeFormat */
    u8 reserved64[8];          /**< 64: 0 */
    ItemHeader itemHeaders[3]; /**< 72: the setup items' headers, arrival order */
    u8 *mediaType;             /**< 96: MediaTypeHeader + format block, or null */
    u32 tag0Value[4];          /**< 100: value of tag 0 */
    u32 tag2Value;             /**< 116: value of tag 2 */
    ItemValue items[3];        /**< 120: one per item read, arrival order */
} StreamSetupRecord;

/** A GUID in its standard layout (16 bytes); on the wire its integers are little-endian. */
typedef struct QtvGuid {
    u32 data1;    /**< first part */
    u16 data2;    /**< second part */
    u16 data3;    /**< third part */
    u8 data4[8];  /**< eight single bytes */
} QtvGuid;

/** Wire layout of the media type's fixed part (64 bytes), followed by the format block. The
 * driver copies it unchanged; its meaning belongs to the media engine. */
typedef struct MediaTypeHeader {
    QtvGuid guids[3]; /**< three GUIDs */
    u32 fields[4];    /**< four 32-bit fields */
} MediaTypeHeader;
#define MEDIA_TYPE_HEADER_SIZE 64 /**< size of MediaTypeHeader */

/** A sample's descriptor: eight u32; word 7 is the data length n on the upstream path. */
typedef struct SampleDescriptor {
    u32 words[8]; /**< the media engine's words, passed unchanged; words[7] is n upstream */
} SampleDescriptor;
#define SAMPLE_DESCRIPTOR_SIZE 32 /**< size of SampleDescriptor */

/* ---- Engine callbacks: callback k at index k - 1 ---- */
/** Callback 1: copies |length| bytes from |offset| of the oldest sample (|destination| may be
 * null); |consume| nonzero then removes it (1 also tells the flow controller). S_OK,
 * MM_S_END_OF_STREAM (stopping, or the group has ended) or MM_E_NO_SAMPLE (nothing yet). */
typedef u32(QTVAPI *SampleRingReadProc)(SampleRing *ring, void *destination, u32 offset,
                                        u32 length, u32 consume);
/** Callback 2: one StreamStatus MM_S_END_OF_STREAM per stream of the group. S_OK,
 * E_INVALIDARG (no channel open). */
typedef u32(QTVAPI *ReportGroupEndedProc)(u32 groupId);
/** Callback 3: unregisters the stream and frees it with its ring and flow controller (and the
 * group block with the group's last stream). S_OK, E_INVALIDARG (no channel open). */
typedef u32(QTVAPI *ReleaseStreamProc)(MmStream *stream);
/** Callback 4: frees a setup record taken over at creation; null does nothing. */
typedef void(QTVAPI *ReleaseSetupRecordProc)(StreamSetupRecord *record);
/** Callback 5: creates the stream's ring of bufferSize bytes. ALLOCATE_RING_DONE (also for size
 * 0: no ring) or ALLOCATE_RING_REFUSED (above TesselMMAMaximumBufferSize, or no memory). */
typedef u32(QTVAPI *AllocateRingProc)(MmStream *stream);
/** Callback 6: queues the StreamAck with |result| and the window. STATUS_OK,
 * STATUS_INVALID_PARAMETER (null stream). */
typedef u32(QTVAPI *SendStreamAckProc)(MmStream *stream, u32 result);
/** Callback 7: queues |sample| (a SampleDescriptor whose words[7] is n, then n bytes) for the
 * server. STATUS_OK, STATUS_FAILED (nothing queued). */
typedef u32(QTVAPI *SendUpstreamDataProc)(MmStream *stream, const void *sample);
/** Callback 8: creates the stream's flow controller of the kind the engine's property 2 names
 * and attaches it to the ring. S_OK, E_OUTOFMEMORY. */
typedef u32(QTVAPI *FlowControllerCreateProc)(MmStream *stream, u32 streamFactor,
                                              u32 levelInBytes);

/** The driver's callbacks, reached through MmStream::context->callbacks; any thread may call
 * them from the first create until MmaShutdown returns. */
typedef struct EngineCallbacks {
    SampleRingReadProc sampleRingRead;             /**< 1: copy, peek or consume a sample */
    ReportGroupEndedProc reportGroupEnded;         /**< 2: send end of stream for a group */
    ReleaseStreamProc releaseStream;               /**< 3: unregister and free a stream */
    ReleaseSetupRecordProc releaseSetupRecord;     /**< 4: free a taken-over setup record */
    AllocateRingProc allocateRing;                 /**< 5: create the ring; 0 or 3 */
    SendStreamAckProc sendStreamAck;               /**< 6: queue StreamAck */
    SendUpstreamDataProc sendUpstreamData;         /**< 7: queue an upstream sample */
    FlowControllerCreateProc flowControllerCreate; /**< 8: create the flow controller */
} EngineCallbacks;

/* ---- The media engine's table QTVMMA ---- */
typedef u32(QTVAPI *MmaGetPropertiesProc)(ItemValue *entries, u32 count);  /**< slot 0 */
typedef u32(QTVAPI *MmaSetPropertiesProc)(ItemValue *entries, u32 count);  /**< slot 1 */
typedef u32(QTVAPI *MmaChangeFormatProc)(MmStream *stream, ItemValue *items, u8 itemCount,
                                         u32 parameter, u32 zero);          /**< slot 4 */
typedef u32(QTVAPI *MmaStreamOperationProc)(u32 operation, MmStream *stream,
                                            StreamSetupRecord *record);    /**< slot 5 */
typedef u32(QTVAPI *MmaShutdownProc)(void);                                /**< slot 6 */
typedef u32(QTVAPI *MmaNotifyStreamProc)(MmStream *stream, ItemValue *entries,
                                         u32 count);                       /**< slot 7 */
#define QTVMMA_GET_PROPERTIES 0   /**< QTVMMA slot of MmaGetProperties */
#define QTVMMA_SET_PROPERTIES 1   /**< QTVMMA slot of MmaSetProperties */
#define QTVMMA_CHANGE_FORMAT 4    /**< QTVMMA slot of MmaChangeFormat */
#define QTVMMA_STREAM_OPERATION 5 /**< QTVMMA slot of MmaStreamOperation */
#define QTVMMA_SHUTDOWN 6         /**< QTVMMA slot of MmaShutdown */
#define QTVMMA_NOTIFY_STREAM 7    /**< QTVMMA slot of MmaNotifyStream */
#define QTVMMA_TABLE_SIZE 8       /**< slots of QTVMMA (2 and 3 are never called) */

/** MmaStreamOperation: create the stream; 0 takes the setup record over. */
#define MMA_OPERATION_CREATE 0u
#define MMA_OPERATION_STOP 1u /**< MmaStreamOperation: stop the stream (record null) */

/** AllocateRing results. */
#define ALLOCATE_RING_DONE 0u
#define ALLOCATE_RING_REFUSED 3u /**< AllocateRing: refused or out of memory; no ring */

/* ---- Layout checks on the 32-bit targets ---- */
/** \cond */
#if QTV_LAYOUT_32
QTV_STATIC_ASSERT(sizeof(ItemValue) == 12, "ItemValue size");
QTV_STATIC_ASSERT(offsetof(ItemValue, value) == 4, "ItemValue.value");
QTV_STATIC_ASSERT(offsetof(ItemValue, size) == 8, "ItemValue.size");
QTV_STATIC_ASSERT(offsetof(MmContext, events) == 8, "MmContext.events");
QTV_STATIC_ASSERT(offsetof(MmContext, streams) == 12, "MmContext.streams");
QTV_STATIC_ASSERT(offsetof(MmContext, transportState) == 16, "MmContext.transportState");
QTV_STATIC_ASSERT(offsetof(MmContext, callbacks) == 20, "MmContext.callbacks");
QTV_STATIC_ASSERT(offsetof(MmContext, outbound) == 24, "MmContext.outbound");
QTV_STATIC_ASSERT(sizeof(MmContext) == 28, "MmContext size");
QTV_STATIC_ASSERT(offsetof(MmStream, groupBlock) == 8, "MmStream.groupBlock");
QTV_STATIC_ASSERT(offsetof(MmStream, engineReserved) == 12, "MmStream.engineReserved");
QTV_STATIC_ASSERT(offsetof(MmStream, ring) == 16, "MmStream.ring");
QTV_STATIC_ASSERT(offsetof(MmStream, flowController) == 20, "MmStream.flowController");
QTV_STATIC_ASSERT(offsetof(MmStream, context) == 24, "MmStream.context");
QTV_STATIC_ASSERT(offsetof(MmStream, bufferSize) == 28, "MmStream.bufferSize");
QTV_STATIC_ASSERT(offsetof(MmStream, statePending) == 32, "MmStream.statePending");
QTV_STATIC_ASSERT(offsetof(MmStream, next) == 36, "MmStream.next");
QTV_STATIC_ASSERT(sizeof(MmStream) == 40, "MmStream size");
QTV_STATIC_ASSERT(sizeof(EventRecord) == 24, "EventRecord size");
QTV_STATIC_ASSERT(offsetof(EventRecord, value) == 12, "EventRecord.value");
QTV_STATIC_ASSERT(sizeof(EngineCallbacks) == 32, "EngineCallbacks size");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, formatPlace) == 8, "setup formatPlace");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, itemCount) == 28, "setup itemCount");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, createHeader) == 32, "setup createHeader");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, changeHeader) == 48, "setup changeHeader");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, reserved64) == 64, "setup reserved");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, itemHeaders) == 72, "setup itemHeaders");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, mediaType) == 96, "setup mediaType");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, tag0Value) == 100, "setup tag0Value");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, tag2Value) == 116, "setup tag2Value");
QTV_STATIC_ASSERT(offsetof(StreamSetupRecord, items) == 120, "setup items");
QTV_STATIC_ASSERT(sizeof(StreamSetupRecord) == 156, "setup size");
#endif
QTV_STATIC_ASSERT(sizeof(StreamSetupHeader) == 16, "StreamSetupHeader size");
QTV_STATIC_ASSERT(sizeof(ItemHeader) == 8, "ItemHeader size");
QTV_STATIC_ASSERT(sizeof(MediaTypeHeader) == 64, "MediaTypeHeader size");
QTV_STATIC_ASSERT(sizeof(SampleDescriptor) == 32, "SampleDescriptor size");
/** \endcond */

#ifdef __cplusplus
}
#endif

#endif /* QTVMM_MEDIA_ENGINE_H */
