/*
 * c_host.c - a minimal host engine in C99, written against the installed public headers alone.
 *
 * It loads the driver library and takes its procedure table from Load, offers the service
 * tables that the driver uses (memory, settings, locks, event objects, the event hook) and the
 * example media engine (../c_engine) as "QTVMMA", opens the channel on a small in-memory
 * transport, delivers one QueryProperties packet from the "server", polls the PropertiesReply
 * out, closes and unloads. With --replay it also plays a session: every server packet of a
 * channel capture (a pcap file, as qtvmm-sim --capture writes) is delivered in order, each
 * followed by polls, paced as the server was by the client's messages (flow control of
 * buffer-level streams, a stream's status); the engine writes each stream's samples into the folder of --out,
 * and the host waits until the engine has read every started stream to its end. It prints one line
 * per step; exit status 0 when every step gave the expected result, 1 when one did not, 2 for
 * a bad command line.
 *
 *   c_host [--replay CAPTURE.pcap] [--out FOLDER] [PATH-TO-LIBRARY]
 *
 * (default library: the one the build found, QTVMM_LIBRARY)
 *
 * POSIX: the library is loaded with dlopen and the locks are pthread mutexes. The tables are
 * the typed ones of the headers, so a procedure of the wrong signature does not compile.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <time.h>

#include <qtvmm/host_services.h>
#include <qtvmm/media_engine.h>

#include "c_engine.h"

static int failures;

static void check(int ok, const char *step, QtvU32 status) {
    printf("%-28s %-6s status %u\n", step, ok ? "ok" : "FAILED", (unsigned)status);
    if (!ok) failures++;
}

/* ---- QTVMEM: malloc, with a count of the blocks the driver holds ---- */
static long liveBlocks;
static pthread_mutex_t countLock = PTHREAD_MUTEX_INITIALIZER;

static void countBlocks(long delta) {
    pthread_mutex_lock(&countLock);
    liveBlocks += delta;
    pthread_mutex_unlock(&countLock);
}
static QtvU32 QTVAPI memAllocate(QtvU32 one, QtvU32 size, void **block) {
    (void)one;
    *block = malloc(size ? size : 1);
    if (!*block) return 1;
    countBlocks(1);
    return 0;
}
static QtvU32 QTVAPI memRelease(QtvU32 one, void *block) {
    (void)one;
    free(block);
    countBlocks(-1);
    return 0;
}
static QtvU32 QTVAPI memAllocateZeroed(QtvU32 one, QtvU32 size, void **block) {
    (void)one;
    *block = calloc(1, size ? size : 1);
    if (!*block) return 1;
    countBlocks(1);
    return 0;
}
static const QtvMemTable memTable = {memAllocate, NULL, memRelease, memAllocateZeroed};

/* ---- QTVMEMINI: every setting at its default ---- */
static QtvU32 QTVAPI iniReadInteger(const char *section, const char *key, QtvU32 defaultValue) {
    (void)section;
    (void)key;
    return defaultValue;
}
static const QtvMemIniTable iniTable = {{NULL, NULL, NULL}, iniReadInteger};

/* ---- QTVSNC: recursive mutexes. The driver reads the second 32-bit word of the object a
 * handle points to: a count that stays above zero while anybody holds or waits for the lock
 * (a ring waits for it to reach zero before it destroys its lock). ---- */
typedef struct HostLock {
    QtvU32 magic;
    QtvI32 users; /* byte offset 4: the user count */
    pthread_mutex_t mutex;
} HostLock;

static QtvU16 QTVAPI sncCreate(QtvU32 one, void **handle) {
    pthread_mutexattr_t attr;
    HostLock *lock = (HostLock *)calloc(1, sizeof(HostLock));
    (void)one;
    if (!lock) return 1;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lock->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    lock->magic = 0x4C4F434Bu;
    *handle = lock;
    return 0;
}
static void QTVAPI sncDestroy(void *handle) {
    HostLock *lock = (HostLock *)handle;
    if (!lock) return;
    pthread_mutex_destroy(&lock->mutex);
    free(lock);
}
static void QTVAPI sncLock(void *handle, QtvU32 one) {
    HostLock *lock = (HostLock *)handle;
    (void)one;
    __atomic_add_fetch(&lock->users, 1, __ATOMIC_SEQ_CST); /* a waiter counts too */
    pthread_mutex_lock(&lock->mutex);
}
static void QTVAPI sncUnlock(void *handle) {
    HostLock *lock = (HostLock *)handle;
    pthread_mutex_unlock(&lock->mutex);
    __atomic_sub_fetch(&lock->users, 1, __ATOMIC_SEQ_CST);
}
static const QtvSncTable sncTable = {sncCreate, sncDestroy, sncLock, sncUnlock};

/* ---- QTVEVT: event objects that this host never signals ---- */
static int eventObject;
static QtvU16 QTVAPI evtCreate(QtvU32 one, QtvEventWorkerProc worker, QtvMmContext *argument,
                               void **handle) {
    (void)one;
    (void)worker;
    (void)argument;
    *handle = &eventObject;
    return 0;
}
static void QTVAPI evtDestroy(void **handle) { *handle = NULL; }
static const QtvEvtTable evtTable = {evtCreate, evtDestroy};

/* ---- QTVSRCC: the host event hook ---- */
static QtvHostEventHookProc registeredHook;
static QtvU32 QTVAPI srccRegister(QtvHostEventHookProc hook, QtvInstanceRecord *instance,
                                  QtvU32 *registration) {
    (void)instance;
    registeredHook = hook;
    *registration = 1;
    return 0;
}
static QtvU32 QTVAPI srccUnregister(QtvU32 registration) {
    (void)registration;
    registeredHook = NULL;
    return 0;
}
static const QtvSrccTable srccTable = {.registerHook = srccRegister,
                                       .unregisterHook = srccUnregister};

/* The driver looks up seventeen tables at MmOpen and four more when it opens the channel; it
 * calls only those above. Any other name may be refused. */
static QtvU32 QTVAPI getServiceTable(const char *name, QtvU32 zero, QtvServiceTable *table) {
    (void)zero;
    *table = NULL;
    if (strcmp(name, "QTVMEM") == 0)
        *table = QTVMM_TABLE(&memTable);
    else if (strcmp(name, "QTVMEMINI") == 0)
        *table = QTVMM_TABLE(&iniTable);
    else if (strcmp(name, "QTVSNC") == 0)
        *table = QTVMM_TABLE(&sncTable);
    else if (strcmp(name, "QTVEVT") == 0)
        *table = QTVMM_TABLE(&evtTable);
    else if (strcmp(name, "QTVSRCC") == 0)
        *table = QTVMM_TABLE(&srccTable);
    else if (strcmp(name, "QTVMMA") == 0)
        *table = QTVMM_TABLE(CEngineTable());
    return *table ? 0 : 1;
}
static const QtvHostInterface hostInterface = {{NULL, NULL}, getServiceTable};

/* ---- Transport: one channel; what the driver writes is collected in a buffer ---- */
typedef struct OutputHandle {
    QtvU32 words[2];
    QtvU16 frameSize; /* byte offset 8: the frame limit is this minus 1 */
    QtvU16 unused;
} OutputHandle;

/* Frame size 2049: frame limit 2048, so a received packet and a written frame piece are each
 * at most 2044 bytes. */
static OutputHandle outputHandle = {{0, 0}, 2049, 0};
static QtvMmDataArrivalProc dataArrival;
static QtvInstanceRecord *hookedInstance;

/* What the driver writes, frame by frame, is put back together into its messages here. */
static QtvU8 sent[65536];
static QtvU32 sentLength;
static unsigned framesWritten; /* CommitOutput calls: how a host sees that a poll wrote */
static struct {
    unsigned replies, acks, refusedAcks, ends, aborts, flowMessages, upstream;
    QtvU8 lastReply[64];
    QtvU32 lastReplyLength;
} received;

static QtvU32 le32(const QtvU8 *p) {
    return (QtvU32)p[0] | (QtvU32)p[1] << 8 | (QtvU32)p[2] << 16 | (QtvU32)p[3] << 24;
}

/* StreamStatus messages by stream: |live| from the driver, |recorded| in a replayed capture. */
#define MAX_KEYS 64
static struct KeyCount {
    QtvU32 groupId, streamId;
    unsigned live, recorded;
    int started; /* the replay delivered the stream's start signal */
} keyCounts[MAX_KEYS];
static unsigned keyCountsUsed;

static struct KeyCount *keyCount(QtvU32 groupId, QtvU32 streamId) {
    unsigned i;
    for (i = 0; i < keyCountsUsed; i++) {
        if (keyCounts[i].groupId == groupId && keyCounts[i].streamId == streamId)
            return &keyCounts[i];
    }
    if (keyCountsUsed == MAX_KEYS) return NULL;
    keyCounts[keyCountsUsed].groupId = groupId;
    keyCounts[keyCountsUsed].streamId = streamId;
    return &keyCounts[keyCountsUsed++];
}

/* Takes every complete message off the front of |sent|. */
static void takeMessages(void) {
    QtvU32 used = 0;
    while (sentLength - used >= 4) {
        const QtvU8 *m = sent + used;
        QtvU32 length = (QtvU32)m[0] | (QtvU32)m[1] << 8;
        if (length < 4) length = 4; /* never sent; keeps the loop going */
        if (sentLength - used < length) break;
        switch (m[2]) {
        case 0x80:
            received.replies++;
            received.lastReplyLength = length < sizeof received.lastReply ? length : 0;
            memcpy(received.lastReply, m, received.lastReplyLength);
            break;
        case 0x81: /* StreamAck: key, result, window */
            received.acks++;
            if (length >= 16 && le32(m + 12) != QTVMM_S_OK) received.refusedAcks++;
            break;
        case 0x82: /* StreamStatus: key, status */
            if (length >= 16 && keyCount(le32(m + 4), le32(m + 8)))
                keyCount(le32(m + 4), le32(m + 8))->live++;
            if (length >= 16 && le32(m + 12) == QTVMM_S_END_OF_STREAM) received.ends++;
            if (length >= 16 && le32(m + 12) == QTVMM_E_ABORT) received.aborts++;
            break;
        case 0x83:
        case 0x84: received.flowMessages++; break;
        default: received.upstream++; break;
        }
        used += length;
    }
    memmove(sent, sent + used, sentLength - used);
    sentLength -= used;
}

static QtvU32 QTVAPI reserveOutput(void *handle, QtvU32 length) {
    (void)handle;
    return sentLength + length <= sizeof sent ? 0 : 1;
}
static QtvU32 QTVAPI beginChannelFrame(void *handle, QtvU16 channel, QtvU32 pieceLength) {
    (void)handle;
    (void)channel;
    (void)pieceLength;
    return 0;
}
static QtvU32 QTVAPI appendOutput(void *handle, const QtvU8 *data, QtvU32 pieceLength) {
    (void)handle;
    memcpy(sent + sentLength, data, pieceLength);
    sentLength += pieceLength;
    return 0;
}
static QtvU32 QTVAPI commitOutput(void *handle) {
    (void)handle;
    framesWritten++;
    takeMessages();
    return 0;
}

static QtvU32 QTVAPI transportQuery(void *handle, QtvTransportInfoRecord *record, QtvU32 *size) {
    (void)handle;
    (void)size;
    if (record->infoClass == QTVMM_TRANSPORT_CLASS_CHANNEL_LOOKUP) {
        QtvChannelLookup *lookup = (QtvChannelLookup *)record->buffer;
        lookup->channelNumber =
            strcmp(lookup->name, "QTVMM  ") == 0 ? 5 : QTVMM_TRANSPORT_NO_CHANNEL;
    } else if (record->infoClass == QTVMM_TRANSPORT_CLASS_EVENT_STATE) {
        QtvTransportEventState *state = (QtvTransportEventState *)record->buffer;
        state->word0 = 0;
        state->stateSupported = 0;
    }
    return 0;
}
static QtvU32 QTVAPI transportSet(void *handle, QtvTransportInfoRecord *record, QtvU32 *size) {
    (void)handle;
    (void)size;
    if (record->infoClass == QTVMM_TRANSPORT_CLASS_CHANNEL_HOOK) {
        QtvChannelHook *hook = (QtvChannelHook *)record->buffer;
        dataArrival = hook->dataArrival;
        hookedInstance = hook->instance;
        hook->outputHandle = &outputHandle;
        hook->reserveOutput = reserveOutput;
        hook->appendOutput = appendOutput;
        hook->commitOutput = commitOutput;
        hook->beginChannelFrame = beginChannelFrame;
        hook->frameSize = outputHandle.frameSize;
    }
    return 0;
}
static const QtvTransportTable transportTable = {
    {NULL, NULL, NULL, NULL, NULL, NULL}, transportQuery, transportSet};

static const QtvDriverProcedures *driver;
static QtvInstanceRecord instance;

static void sleepMs(unsigned ms) {
    struct timespec pause;
    pause.tv_sec = 0;
    pause.tv_nsec = (long)ms * 1000000L;
    nanosleep(&pause, NULL);
}

/* Polls until a poll writes nothing. QTVMM_STATUS_NO_DATA says the poll has done its work,
 * whether it wrote a frame or found nothing queued; the host tells the two apart by its own
 * output procedures (CommitOutput was called). Answers the last poll's status. */
static QtvU32 drainPolls(void) {
    QtvU32 status;
    unsigned before;
    do {
        before = framesWritten;
        status = driver->poll(&instance, NULL, NULL);
    } while (status == QTVMM_STATUS_NO_DATA && framesWritten != before);
    return status;
}

/* Waits (5 s at most) until the engine has found the ring of stream (|groupId|, |streamId|)
 * empty twice, the second time after this call began, polling meanwhile. */
static unsigned waitDrained(QtvU32 groupId, QtvU32 streamId) {
    unsigned long before, now;
    unsigned waited = 0;
    if (!CEngineEmptyReads(groupId, streamId, &before)) return 0;
    while (CEngineEmptyReads(groupId, streamId, &now) && now < before + 2 && waited < 5000) {
        drainPolls();
        sleepMs(1);
        waited++;
    }
    return waited;
}

/* Counts a recorded StreamStatus of stream (|groupId|, |streamId|) and waits (5 s at most)
 * until the driver has sent as many, polling meanwhile. */
static void waitStatus(QtvU32 groupId, QtvU32 streamId) {
    struct KeyCount *count = keyCount(groupId, streamId);
    unsigned waited = 0;
    if (!count) return;
    count->recorded++;
    while (count->live < count->recorded && waited < 5000) {
        drainPolls();
        if (count->live >= count->recorded) break;
        sleepMs(1);
        waited++;
    }
}

/* A whole StreamControl packet (command 6, no more packets) with an item of tag |a| or |b|. */
static int controlHas(const QtvU8 *packet, QtvU32 length, QtvU32 a, QtvU32 b) {
    QtvU32 at, count, i;
    if (length < 4 + 12 || packet[2] != 6 || (packet[3] & 1) != 0) return 0;
    at = 4 + ((QtvU32)packet[12] | (QtvU32)packet[13] << 8);
    count = packet[14];
    for (i = 0; i < count && at + 8 <= length; i++) {
        QtvU32 size = le32(packet + at), tag = le32(packet + at + 4);
        if (tag == a || tag == b) return 1;
        if (size < 8) return 0;
        at += size;
    }
    return 0;
}

/* ---- Replaying a capture: pcap records, each a 4-byte pseudo-header (byte 0: 0 from the
 * server, 1 from the client) and one channel packet ---- */
static int replay(const char *path) {
    FILE *capture = fopen(path, "rb");
    QtvU8 header[24], record[16];
    static QtvU8 packet[65536 + 4];
    int sampleContinues = 0; /* the last SampleData packet had more to come */
    unsigned delivered = 0, refused = 0, pollErrors = 0, frame = 0, waited = 0;
    int swapped;
    QtvU32 magic, status;

    if (!capture) {
        fprintf(stderr, "c_host: --replay %s: cannot be read\n", path);
        return 0;
    }
    magic = fread(header, 1, sizeof header, capture) == sizeof header ? le32(header) : 0;
    swapped = magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u;
    if ((magic != 0xA1B2C3D4u && magic != 0xA1B23C4Du && !swapped) ||
        (swapped ? (QtvU32)header[23] | (QtvU32)header[22] << 8 : le32(header + 20)) != 147) {
        fprintf(stderr, "c_host: --replay %s: not a channel capture (pcap, link type 147)\n", path);
        fclose(capture);
        return 0;
    }
    while (fread(record, 1, sizeof record, capture) == sizeof record) {
        QtvU32 length = swapped ? (QtvU32)record[8] << 24 | (QtvU32)record[9] << 16 |
                                      (QtvU32)record[10] << 8 | record[11]
                                : le32(record + 8);
        frame++;
        if (length > sizeof packet || fread(packet, 1, length, capture) != length) {
            fprintf(stderr, "c_host: --replay %s: record %u is cut short\n", path, frame);
            fclose(capture);
            return 0;
        }
        if (length < 4) continue;
        if (packet[0] != 0) {
            /* The client's side of the recorded session. Where the server was asked to refill
             * a ring (a FlowLevel with a positive amount), the server went on sending only
             * after it; so does the replay, once the engine has drained that ring. */
            const QtvU8 *m = packet + 4;
            if (length >= 4 + 16 && m[2] == 0x83 && (QtvI32)le32(m + 12) > 0)
                waitDrained(le32(m + 4), le32(m + 8));
            /* The server answered a StreamStatus (a StopStream after an end, say) only after
             * it: wait for the driver's own. */
            if (length >= 4 + 16 && m[2] == 0x82) waitStatus(le32(m + 4), le32(m + 8));
            continue;
        }
        /* The server sent a started stream's samples against its estimate of the engine's
         * playback, which the replay does not keep to: a command of them waits until the
         * engine has read what the stream had, so that it fits the ring as it did then (a
         * command carries at most half a ring). */
        if (length >= 4 + 12 && packet[6] == 5 && !sampleContinues) {
            struct KeyCount *key = keyCount(le32(packet + 8), le32(packet + 12));
            if (key && key->started) waitDrained(key->groupId, key->streamId);
        }
        if (length >= 4 + 4 && packet[6] == 5) sampleContinues = (packet[7] & 1) != 0;
        if (controlHas(packet + 4, length - 4, QTVMM_CONTROL_TAG_START, QTVMM_CONTROL_TAG_START)) {
            struct KeyCount *key = keyCount(le32(packet + 8), le32(packet + 12));
            if (key) key->started = 1;
        }
        status = dataArrival(&instance, NULL, packet + 4, (QtvU16)(length - 4));
        delivered++;
        if (status != QTVMM_STATUS_OK) {
            if (!refused) fprintf(stderr, "c_host: frame %u refused: %u\n", frame, status);
            refused++;
        }
        if (drainPolls() != QTVMM_STATUS_NO_DATA) pollErrors++;
        /* A flush empties the ring while the engine's reader may hold the descriptor of a
         * sample it peeked before; the server's next samples came a network's time later, so
         * the replay lets the reader find the emptied ring first. */
        if (controlHas(packet + 4, length - 4, QTVMM_CONTROL_TAG_FLUSH,
                       QTVMM_CONTROL_TAG_FLUSH_ALSO))
            waitDrained(le32(packet + 8), le32(packet + 12));
    }
    fclose(capture);
    /* The engine reads on its own thread: wait (10 s at most) until it has read every started
     * stream to its end, polling out what it sends meanwhile (the groups' ends). */
    while (!CEngineIdle() && waited < 10000) {
        if (drainPolls() != QTVMM_STATUS_NO_DATA) pollErrors++;
        sleepMs(2);
        waited += 2;
    }
    if (drainPolls() != QTVMM_STATUS_NO_DATA) pollErrors++;
    printf("replay: %u packets delivered, %u refused, %u poll errors; received %u acks (%u "
           "refused), %u ends of stream, %u flow messages\n",
           delivered, refused, pollErrors, received.acks, received.refusedAcks, received.ends,
           received.flowMessages);
    return refused == 0 && pollErrors == 0 && CEngineIdle();
}

static void usage(FILE *out, const char *program) {
    fprintf(out, "usage: %s [--replay CAPTURE.pcap] [--out FOLDER] [PATH-TO-LIBRARY]\n", program);
}

int main(int argc, char **argv) {
    const char *path = NULL, *capture = NULL, *folder = NULL;
    void *library;
    QtvLoadProc load;
    QtvLoadRecord loadRecord;
    QtvOpenRecord open;
    QtvTransportLink link;
    QtvU16 recordSize = 0;
    QtvU32 status;
    QtvU8 query[20];
    CEngineFigures figures;
    int i;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0) {
            usage(stdout, argv[0]);
            return 0;
        } else if (strcmp(argv[i], "--replay") == 0 || strcmp(argv[i], "--out") == 0) {
            if (i + 1 == argc) {
                fprintf(stderr, "%s: option '%s' needs a value\n", argv[0], argv[i]);
                return 2;
            }
            if (argv[i][2] == 'r')
                capture = argv[++i];
            else
                folder = argv[++i];
        } else if (argv[i][0] == '-' || path) {
            fprintf(stderr, "%s: unknown %s '%s'\n", argv[0],
                    argv[i][0] == '-' ? "option" : "argument", argv[i]);
            usage(stderr, argv[0]);
            return 2;
        } else {
            path = argv[i];
        }
    }
#ifdef QTVMM_LIBRARY
    if (!path) path = QTVMM_LIBRARY;
#endif
    if (!path) {
        usage(stderr, argv[0]);
        return 2;
    }
    if (CEngineSetOutputFolder(folder) != 0) {
        fprintf(stderr, "%s: --out %s: the name is too long\n", argv[0], folder);
        return 2;
    }

    /* 1. Load the library, find Load and take the procedure table. */
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "c_host: %s\n", dlerror());
        return 1;
    }
    *(void **)(&load) = dlsym(library, "Load");
    check(load != NULL, "find Load", 0);
    if (!load) return 1;

    memset(&loadRecord, 0, sizeof loadRecord);
    loadRecord.hostInterface = QTVMM_TABLE(&hostInterface);
    status = load(&loadRecord);
    check(status == QTVMM_STATUS_OK && loadRecord.procedureCount == QTVMM_DRIVER_PROCEDURE_COUNT,
          "Load", status);
    if (status != QTVMM_STATUS_OK) return 1;
    driver = QTVMM_TYPED_TABLE(QtvDriverProcedures, loadRecord.procedures);

    /* 2. Open: the driver writes the QtvOpenRecord's size (24) through recordSize, finds and
     * hooks the channel and binds the service tables. */
    memset(&instance, 0, sizeof instance);
    memset(&open, 0, sizeof open);
    memset(&link, 0, sizeof link);
    link.procedures = (const QtvTransportProcedure *)(const void *)&transportTable;
    open.transport = &link;
    status = driver->open(&instance, &open, &recordSize);
    check(status == QTVMM_STATUS_OK && recordSize == 24 && instance.channelMask == (1u << 5),
          "MmOpen", status);
    check(dataArrival != NULL && hookedInstance == &instance, "data-arrival hook", 0);
    if (status != QTVMM_STATUS_OK || !dataArrival) return 1;

    /* 3. The transport delivers a packet: QueryProperties (packet header {20, 0, 0},
     * ListHeader {4, 1, 0}, property 0 as a 12-byte item with value 0). */
    memset(query, 0, sizeof query);
    query[0] = sizeof query;
    query[4] = 4;
    query[6] = 1;
    query[8] = 12;
    status = dataArrival(&instance, NULL, query, sizeof query);
    check(status == QTVMM_STATUS_OK, "deliver QueryProperties", status);

    /* 4. Poll the reply out: property 0 as the engine answers it (2). */
    status = drainPolls();
    check(status == QTVMM_STATUS_NO_DATA && received.replies == 1 &&
              received.lastReplyLength == 20 && received.lastReply[16] == 2,
          "MmPoll PropertiesReply", status);

    /* 5. A session from a capture, through the engine. */
    if (capture) check(replay(capture), "replay", 0);

    /* 6. Close (the engine releases what it still holds and ends its thread) and unload;
     * every block the driver took is back. */
    status = driver->close(&instance, NULL, NULL);
    check(status == QTVMM_STATUS_OK && instance.driver == NULL, "MmClose", status);
    status = driver->unload(NULL, &loadRecord);
    check(status == QTVMM_STATUS_OK && loadRecord.procedureCount == 0, "MmUnload", status);
    check(liveBlocks == 0, "no block left", (QtvU32)liveBlocks);

    CEngineGetFigures(&figures);
    printf("engine: %u streams accepted, %u refused, %u released; %llu samples (%llu bytes); "
           "%u groups ended, %u flushes, %u bad samples, %u write errors\n",
           figures.streamsAccepted, figures.streamsRefused, figures.streamsReleased,
           figures.samples, figures.bytes, figures.groupsEnded, figures.flushes, figures.badSamples,
           figures.writeErrors);
    check(figures.streamsReleased == figures.streamsAccepted + figures.streamsRefused &&
              figures.badSamples == 0 && figures.writeErrors == 0,
          "engine", 0);

    dlclose(library);
    if (failures) fprintf(stderr, "c_host: %d step(s) failed\n", failures);
    return failures ? 1 : 0;
}
