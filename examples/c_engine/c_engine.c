/*
 * c_engine.c - an example media engine in C99 against the public headers alone; see
 * c_engine.h for what it does.
 *
 * The engine keeps one slot per stream it accepted. |engine.lock| guards the slots and the
 * figures; it is never held while the engine calls the driver, because the driver calls the
 * engine back from inside its callbacks (a start signal or a state notice owed by a read comes
 * on the reading thread, before the read returns).
 *
 * Flushes: the driver hands a flush item to MmaNotifyStream and empties the ring when that
 * call returns. The reader takes |engine.readGate| around the peek and the read of one
 * sample, and the notice waits for it, so a flush never falls between the peek of a sample's
 * descriptor and the read of the sample.
 *
 * Releases: only the engine's thread releases a stream (or MmaShutdown, once that thread has
 * ended), so no read ever meets a released stream.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_engine.h"
#include "c_engine_threads.h"

#define MAX_STREAMS   64
#define FIRST_PAUSE   1  /* ms: the pause after a pass that found no sample */
#define LONGEST_PAUSE 20 /* ms: the pause doubles up to this while the rings stay empty */

typedef struct Slot {
    QtvMmStream *stream; /* null: the slot is free */
    QtvU32 groupId;
    QtvU32 streamId;
    QtvSampleRing *ring; /* copied once the stream is set up; null: no ring */
    FILE *file;
    int ready;                /* set up and acknowledged with S_OK */
    int started;              /* the start signal has come: the reader reads the stream */
    int ended;                /* the reader has read the end of the stream */
    int release;              /* stopped or ended with its group: the reader releases it */
    int groupReported;        /* its group's end has gone to the driver */
    unsigned long emptyReads; /* reads that found the ring empty */
} Slot;

static struct {
    int initialised;
    CEngineMutex lock;     /* guards everything below but |buffer| */
    CEngineMutex readGate; /* held across one sample's peek and read */
    CEngineThread thread;
    int threadRunning;
    int quit;
    char folder[1024];
    Slot slots[MAX_STREAMS];
    CEngineFigures figures;
    QtvU8 *buffer; /* the reader's: one sample */
    size_t bufferSize;
} engine;

/* The engine's state is made once, on first use. The host makes its first call of the engine
 * (CEngineSetOutputFolder or the table's first use by the driver) from one thread. */
static void EnsureInitialised(void) {
    if (engine.initialised) return;
    CEngineMutexInit(&engine.lock);
    CEngineMutexInit(&engine.readGate);
    engine.initialised = 1;
}

static QtvEngineCallbacks *CallbacksOf(QtvMmStream *stream) {
    return stream && stream->context ? stream->context->callbacks : NULL;
}

static Slot *SlotOf(QtvMmStream *stream) {
    int i;
    for (i = 0; i < MAX_STREAMS; i++) {
        if (engine.slots[i].stream == stream) return &engine.slots[i];
    }
    return NULL;
}

/* ---- Reading ---- */

enum { READ_IDLE, READ_SAMPLE, READ_END };

/* Reads the oldest sample of |slot|'s ring into its file. Runs on the engine's thread with
 * |engine.readGate| held. */
static int ReadOne(Slot *slot, QtvEngineCallbacks *callbacks) {
    QtvMmStream *stream = slot->stream;
    QtvSampleRing *ring = slot->ring;
    QtvU32 descriptor[8];
    QtvU32 result;
    QtvU32 length;

    result = callbacks->sampleRingRead(ring, descriptor, 0, QTVMM_SAMPLE_DESCRIPTOR_SIZE, 0);
    if (result == QTVMM_E_NO_SAMPLE) {
        CEngineMutexLock(&engine.lock);
        slot->emptyReads++;
        CEngineMutexUnlock(&engine.lock);
        return READ_IDLE;
    }
    if (result == QTVMM_S_END_OF_STREAM) return READ_END;
    if (result != QTVMM_S_OK || descriptor[7] > stream->bufferSize) {
        /* Shorter than a descriptor, or word 7 cannot be its data length: drop the record. */
        callbacks->sampleRingRead(ring, NULL, 0, 0, 1);
        CEngineMutexLock(&engine.lock);
        engine.figures.badSamples++;
        CEngineMutexUnlock(&engine.lock);
        return READ_SAMPLE;
    }
    length = QTVMM_SAMPLE_DESCRIPTOR_SIZE + descriptor[7];
    if (length > engine.bufferSize) {
        QtvU8 *bigger = (QtvU8 *)realloc(engine.buffer, length);
        if (!bigger) {
            callbacks->sampleRingRead(ring, NULL, 0, 0, 1);
            CEngineMutexLock(&engine.lock);
            engine.figures.badSamples++;
            CEngineMutexUnlock(&engine.lock);
            return READ_SAMPLE;
        }
        engine.buffer = bigger;
        engine.bufferSize = length;
    }
    /* consume 1: the record leaves the ring and the flow controller hears of it. */
    result = callbacks->sampleRingRead(ring, engine.buffer, 0, length, 1);
    if (result == QTVMM_S_END_OF_STREAM) return READ_END; /* stopped since the peek */
    if (result == QTVMM_E_NO_SAMPLE) return READ_IDLE;
    if (result != QTVMM_S_OK) {
        /* The record is shorter than its word 7 says. */
        callbacks->sampleRingRead(ring, NULL, 0, 0, 1);
        CEngineMutexLock(&engine.lock);
        engine.figures.badSamples++;
        CEngineMutexUnlock(&engine.lock);
        return READ_SAMPLE;
    }
    if (memcmp(engine.buffer, descriptor, QTVMM_SAMPLE_DESCRIPTOR_SIZE) != 0) {
        /* Not the record peeked: a flush emptied the ring between the peek and the read, and
         * this is a sample sent after it. Whole when no longer than what was read; else its
         * tail stayed behind, and the record is gone (the interface has no length query). */
        QtvU32 data;
        memcpy(&data, engine.buffer + 28, 4); /* its word 7 */
        if (data > length - QTVMM_SAMPLE_DESCRIPTOR_SIZE) {
            CEngineMutexLock(&engine.lock);
            engine.figures.badSamples++;
            CEngineMutexUnlock(&engine.lock);
            return READ_SAMPLE;
        }
        length = QTVMM_SAMPLE_DESCRIPTOR_SIZE + data;
    }
    {
        int written = !slot->file || fwrite(engine.buffer, 1, length, slot->file) == length;
        CEngineMutexLock(&engine.lock);
        engine.figures.samples++;
        engine.figures.bytes += length;
        if (!written) engine.figures.writeErrors++;
        CEngineMutexUnlock(&engine.lock);
    }
    return READ_SAMPLE;
}

/* |slot| read its end. Once every stream of the group with a ring has (and none is being
 * stopped meanwhile), the group's end goes to the driver, which sends one StreamStatus per
 * stream, and the group's streams are released. */
static void StreamEnded(Slot *slot) {
    QtvEngineCallbacks *callbacks = NULL;
    QtvU32 groupId = slot->groupId;
    int all = 1;
    int i;

    CEngineMutexLock(&engine.lock);
    slot->ended = 1;
    if (!slot->release && !slot->groupReported) {
        for (i = 0; i < MAX_STREAMS; i++) {
            Slot *other = &engine.slots[i];
            if (other->stream && other->groupId == groupId && !other->release && !other->ended &&
                (other->ring || !other->ready))
                all = 0;
        }
        if (all) {
            for (i = 0; i < MAX_STREAMS; i++) {
                Slot *other = &engine.slots[i];
                if (other->stream && other->groupId == groupId && !other->release) {
                    other->groupReported = 1;
                    other->release = 1;
                }
            }
            callbacks = CallbacksOf(slot->stream);
            engine.figures.groupsEnded++;
        }
    }
    CEngineMutexUnlock(&engine.lock);
    if (callbacks) callbacks->reportGroupEnded(groupId);
}

/* Releases |slot|'s stream and frees the slot. The engine's thread only, or MmaShutdown once
 * that thread has ended. */
static void ReleaseSlot(Slot *slot) {
    QtvMmStream *stream = slot->stream;
    QtvEngineCallbacks *callbacks = CallbacksOf(stream);
    if (slot->file) fclose(slot->file);
    slot->file = NULL;
    if (callbacks) callbacks->releaseStream(stream);
    CEngineMutexLock(&engine.lock);
    memset(slot, 0, sizeof *slot);
    engine.figures.streamsReleased++;
    CEngineMutexUnlock(&engine.lock);
}

/* The engine's thread. No notification tells a media engine that samples arrived: it polls.
 * A pass reads at most one sample of every started stream; after a pass that found none it
 * sleeps, 1 ms first and twice as long after every further empty pass, up to 20 ms; a pass
 * that found a sample goes on at once. A stream that has read its end is read again (each
 * time its end) until its group's end is reported: a stream of the group that is stopped
 * meanwhile no longer holds the group back. */
static void ReaderMain(void *unused) {
    unsigned pause = FIRST_PAUSE;
    (void)unused;
    for (;;) {
        Slot *work[MAX_STREAMS];
        Slot *done[MAX_STREAMS];
        int nWork = 0, nDone = 0, any = 0, i;

        CEngineMutexLock(&engine.lock);
        if (engine.quit) {
            CEngineMutexUnlock(&engine.lock);
            break;
        }
        for (i = 0; i < MAX_STREAMS; i++) {
            Slot *slot = &engine.slots[i];
            if (!slot->stream) continue;
            if (slot->release)
                done[nDone++] = slot;
            else if (slot->ready && slot->started && !slot->groupReported && slot->ring)
                work[nWork++] = slot;
        }
        CEngineMutexUnlock(&engine.lock);

        for (i = 0; i < nDone; i++) ReleaseSlot(done[i]);
        for (i = 0; i < nWork; i++) {
            QtvEngineCallbacks *callbacks = CallbacksOf(work[i]->stream);
            int outcome;
            if (!callbacks) continue;
            CEngineMutexLock(&engine.readGate);
            outcome = ReadOne(work[i], callbacks);
            CEngineMutexUnlock(&engine.readGate);
            if (outcome == READ_SAMPLE) any = 1;
            if (outcome == READ_END) StreamEnded(work[i]);
        }
        if (any || nDone) {
            pause = FIRST_PAUSE;
            continue;
        }
        CEngineSleepMs(pause);
        pause = pause * 2 > LONGEST_PAUSE ? LONGEST_PAUSE : pause * 2;
    }
}

/* ---- The QTVMMA table ---- */

/* Property 2 = 1 asks for buffer-level flow control; property 0 is the engine's factor of the
 * timing kind; property 1 is not used by the driver. */
static QtvU32 QTVAPI EngineGetProperties(QtvItemValue *entries, QtvU32 count) {
    static const QtvU32 values[3] = {2, 0, 1};
    QtvU32 i;
    for (i = 0; entries && i < count; i++) {
        if (entries[i].tag < 3 && entries[i].value && entries[i].size >= 4)
            memcpy(entries[i].value, &values[entries[i].tag], 4);
    }
    return QTVMM_S_OK;
}

static QtvU32 QTVAPI EngineSetProperties(QtvItemValue *entries, QtvU32 count) {
    (void)entries;
    (void)count;
    return QTVMM_S_OK;
}

/* The engine keeps no media type of its own: a format change needs nothing. */
static QtvU32 QTVAPI EngineChangeFormat(QtvMmStream *stream, QtvItemValue *items, QtvU8 itemCount,
                                        QtvU32 parameter, QtvU32 zero) {
    (void)stream;
    (void)items;
    (void)itemCount;
    (void)parameter;
    (void)zero;
    return QTVMM_S_OK;
}

static FILE *OpenStreamFile(QtvU32 groupId, QtvU32 streamId) {
    char path[1100];
    if (!engine.folder[0]) return NULL;
    snprintf(path, sizeof path, "%s/stream-%lu-%lu.bin", engine.folder, (unsigned long)groupId,
             (unsigned long)streamId);
    return fopen(path, "wb");
}

/* Create: ring, flow controller and acknowledgement, on the driver's call, so the ring is
 * there before the stream's first sample arrives. A failure is acknowledged with its code and
 * the stream is released. */
static QtvU32 Create(QtvMmStream *stream, QtvStreamSetupRecord *record) {
    QtvEngineCallbacks *callbacks = CallbacksOf(stream);
    Slot *slot;
    QtvU32 ack = QTVMM_S_OK;
    FILE *file = NULL;

    if (!callbacks || !record) return QTVMM_E_POINTER; /* the driver acknowledges E_ABORT */
    CEngineMutexLock(&engine.lock);
    if (!engine.threadRunning && !engine.quit) {
        engine.threadRunning = CEngineThreadCreate(&engine.thread, ReaderMain, NULL) == 0;
    }
    slot = engine.threadRunning ? SlotOf(NULL) : NULL;
    if (slot) {
        memset(slot, 0, sizeof *slot);
        slot->stream = stream;
        slot->groupId = stream->groupId;
        slot->streamId = stream->streamId;
    }
    CEngineMutexUnlock(&engine.lock);
    if (!slot) return QTVMM_E_OUTOFMEMORY; /* no thread or no free slot: refused */

    /* The ring of stream->bufferSize bytes (none for a size of 0), then its flow controller:
     * property 2 chose the buffer-level kind, so the factors are not used. */
    if (callbacks->allocateRing(stream) != QTVMM_ALLOCATE_RING_DONE)
        ack = QTVMM_E_ABORT;
    else if (stream->ring && callbacks->flowControllerCreate(stream, 10, 0) != QTVMM_S_OK)
        ack = QTVMM_E_ABORT;
    else if (engine.folder[0] && !(file = OpenStreamFile(stream->groupId, stream->streamId)))
        ack = QTVMM_E_FAIL;

    CEngineMutexLock(&engine.lock);
    slot->file = file;
    slot->ring = stream->ring;
    if (ack == QTVMM_S_OK) {
        engine.figures.streamsAccepted++;
        slot->ready = 1;
        if (!slot->ring) slot->ended = 1; /* nothing to read; never holds its group back */
    } else {
        engine.figures.streamsRefused++;
        slot->release = 1;
    }
    CEngineMutexUnlock(&engine.lock);

    /* The media type is in the record (items[k] with tag QTVMM_SETUP_TAG_MEDIA_TYPE); this
     * engine writes bytes and needs none of it. */
    callbacks->sendStreamAck(stream, ack);
    callbacks->releaseSetupRecord(record);
    return QTVMM_S_OK;
}

static QtvU32 QTVAPI EngineStreamOperation(QtvU32 operation, QtvMmStream *stream,
                                           QtvStreamSetupRecord *record) {
    Slot *slot;
    EnsureInitialised();
    if (!stream) return QTVMM_E_POINTER;
    if (operation == QTVMM_MMA_OPERATION_CREATE) return Create(stream, record);
    if (operation != QTVMM_MMA_OPERATION_STOP) return QTVMM_E_INVALIDARG;
    /* Stop: the reader releases the stream on its next pass. */
    CEngineMutexLock(&engine.lock);
    slot = SlotOf(stream);
    if (slot) slot->release = 1;
    CEngineMutexUnlock(&engine.lock);
    return QTVMM_S_OK;
}

/* No callback once this returns: the reader ends first, then every stream left is
 * released from here. */
static QtvU32 QTVAPI EngineShutdown(void) {
    int i, running;
    EnsureInitialised();
    CEngineMutexLock(&engine.lock);
    engine.quit = 1;
    running = engine.threadRunning;
    CEngineMutexUnlock(&engine.lock);
    if (running) CEngineThreadJoin(engine.thread);
    for (i = 0; i < MAX_STREAMS; i++) {
        if (engine.slots[i].stream) ReleaseSlot(&engine.slots[i]);
    }
    CEngineMutexLock(&engine.lock);
    engine.threadRunning = 0;
    engine.quit = 0; /* a later open starts a new thread */
    CEngineMutexUnlock(&engine.lock);
    free(engine.buffer);
    engine.buffer = NULL;
    engine.bufferSize = 0;
    return QTVMM_S_OK;
}

static QtvU32 QTVAPI EngineNotifyStream(QtvMmStream *stream, QtvItemValue *entries, QtvU32 count) {
    QtvU32 i;
    EnsureInitialised();
    for (i = 0; entries && i < count; i++) {
        QtvU32 tag = entries[i].tag;
        if (tag == QTVMM_NOTICE_TAG_START) {
            /* May come on the reading thread itself: take only the slots' lock. */
            Slot *slot;
            CEngineMutexLock(&engine.lock);
            slot = SlotOf(stream);
            if (slot) slot->started = 1;
            CEngineMutexUnlock(&engine.lock);
        } else if (tag == QTVMM_CONTROL_TAG_FLUSH || tag == QTVMM_CONTROL_TAG_FLUSH_ALSO) {
            /* The ring is emptied when this call returns: let the sample in hand finish. */
            CEngineMutexLock(&engine.readGate);
            CEngineMutexUnlock(&engine.readGate);
            CEngineMutexLock(&engine.lock);
            engine.figures.flushes++;
            CEngineMutexUnlock(&engine.lock);
        }
        /* State notices (tag 8) and host events (9, 10) change nothing for a file writer. */
    }
    return QTVMM_S_OK;
}

static const QtvMmaTable engineTable = {EngineGetProperties, EngineSetProperties,   {NULL, NULL},
                                        EngineChangeFormat,  EngineStreamOperation, EngineShutdown,
                                        EngineNotifyStream};

const QtvMmaTable *CEngineTable(void) {
    EnsureInitialised();
    return &engineTable;
}

int CEngineSetOutputFolder(const char *folder) {
    size_t length = folder ? strlen(folder) : 0;
    EnsureInitialised();
    if (length >= sizeof engine.folder) return -1;
    CEngineMutexLock(&engine.lock);
    memcpy(engine.folder, folder ? folder : "", length);
    engine.folder[length] = 0;
    memset(&engine.figures, 0, sizeof engine.figures);
    CEngineMutexUnlock(&engine.lock);
    return 0;
}

void CEngineGetFigures(CEngineFigures *figures) {
    EnsureInitialised();
    CEngineMutexLock(&engine.lock);
    *figures = engine.figures;
    CEngineMutexUnlock(&engine.lock);
}

int CEngineIdle(void) {
    int i, idle = 1;
    EnsureInitialised();
    CEngineMutexLock(&engine.lock);
    for (i = 0; i < MAX_STREAMS; i++) {
        Slot *slot = &engine.slots[i];
        if (slot->stream && slot->ready && slot->started && !slot->ended && !slot->release)
            idle = 0;
    }
    CEngineMutexUnlock(&engine.lock);
    return idle;
}

int CEngineEmptyReads(QtvU32 groupId, QtvU32 streamId, unsigned long *count) {
    int i, found = 0;
    EnsureInitialised();
    CEngineMutexLock(&engine.lock);
    for (i = 0; i < MAX_STREAMS; i++) {
        Slot *slot = &engine.slots[i];
        if (slot->stream && slot->groupId == groupId && slot->streamId == streamId &&
            !slot->release && !slot->ended) {
            *count = slot->emptyReads;
            found = 1;
        }
    }
    CEngineMutexUnlock(&engine.lock);
    return found;
}
