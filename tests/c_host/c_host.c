/*
 * c_host.c - a minimal host engine written in C99 against the public headers only.
 *
 * It loads the driver library through Load, offers the service tables the driver binds,
 * opens the channel on a small in-memory transport, delivers one property query, polls the
 * reply out, and closes. Exit status 0 when every step gave the expected result.
 *
 * Usage: c_host PATH-TO-LIBRARY
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "driver/host_services.h"
#include "driver/media_engine.h"

/* Tally of failed checks. Steps keep running after most failures, and the total decides the exit
   status and the last message. */
static int failures;

/* Only |ok| decides whether the step passed; |status| is just printed, so steps without a status
   of their own pass 0. */
static void check(int ok, const char *step, u32 status) {
    printf("%-28s %-6s status %u\n", step, ok ? "ok" : "FAILED", (unsigned)status);
    if (!ok) failures++;
}

/* ---- QTVMEM: malloc with a live-block count ---- */
static long liveBlocks;
static pthread_mutex_t countLock = PTHREAD_MUTEX_INITIALIZER;

/* The lock keeps the count exact when blocks are allocated and released on different threads. main
   expects zero after the driver is unloaded. */
static void countBlocks(long delta) {
    pthread_mutex_lock(&countLock);
    liveBlocks += delta;
    pthread_mutex_unlock(&countLock);
}
/* A zero size becomes one byte, because malloc(0) may return null and would then look like a
   failed allocation. On failure the result is 1, |*block| is null and nothing is counted. */
static u32 QTVAPI memAllocate(u32 one, u32 size, void **block) {
    (void)one;
    *block = malloc(size ? size : 1);
    if (!*block) return 1;
    countBlocks(1);
    return 0;
}
/* Lowers the count without looking at |block|, so each call must match one earlier successful
   allocation, zeroed or not. */
static u32 QTVAPI memRelease(u32 one, void *block) {
    (void)one;
    free(block);
    countBlocks(-1);
    return 0;
}
static u32 QTVAPI memAllocateZeroed(u32 one, u32 size, void **block) {
    (void)one;
    *block = calloc(1, size ? size : 1);
    if (!*block) return 1;
    countBlocks(1);
    return 0;
}
/* Services are found by position: allocate at 0, release at 2, zeroed allocate at 3. The NULL at 1
   holds the place of an entry this host does not offer. */
static void *const memTable[4] = {(void *)memAllocate, NULL, (void *)memRelease,
                                  (void *)memAllocateZeroed};

/* ---- QTVMEMINI: every setting at its default ---- */
static u32 QTVAPI iniReadInteger(const char *section, const char *key, u32 defaultValue) {
    (void)section;
    (void)key;
    return defaultValue;
}
static void *const iniTable[4] = {NULL, NULL, NULL, (void *)iniReadInteger};

/* ---- QTVSNC: recursive mutexes with the user count at byte offset 4 ---- */
typedef struct HostLock {
    /* Two 32-bit fields in front of the mutex put |users| at byte offset 4, so nothing may be
       inserted before it. */
    u32 magic;
    i32 users;
    pthread_mutex_t mutex;
} HostLock;

/* calloc starts |users| at zero. The mutex is recursive, so a thread that already holds the lock
   can enter it again without blocking itself. */
static u16 QTVAPI sncCreate(u32 one, void **handle) {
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
static void QTVAPI sncLock(void *handle, u32 one) {
    HostLock *lock = (HostLock *)handle;
    (void)one;
    /* Counted before the wait, so |users| covers waiting threads as well as the owner, and nested
       entries too. One owner inside twice plus one waiter gives 3. */
    __atomic_add_fetch(&lock->users, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_lock(&lock->mutex);
}
static void QTVAPI sncUnlock(void *handle) {
    HostLock *lock = (HostLock *)handle;
    pthread_mutex_unlock(&lock->mutex);
    /* Lowered only after the mutex is released, so the count does not reach zero while a thread
       still holds the lock. */
    __atomic_sub_fetch(&lock->users, 1, __ATOMIC_SEQ_CST);
}
static void *const sncTable[4] = {(void *)sncCreate, (void *)sncDestroy, (void *)sncLock,
                                  (void *)sncUnlock};

/* ---- QTVEVT: event objects that this host never signals ---- */
static int eventObject;
/* The handle is just a non-null address shared by all events. The worker and its argument are
   dropped, so this host never runs the worker. */
static u16 QTVAPI evtCreate(u32 one, EventWorkerProc worker, MmContext *argument,
                            void **handle) {
    (void)one;
    (void)worker;
    (void)argument;
    *handle = &eventObject;
    return 0;
}
static void QTVAPI evtDestroy(void **handle) { *handle = NULL; }
static void *const evtTable[2] = {(void *)evtCreate, (void *)evtDestroy};

/* ---- QTVSRCC: the host event hook ---- */
static HostEventHookProc registeredHook;
static u32 QTVAPI srccRegister(HostEventHookProc hook, InstanceRecord *instance,
                               u32 *registration) {
    (void)instance;
    registeredHook = hook;
    *registration = 1;
    return 0;
}
static u32 QTVAPI srccUnregister(u32 registration) {
    (void)registration;
    registeredHook = NULL;
    return 0;
}
/* Not const, unlike the other tables: main fills two entries by their header indexes before Load,
   and the rest stay null as static storage. */
static void *srccTable[36];

/* ---- QTVMMA: a media engine that answers property 0 with 7 ---- */
static u32 QTVAPI mmaGetProperties(ItemValue *entries, u32 count) {
    u32 i;
    for (i = 0; i < count; i++) {
        if (entries[i].tag == 0 && entries[i].value) *(u32 *)entries[i].value = 7;
    }
    return 0;
}
static u32 QTVAPI mmaSetProperties(ItemValue *entries, u32 count) {
    (void)entries;
    (void)count;
    return 0;
}
static u32 QTVAPI mmaShutdown(void) { return 0; }
static void *const mmaTable[8] = {(void *)mmaGetProperties, (void *)mmaSetProperties, NULL,
                                  NULL, NULL, NULL, (void *)mmaShutdown, NULL};

/* Every other table the driver binds and never calls. */
static void *const emptyTable[1] = {NULL};

/* An unknown name also succeeds and gets emptyTable, so binding does not fail for services this
   host lacks. That table has a single null entry, so nothing may be called through it. */
static u32 QTVAPI getServiceTable(const char *name, u32 zero, QtvServiceTable *table) {
    (void)zero;
    if (strcmp(name, "QTVMEM") == 0) *table = memTable;
    else if (strcmp(name, "QTVMEMINI") == 0) *table = iniTable;
    else if (strcmp(name, "QTVSNC") == 0) *table = sncTable;
    else if (strcmp(name, "QTVEVT") == 0) *table = evtTable;
    else if (strcmp(name, "QTVSRCC") == 0) *table = (QtvServiceTable)srccTable;
    else if (strcmp(name, "QTVMMA") == 0) *table = mmaTable;
    else *table = emptyTable;
    return 0;
}
static void *const hostInterface[3] = {NULL, NULL, (void *)getServiceTable};

/* ---- Transport: one channel, output collected into a buffer ---- */
typedef struct OutputHandle {
    u32 words[2];
    u16 frameSize; /* byte offset 8 */
    u16 unused;
} OutputHandle;

static OutputHandle outputHandle = {{0, 0}, 2049, 0};
static u8 sent[8192];
/* Both the number of bytes collected and the offset in |sent| where the next piece goes. */
static u32 sentLength;
static MmDataArrivalProc dataArrival;
static InstanceRecord *hookedInstance;

/* Accepts a length that still fits behind the bytes already collected: with 20 in the buffer, 8172
   is accepted and 8173 refused with 1. */
static u32 QTVAPI reserveOutput(void *handle, u32 length) {
    (void)handle;
    return sentLength + length <= sizeof sent ? 0 : 1;
}
static u32 QTVAPI beginChannelFrame(void *handle, u16 channel, u32 pieceLength) {
    (void)handle;
    (void)channel;
    (void)pieceLength;
    return 0;
}
/* Copies without checking for room, so the space must have been granted by reserveOutput first. */
static u32 QTVAPI appendOutput(void *handle, const u8 *data, u32 pieceLength) {
    (void)handle;
    memcpy(sent + sentLength, data, pieceLength);
    sentLength += pieceLength;
    return 0;
}
/* Nothing to flush: appendOutput has already placed the bytes in |sent|. */
static u32 QTVAPI commitOutput(void *handle) {
    (void)handle;
    return 0;
}

static u32 QTVAPI transportQuery(void *handle, TransportInfoRecord *record, u32 *size) {
    (void)handle;
    (void)size;
    if (record->infoClass == TRANSPORT_CLASS_CHANNEL_LOOKUP) {
        ChannelLookup *lookup = (ChannelLookup *)record->buffer;
        /* The name must match with its two trailing spaces. Channel 5 is what main later expects
           as bit 5 of channelMask, 1 << 5 = 32. */
        lookup->channelNumber = strcmp(lookup->name, "QTVMM  ") == 0 ? 5 : TRANSPORT_NO_CHANNEL;
    } else if (record->infoClass == TRANSPORT_CLASS_EVENT_STATE) {
        TransportEventState *state = (TransportEventState *)record->buffer;
        state->word0 = 0;
        state->stateSupported = 0;
    }
    return 0;
}
static u32 QTVAPI transportSet(void *handle, TransportInfoRecord *record, u32 *size) {
    (void)handle;
    (void)size;
    if (record->infoClass == TRANSPORT_CLASS_CHANNEL_HOOK) {
        /* The record carries data both ways: the driver's arrival procedure and instance are taken
           out, then the output handle, callbacks and frame size are filled in for the driver to
           use. */
        ChannelHook *hook = (ChannelHook *)record->buffer;
        dataArrival = hook->dataArrival;
        hookedInstance = hook->instance;
        hook->outputHandle = &outputHandle;
        hook->reserveOutput = reserveOutput;
        hook->appendOutput = appendOutput;
        hook->commitOutput = commitOutput;
        hook->beginChannelFrame = beginChannelFrame;
        hook->frameSize = 2049;
    }
    return 0;
}
static const TransportProcedure transportProcedures[8] = {NULL, NULL, NULL, NULL, NULL,
                                                          NULL, transportQuery, transportSet};

int main(int argc, char **argv) {
    void *library;
    LoadProc load;
    LoadRecord loadRecord;
    InstanceRecord instance;
    OpenRecord open;
    TransportLink link;
    u16 recordSize = 0;
    u32 status;
    u8 query[20];

    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH-TO-LIBRARY\n", argv[0]);
        return 2;
    }
    /* Must be done before Load, which receives the host interface these tables are reached
       through. */
    srccTable[QTVSRCC_REGISTER_HOOK] = (void *)srccRegister;
    srccTable[QTVSRCC_UNREGISTER_HOOK] = (void *)srccUnregister;

    /* RTLD_NOW resolves every function symbol here, so a missing one fails at this point with a
       message and not at a later call. */
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "c_host: %s\n", dlerror());
        return 1;
    }
    *(void **)(&load) = dlsym(library, "Load");
    check(load != NULL, "find Load", 0);
    if (!load) return 1;

    /* Zeroed so that fields this host does not set reach the driver as null or 0. */
    memset(&loadRecord, 0, sizeof loadRecord);
    loadRecord.hostInterface = hostInterface;
    status = load(&loadRecord);
    check(status == STATUS_OK && loadRecord.procedureCount == DRIVER_PROCEDURE_COUNT, "Load",
          status);

    memset(&instance, 0, sizeof instance);
    memset(&open, 0, sizeof open);
    memset(&link, 0, sizeof link);
    link.procedures = transportProcedures;
    open.transport = &link;
    status = ((MmOpenProc)loadRecord.procedures[DRIVER_PROC_OPEN])(&instance, &open, &recordSize);
    check(status == STATUS_OK && recordSize == 24 && instance.channelMask == (1u << 5), "MmOpen",
          status);
    check(dataArrival != NULL && hookedInstance == &instance, "data-arrival hook", 0);

    /* QueryProperties: packet header, ListHeader {4, 1, 0}, property 0 (size 12). */
    memset(query, 0, sizeof query);
    /* Single-byte stores are enough: the buffer is zeroed, the fields are little-endian and the
       values are below 256. The sizes add up as 4 for the packet header, 4 for the list header and
       12 for the property, 20 in all. */
    query[0] = sizeof query;
    query[2] = 0;
    query[4] = 4;
    query[6] = 1;
    query[8] = 12;
    query[12] = 0;
    /* Without a hook the step gets STATUS_FAILED, so it is reported as failed and no null pointer
       is called. */
    status = dataArrival ? dataArrival(&instance, NULL, query, sizeof query) : STATUS_FAILED;
    check(status == STATUS_OK, "deliver QueryProperties", status);

    {
        int polls = 0;
        /* Polls until bytes arrive or the status is something other than STATUS_NO_DATA, at most
           100 times, so a silent driver cannot hang the test. */
        do {
            status = ((MmPollProc)loadRecord.procedures[DRIVER_PROC_POLL])(&instance, NULL, NULL);
        } while (status == STATUS_NO_DATA && sentLength == 0 && ++polls < 100);
    }
    if (sentLength != 20) fprintf(stderr, "c_host: %u bytes sent\n", (unsigned)sentLength);
    /* The reply has the query's 20-byte layout, with the value at offset 16. The 7 there is the
       one mmaGetProperties wrote, which shows the query went through the media engine and back. */
    check(sentLength == 20 && sent[0] == 20 && sent[2] == 0x80 && sent[16] == 7,
          "MmPoll PropertiesReply", status);

    status = ((MmCloseProc)loadRecord.procedures[DRIVER_PROC_CLOSE])(&instance, NULL, NULL);
    check(status == STATUS_OK && instance.driver == NULL, "MmClose", status);
    status = ((MmUnloadProc)loadRecord.procedures[DRIVER_PROC_UNLOAD])(NULL, &loadRecord);
    check(status == STATUS_OK && loadRecord.procedureCount == 0, "MmUnload", status);
    /* Checked after close and unload, when the driver should have given back every block it took
       from memTable. */
    check(liveBlocks == 0, "no block left", (u32)liveBlocks);

    /* Comes last, since the procedures called above live in the library and are unmapped with it. */
    dlclose(library);
    if (failures) fprintf(stderr, "c_host: %d step(s) failed\n", failures);
    return failures ? 1 : 0;
}
