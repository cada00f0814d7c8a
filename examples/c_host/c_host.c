/*
 * c_host.c - a minimal host engine in C99, written against the installed public headers alone.
 *
 * It loads the driver library and takes its procedure table from Load, offers the service
 * tables that the driver uses (memory, settings, locks, event objects, the event hook and a
 * media engine that answers one property), opens the channel on a small in-memory transport,
 * delivers one QueryProperties packet from the "server", polls the PropertiesReply out, closes
 * and unloads. It prints one line per step; exit status 0 when every step gave the expected
 * result, 1 when one did not, 2 for a bad command line.
 *
 *   c_host [PATH-TO-LIBRARY]   (default: the library the build found, QTVMM_LIBRARY)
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

#include <qtvmm/host_services.h>
#include <qtvmm/media_engine.h>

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

/* ---- QTVMMA: a media engine that answers property 0 with 7. Each entry's value points to
 * a 4-byte holder of the driver's, which holds the server's value on entry; the engine
 * writes its answer there. ---- */
static QtvU32 QTVAPI mmaGetProperties(QtvItemValue *entries, QtvU32 count) {
    QtvU32 i;
    for (i = 0; i < count; i++) {
        if (entries[i].tag == 0 && entries[i].value && entries[i].size == 4) {
            QtvU32 answer = 7;
            memcpy(entries[i].value, &answer, sizeof answer);
        }
    }
    return 0;
}
static QtvU32 QTVAPI mmaSetProperties(QtvItemValue *entries, QtvU32 count) {
    (void)entries;
    (void)count;
    return 0;
}
static QtvU32 QTVAPI mmaShutdown(void) { return 0; }
static const QtvMmaTable mmaTable = {
    .getProperties = mmaGetProperties, .setProperties = mmaSetProperties, .shutdown = mmaShutdown};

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
        *table = QTVMM_TABLE(&mmaTable);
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
static QtvU8 sent[8192];
static QtvU32 sentLength;
static unsigned framesWritten; /* CommitOutput calls: how a host sees that a poll wrote */
static QtvMmDataArrivalProc dataArrival;
static QtvInstanceRecord *hookedInstance;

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

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : NULL;
    void *library;
    QtvLoadProc load;
    const QtvDriverProcedures *driver;
    QtvLoadRecord loadRecord;
    QtvInstanceRecord instance;
    QtvOpenRecord open;
    QtvTransportLink link;
    QtvU16 recordSize = 0;
    QtvU32 status;
    QtvU8 query[20];

#ifdef QTVMM_LIBRARY
    if (!path) path = QTVMM_LIBRARY;
#endif
    if (argc > 2 || !path) {
        fprintf(stderr, "usage: %s PATH-TO-LIBRARY\n", argv[0]);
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

    /* 3. The transport delivers a packet: QueryProperties (packet header {20, 0, 0},
     * ListHeader {4, 1, 0}, property 0 as a 12-byte item with value 0). */
    memset(query, 0, sizeof query);
    query[0] = sizeof query;
    query[4] = 4;
    query[6] = 1;
    query[8] = 12;
    status = dataArrival ? dataArrival(&instance, NULL, query, sizeof query) : QTVMM_STATUS_FAILED;
    check(status == QTVMM_STATUS_OK, "deliver QueryProperties", status);

    /* 4. Poll. QTVMM_STATUS_NO_DATA says the poll has done its work, whether it wrote a frame
     * or found nothing queued; the host tells the two apart by its own output procedures
     * (CommitOutput was called). Poll until a poll writes nothing. */
    {
        int polls = 0;
        unsigned before;
        do {
            before = framesWritten;
            status = driver->poll(&instance, NULL, NULL);
        } while (status == QTVMM_STATUS_NO_DATA && framesWritten != before && ++polls < 100);
    }
    if (sentLength != 20) fprintf(stderr, "c_host: %u bytes sent\n", (unsigned)sentLength);
    check(status == QTVMM_STATUS_NO_DATA && framesWritten == 1 && sentLength == 20 &&
              sent[0] == 20 && sent[2] == 0x80 && sent[16] == 7,
          "MmPoll PropertiesReply", status);

    /* 5. Close and unload; every block the driver took is back. */
    status = driver->close(&instance, NULL, NULL);
    check(status == QTVMM_STATUS_OK && instance.driver == NULL, "MmClose", status);
    status = driver->unload(NULL, &loadRecord);
    check(status == QTVMM_STATUS_OK && loadRecord.procedureCount == 0, "MmUnload", status);
    check(liveBlocks == 0, "no block left", (QtvU32)liveBlocks);

    dlclose(library);
    if (failures) fprintf(stderr, "c_host: %d step(s) failed\n", failures);
    return failures ? 1 : 0;
}
