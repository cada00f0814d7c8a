/*
 * wrong_signature.c - a host procedure whose signature or calling convention does not match
 * its typed table entry must not compile. WRONG_CASE selects the mismatch; case 0 is the same
 * file with every procedure right, which compiles.
 */
#include <stddef.h>

#include <qtvmm/host_services.h>
#include <qtvmm/media_engine.h>

#ifndef WRONG_CASE
#define WRONG_CASE 0
#endif

#if defined(_WIN32)
#define WRONG_CONVENTION __stdcall
#else
#define WRONG_CONVENTION __attribute__((stdcall))
#endif

/* 1: QTVMEM allocate takes a u16 size. */
#if WRONG_CASE == 1
static QtvU32 QTVAPI allocate(QtvU32 one, QtvU16 size, void **block) {
#else
static QtvU32 QTVAPI allocate(QtvU32 one, QtvU32 size, void **block) {
#endif
    (void)one;
    (void)size;
    *block = NULL;
    return 1;
}
static QtvU32 QTVAPI release(QtvU32 one, void *block) {
    (void)one;
    (void)block;
    return 0;
}
static const QtvMemTable memTable = {allocate, NULL, release, allocate};

/* 2: the HostInterface's GetServiceTable takes a name it may change. */
#if WRONG_CASE == 2
static QtvU32 QTVAPI getServiceTable(char *name, QtvU32 zero, QtvServiceTable *table) {
#else
static QtvU32 QTVAPI getServiceTable(const char *name, QtvU32 zero, QtvServiceTable *table) {
#endif
    (void)name;
    (void)zero;
    *table = NULL;
    return 1;
}
static const QtvHostInterface hostInterface = {{NULL, NULL}, getServiceTable};

/* 3: MmaChangeFormat takes a u32 item count. */
#if WRONG_CASE == 3
static QtvU32 QTVAPI changeFormat(QtvMmStream *stream, QtvItemValue *items, QtvU32 itemCount,
                                  QtvU32 parameter, QtvU32 zero) {
#else
static QtvU32 QTVAPI changeFormat(QtvMmStream *stream, QtvItemValue *items, QtvU8 itemCount,
                                  QtvU32 parameter, QtvU32 zero) {
#endif
    (void)stream;
    (void)items;
    (void)itemCount;
    (void)parameter;
    (void)zero;
    return QTVMM_E_FAIL;
}

/* 4: MmaShutdown returns nothing. */
#if WRONG_CASE == 4
static void QTVAPI engineShutdown(void) {}
#else
static QtvU32 QTVAPI engineShutdown(void) { return QTVMM_S_OK; }
#endif
static QtvU32 QTVAPI properties(QtvItemValue *entries, QtvU32 count) {
    (void)entries;
    return count ? QTVMM_S_OK : QTVMM_E_FAIL;
}
static QtvU32 QTVAPI streamOperation(QtvU32 operation, QtvMmStream *stream,
                                     QtvStreamSetupRecord *record) {
    (void)operation;
    (void)stream;
    (void)record;
    return QTVMM_S_OK;
}
static QtvU32 QTVAPI notifyStream(QtvMmStream *stream, QtvItemValue *entries, QtvU32 count) {
    (void)stream;
    (void)entries;
    (void)count;
    return QTVMM_S_OK;
}
static const QtvMmaTable mmaTable = {properties,      properties,     {NULL, NULL}, changeFormat,
                                     streamOperation, engineShutdown, notifyStream};

/* 5: the transport's query information takes a u16 size. */
#if WRONG_CASE == 5
static QtvU32 QTVAPI query(void *handle, QtvTransportInfoRecord *record, QtvU16 *size) {
#else
static QtvU32 QTVAPI query(void *handle, QtvTransportInfoRecord *record, QtvU32 *size) {
#endif
    (void)handle;
    (void)record;
    return *size == 12 ? 0 : 1;
}
static const QtvTransportTable transportTable = {
    {NULL, NULL, NULL, NULL, NULL, NULL}, query, query};

/* 6: QTVEVT createEvent takes a worker of another type. */
#if WRONG_CASE == 6
static QtvU16 QTVAPI createEvent(QtvU32 one, QtvU32(QTVAPI *worker)(void *), QtvMmContext *argument,
                                 void **handle) {
#else
static QtvU16 QTVAPI createEvent(QtvU32 one, QtvEventWorkerProc worker, QtvMmContext *argument,
                                 void **handle) {
#endif
    (void)one;
    (void)worker;
    (void)argument;
    *handle = NULL;
    return 1;
}
static void QTVAPI destroyEvent(void **handle) { *handle = NULL; }
static const QtvEvtTable evtTable = {createEvent, destroyEvent};

/* 7 (32-bit x86): QTVSNC lock with the callee-cleans convention instead of QTVAPI. */
#if WRONG_CASE == 7
static void WRONG_CONVENTION lock(void *handle, QtvU32 one) {
#else
static void QTVAPI lock(void *handle, QtvU32 one) {
#endif
    (void)handle;
    (void)one;
}
static QtvU16 QTVAPI createMutex(QtvU32 one, void **handle) {
    (void)one;
    *handle = NULL;
    return 1;
}
static void QTVAPI unlock(void *handle) { (void)handle; }
static const QtvSncTable sncTable = {createMutex, unlock, lock, unlock};

/* The tables, so that none is unused. */
const void *typedTable(int which);
const void *typedTable(int which) {
    switch (which) {
    case 0: return &memTable;
    case 1: return &hostInterface;
    case 2: return &mmaTable;
    case 3: return &transportTable;
    case 4: return &evtTable;
    case 5: return &sncTable;
    default: return NULL;
    }
}
