/**
 * \file
 * media_engine.h - binary contract between the qtvmm driver and the client's media engine.
 *
 * The media engine is the host's service table "QTVMMA". It receives QtvMmStream records and
 * lists of QtvItemValue, reads QtvMmStream and QtvMmContext directly, and calls the driver back
 * through the QtvEngineCallbacks table of a stream's context, from its own threads. Field order
 * of every record here is part of the interface. What an engine needs of the wire (the tags of
 * the notices, of the setup items and of the stream control items it receives) is given here
 * too, so an engine needs no other header of the driver.
 *
 * Names follow host_services.h: Qtv types, QTVMM_ and QTVMMA_ macros, and the layout-check
 * helpers undefined again at the end.
 */
#ifndef QTVMM_MEDIA_ENGINE_H
#define QTVMM_MEDIA_ENGINE_H

#include "host_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/** \cond */
/* The layout-check helpers of host_services.h, defined again for this header's own checks
 * (host_services.h undefines its own at its end) and undefined at the end of this one. */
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
#define QTV_SIZE(type, size)                QTV_CHECK(size_##type, sizeof(type) == (size))
#define QTV_TABLE_ENTRY(type, field, index) QTV_OFFSET(type, field, (index) * sizeof(QtvTableEntry))
#define QTV_TABLE_SIZE(type, count)         QTV_SIZE(type, (count) * sizeof(QtvTableEntry))
#if defined(__i386__) || (defined(_WIN32) && !defined(_WIN64))
#define QTV_LAYOUT_32 1
#else
#define QTV_LAYOUT_32 0
#endif
/** \endcond */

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
typedef struct QtvItemValue {
    QtvU32 tag;  /**< what the item is */
    void *value; /**< the value bytes, or null when the item has none */
    QtvU32 size; /**< length of the value in bytes (0 when there is none) */
} QtvItemValue;

/** A stream's sample ring (QtvMmStream::ring), the first argument of SampleRingRead. Opaque. */
typedef struct QtvSampleRing QtvSampleRing;
typedef struct QtvFlowController QtvFlowController; /**< a stream's flow controller; opaque */
typedef struct QtvOutboundQueue QtvOutboundQueue;   /**< packets bound for the server; opaque */
struct QtvEngineCallbacks;

/** One queued host event (see EventWorker). Allocated through QTVMEM; the driver frees it. */
typedef struct QtvEventRecord {
    QtvU32 groupId;              /**< key of the stream the event is for: first half */
    QtvU32 streamId;             /**< key: second half */
    QtvU32 tag;                  /**< 0..2, 5..12: notices; 13: give the stream up; else ignored */
    void *value;                 /**< value bytes owned by the record, or null */
    QtvU32 size;                 /**< length of value; 0 when there is none */
    struct QtvEventRecord *next; /**< next record, null at the tail */
} QtvEventRecord;

/** The driver-wide context, as the media engine and the host see it. */
struct QtvMmContext {
    void *event;                            /**< QTVEVT event object whose worker drains events */
    void *eventLock;                        /**< QTVSNC mutex guarding events */
    QtvEventRecord *events;                 /**< head of the event queue */
    struct QtvMmStream *streams;            /**< head of the stream list, registration order */
    QtvTransportEventState *transportState; /**< host event state from the transport */
    struct QtvEngineCallbacks *callbacks;   /**< the callback table */
    QtvOutboundQueue *outbound;             /**< queue of packets bound for the server */
};

/** One registered stream. The media engine reads it directly. */
typedef struct QtvMmStream {
    QtvU32 groupId;                    /**< first half of the key */
    QtvU32 streamId;                   /**< second half of the key */
    void *groupBlock;                  /**< the engine's block for the group (CoTaskMemAlloc) */
    QtvU32 engineReserved;             /**< zero at registration; belongs to the media engine */
    QtvSampleRing *ring;               /**< set by AllocateRing; null before or for size 0 */
    QtvFlowController *flowController; /**< set by FlowControllerCreate */
    QtvMmContext *context;             /**< the owning context */
    QtvU32 bufferSize;                 /**< ring size the stream asks for */
    QtvU32 statePending;               /**< nonzero: owed a state notice with value 1 */
    struct QtvMmStream *next;          /**< next stream, null at the tail */
} QtvMmStream;

/** Wire header of CreateStream and ChangeFormat (16 bytes). */
typedef struct QtvStreamSetupHeader {
    QtvU32 groupId;      /**< the stream's key: first half */
    QtvU32 streamId;     /**< the stream's key: second half */
    QtvU32 parameter;    /**< CreateStream: buffer size; ChangeFormat: passed on unchanged */
    QtvU16 headerLength; /**< 16 or more */
    QtvU8 itemCount;     /**< at most 3 */
    QtvU8 reserved;      /**< not interpreted */
} QtvStreamSetupHeader;

/** Wire item header: size including these 8 bytes, then the tag. */
typedef struct QtvItemHeader {
    QtvU32 size; /**< the whole item, these 8 bytes included */
    QtvU32 tag;  /**< what the item is */
} QtvItemHeader;

/** Decode record of CreateStream and ChangeFormat; the media engine takes it over on create. */
typedef struct QtvStreamSetupRecord {
    QtvU32 state;                      /**< 0: decoder state */
    QtvU32 itemsRead;                  /**< 4: setup items read so far */
    QtvU8 *formatPlace;                /**< 8: media-type block + 64 */
    QtvU32 formatLength;               /**< 12: format block length (item size - 72) */
    QtvU32 formatRemaining;            /**< 16: format bytes still to copy */
    QtvU32 formatCopied;               /**< 20: format bytes copied */
    QtvU32 skipRemaining;              /**< 24: bytes still to step over */
    QtvU32 itemCount;                  /**< 28: item count from the header */
    QtvStreamSetupHeader createHeader; /**< 32: header of a CreateStream */
    QtvStreamSetupHeader changeHeader; /**< 48: header of a ChangeFormat */
    QtvU8 reserved64[8];               /**< 64: 0 */
    QtvItemHeader itemHeaders[3];      /**< 72: the setup items' headers, arrival order */
    QtvU8 *mediaType;                  /**< 96: QtvMediaTypeHeader + format block, or null */
    QtvU32 tag0Value[4];               /**< 100: value of tag 0 */
    QtvU32 tag2Value;                  /**< 116: value of tag 2 */
    QtvItemValue items[3];             /**< 120: one per item read, arrival order */
} QtvStreamSetupRecord;

/** A GUID in its standard layout (16 bytes); on the wire its integers are little-endian. */
typedef struct QtvGuid {
    QtvU32 data1;   /**< first part */
    QtvU16 data2;   /**< second part */
    QtvU16 data3;   /**< third part */
    QtvU8 data4[8]; /**< eight single bytes */
} QtvGuid;

/** Wire layout of the media type's fixed part (64 bytes), followed by the format block. The
 * driver copies it unchanged; its meaning belongs to the media engine. */
typedef struct QtvMediaTypeHeader {
    QtvGuid guids[3]; /**< three GUIDs */
    QtvU32 fields[4]; /**< four 32-bit fields */
} QtvMediaTypeHeader;
#define QTVMM_MEDIA_TYPE_HEADER_SIZE 64 /**< size of QtvMediaTypeHeader */

/** A sample's descriptor: eight u32; word 7 is the data length n on the upstream path. */
typedef struct QtvSampleDescriptor {
    QtvU32 words[8]; /**< the media engine's words, passed unchanged; words[7] is n upstream */
} QtvSampleDescriptor;
#define QTVMM_SAMPLE_DESCRIPTOR_SIZE 32 /**< size of QtvSampleDescriptor */

/* ---- Engine callbacks: callback k at index k - 1 ----
 * Result names here stand for the QTVMM_ macros: S_OK is QTVMM_S_OK, STATUS_OK is
 * QTVMM_STATUS_OK, MM_S_END_OF_STREAM is QTVMM_S_END_OF_STREAM, and so on. */
/** Callback 1: copies |length| bytes from |offset| of the oldest sample (|destination| may be
 * null); |consume| nonzero then removes it (1 also tells the flow controller). S_OK,
 * MM_S_END_OF_STREAM (stopping, or the group has ended) or MM_E_NO_SAMPLE (nothing yet). */
typedef QtvU32(QTVAPI *QtvSampleRingReadProc)(QtvSampleRing *ring, void *destination, QtvU32 offset,
                                              QtvU32 length, QtvU32 consume);
/** Callback 2: one StreamStatus MM_S_END_OF_STREAM per stream of the group. S_OK,
 * E_INVALIDARG (no channel open). */
typedef QtvU32(QTVAPI *QtvReportGroupEndedProc)(QtvU32 groupId);
/** Callback 3: unregisters the stream and frees it with its ring and flow controller (and the
 * group block with the group's last stream). S_OK, E_INVALIDARG (no channel open). */
typedef QtvU32(QTVAPI *QtvReleaseStreamProc)(QtvMmStream *stream);
/** Callback 4: frees a setup record taken over at creation; null does nothing. */
typedef void(QTVAPI *QtvReleaseSetupRecordProc)(QtvStreamSetupRecord *record);
/** Callback 5: creates the stream's ring of bufferSize bytes. ALLOCATE_RING_DONE (also for size
 * 0: no ring) or ALLOCATE_RING_REFUSED (above TesselMMAMaximumBufferSize, or no memory). */
typedef QtvU32(QTVAPI *QtvAllocateRingProc)(QtvMmStream *stream);
/** Callback 6: queues the StreamAck with |result| and the window. STATUS_OK,
 * STATUS_INVALID_PARAMETER (null stream). */
typedef QtvU32(QTVAPI *QtvSendStreamAckProc)(QtvMmStream *stream, QtvU32 result);
/** Callback 7: queues |sample| (a QtvSampleDescriptor whose words[7] is n, then n bytes) for the
 * server. STATUS_OK, STATUS_FAILED (nothing queued). */
typedef QtvU32(QTVAPI *QtvSendUpstreamDataProc)(QtvMmStream *stream, const void *sample);
/** Callback 8: creates the stream's flow controller of the kind the engine's property 2 names
 * and attaches it to the ring. S_OK, E_OUTOFMEMORY. */
typedef QtvU32(QTVAPI *QtvFlowControllerCreateProc)(QtvMmStream *stream, QtvU32 streamFactor,
                                                    QtvU32 levelInBytes);

/** The driver's callbacks, reached through QtvMmStream::context->callbacks; any thread may call
 * them from the first create until MmaShutdown returns. */
typedef struct QtvEngineCallbacks {
    QtvSampleRingReadProc sampleRingRead;             /**< 1: copy, peek or consume a sample */
    QtvReportGroupEndedProc reportGroupEnded;         /**< 2: send end of stream for a group */
    QtvReleaseStreamProc releaseStream;               /**< 3: unregister and free a stream */
    QtvReleaseSetupRecordProc releaseSetupRecord;     /**< 4: free a taken-over setup record */
    QtvAllocateRingProc allocateRing;                 /**< 5: create the ring; 0 or 3 */
    QtvSendStreamAckProc sendStreamAck;               /**< 6: queue StreamAck */
    QtvSendUpstreamDataProc sendUpstreamData;         /**< 7: queue an upstream sample */
    QtvFlowControllerCreateProc flowControllerCreate; /**< 8: create the flow controller */
} QtvEngineCallbacks;

/* ---- The media engine's table QTVMMA ---- */
typedef QtvU32(QTVAPI *QtvMmaGetPropertiesProc)(QtvItemValue *entries, QtvU32 count); /**< slot 0 */
typedef QtvU32(QTVAPI *QtvMmaSetPropertiesProc)(QtvItemValue *entries, QtvU32 count); /**< slot 1 */
typedef QtvU32(QTVAPI *QtvMmaChangeFormatProc)(QtvMmStream *stream, QtvItemValue *items,
                                               QtvU8 itemCount, QtvU32 parameter,
                                               QtvU32 zero); /**< slot 4 */
typedef QtvU32(QTVAPI *QtvMmaStreamOperationProc)(QtvU32 operation, QtvMmStream *stream,
                                                  QtvStreamSetupRecord *record); /**< slot 5 */
typedef QtvU32(QTVAPI *QtvMmaShutdownProc)(void);                                /**< slot 6 */
/** slot 7 */
typedef QtvU32(QTVAPI *QtvMmaNotifyStreamProc)(QtvMmStream *stream, QtvItemValue *entries,
                                               QtvU32 count);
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

/* ---- Item tags an engine meets ---- */

/* Notices: one-entry lists that MmaNotifyStream receives from the driver itself. */
/** Start the stream: no value. Sent by the stream's flow controller once the stream may play
 * (at once on a StreamControl start item, or, for a timing controller, when its clock says so);
 * the same tag as QTVMM_CONTROL_TAG_START. */
#define QTVMM_NOTICE_TAG_START 0u
/** The host's on/off state (host event flag 2): a 4-byte QtvU32 value, 1 (on) or 0 (off). Sent
 * to every stream when the state changes; and with 1 to a stream whose statePending is set,
 * when its buffer-level flow controller next checks the ring's level. */
#define QTVMM_NOTICE_TAG_STATE 8u
/** Host event flag 8: no value. Sent to every stream on each host event that carries flag 8,
 * and once more, as its end, on the first later host event with other flags but not 8. */
#define QTVMM_NOTICE_TAG_HOST_FLAG8_EVENT 9u
/** Host event flag 4: no value. Sent to every stream on each host event that carries flag 4
 * (without flag 8), and once more, as its end, on the first later host event with other flags
 * but not 4. */
#define QTVMM_NOTICE_TAG_HOST_FLAG4_EVENT 10u

/* Setup items: the tags of QtvStreamSetupRecord::items (MmaStreamOperation create) and of the
 * items MmaChangeFormat receives. */
#define QTVMM_SETUP_TAG_VALUES     0u /**< four QtvU32 values (16 bytes) */
#define QTVMM_SETUP_TAG_MEDIA_TYPE 1u /**< the media type: QtvMediaTypeHeader + format block */
#define QTVMM_SETUP_TAG_VALUE      2u /**< one QtvU32 value (4 bytes) */

/* StreamControl items, as the list MmaNotifyStream receives holds them. A list that carries a
 * start item never reaches the engine: the driver starts the stream's flow controller, which
 * then sends the start notice (QTVMM_NOTICE_TAG_START). Every other tag is passed on with its
 * value as the server sent it. */
#define QTVMM_CONTROL_TAG_START  0u /**< start the stream (reaches the engine as the notice) */
#define QTVMM_CONTROL_TAG_SIGNAL 1u /**< a bare signal, no value; the driver does nothing */
/** Flush: no value. The driver empties the stream's ring once the list has been handed on. */
#define QTVMM_CONTROL_TAG_FLUSH 2u
/** A second flush signal, no value: the ring is emptied as for QTVMM_CONTROL_TAG_FLUSH. */
#define QTVMM_CONTROL_TAG_FLUSH_ALSO 3u
/** End of stream: a 4-byte QtvU32 value. The driver checks at once whether every ring of the
 * stream's group has ended and drained; once so, reads answer QTVMM_S_END_OF_STREAM. */
#define QTVMM_CONTROL_TAG_END_OF_STREAM 4u

/** The media engine's service table QTVMMA seen through its types. */
typedef struct QtvMmaTable {
    QtvMmaGetPropertiesProc getProperties;     /**< 0: MmaGetProperties */
    QtvMmaSetPropertiesProc setProperties;     /**< 1: MmaSetProperties */
    QtvTableEntry unused2[2];                  /**< 2, 3: never called */
    QtvMmaChangeFormatProc changeFormat;       /**< 4: MmaChangeFormat */
    QtvMmaStreamOperationProc streamOperation; /**< 5: MmaStreamOperation */
    QtvMmaShutdownProc shutdown;               /**< 6: MmaShutdown */
    QtvMmaNotifyStreamProc notifyStream;       /**< 7: MmaNotifyStream */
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
QTV_TABLE_ENTRY(QtvEngineCallbacks, sampleRingRead, 0);
QTV_TABLE_ENTRY(QtvEngineCallbacks, reportGroupEnded, 1);
QTV_TABLE_ENTRY(QtvEngineCallbacks, releaseStream, 2);
QTV_TABLE_ENTRY(QtvEngineCallbacks, releaseSetupRecord, 3);
QTV_TABLE_ENTRY(QtvEngineCallbacks, allocateRing, 4);
QTV_TABLE_ENTRY(QtvEngineCallbacks, sendStreamAck, 5);
QTV_TABLE_ENTRY(QtvEngineCallbacks, sendUpstreamData, 6);
QTV_TABLE_ENTRY(QtvEngineCallbacks, flowControllerCreate, 7);
QTV_TABLE_SIZE(QtvEngineCallbacks, 8);

/* Records: the 32-bit layout, byte for byte. */
#if QTV_LAYOUT_32
QTV_SIZE(QtvItemValue, 12);
QTV_OFFSET(QtvItemValue, value, 4);
QTV_OFFSET(QtvItemValue, size, 8);
QTV_OFFSET(QtvMmContext, events, 8);
QTV_OFFSET(QtvMmContext, streams, 12);
QTV_OFFSET(QtvMmContext, transportState, 16);
QTV_OFFSET(QtvMmContext, callbacks, 20);
QTV_OFFSET(QtvMmContext, outbound, 24);
QTV_SIZE(QtvMmContext, 28);
QTV_OFFSET(QtvMmStream, groupBlock, 8);
QTV_OFFSET(QtvMmStream, engineReserved, 12);
QTV_OFFSET(QtvMmStream, ring, 16);
QTV_OFFSET(QtvMmStream, flowController, 20);
QTV_OFFSET(QtvMmStream, context, 24);
QTV_OFFSET(QtvMmStream, bufferSize, 28);
QTV_OFFSET(QtvMmStream, statePending, 32);
QTV_OFFSET(QtvMmStream, next, 36);
QTV_SIZE(QtvMmStream, 40);
QTV_SIZE(QtvEventRecord, 24);
QTV_OFFSET(QtvEventRecord, value, 12);
QTV_OFFSET(QtvStreamSetupRecord, formatPlace, 8);
QTV_OFFSET(QtvStreamSetupRecord, itemCount, 28);
QTV_OFFSET(QtvStreamSetupRecord, createHeader, 32);
QTV_OFFSET(QtvStreamSetupRecord, changeHeader, 48);
QTV_OFFSET(QtvStreamSetupRecord, reserved64, 64);
QTV_OFFSET(QtvStreamSetupRecord, itemHeaders, 72);
QTV_OFFSET(QtvStreamSetupRecord, mediaType, 96);
QTV_OFFSET(QtvStreamSetupRecord, tag0Value, 100);
QTV_OFFSET(QtvStreamSetupRecord, tag2Value, 116);
QTV_OFFSET(QtvStreamSetupRecord, items, 120);
QTV_SIZE(QtvStreamSetupRecord, 156);
#endif
QTV_SIZE(QtvStreamSetupHeader, 16);
QTV_SIZE(QtvItemHeader, 8);
QTV_SIZE(QtvMediaTypeHeader, 64);
QTV_SIZE(QtvSampleDescriptor, 32);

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

#endif /* QTVMM_MEDIA_ENGINE_H */
