/*
 * host.c - a host engine's translation unit built against the installed headers alone, in the
 * common subset of C89 and C++98 (compiled as every C and C++ standard from those on). It fills every typed table with
 * procedures of the right signature and convention and calls the driver through its typed
 * procedure table, using only the names the headers export.
 */
#include <stddef.h>
#include <string.h>

#include <qtvmm/host_services.h>
#include <qtvmm/media_engine.h>

/* The host's own conversion of a buffer the transport receives (C++ hosts build with
 * -Wold-style-cast). */
#ifdef __cplusplus
#define HOST_BUFFER(type, pointer) static_cast<type *>(pointer)
#else
#define HOST_BUFFER(type, pointer) ((type *)(pointer))
#endif

/* QTVMEM */
static QtvU32 QTVAPI memAllocate(QtvU32 one, QtvU32 size, void **block) {
    (void)one;
    (void)size;
    *block = NULL;
    /* The nonzero result and the null block go together, so a caller that checks either one sees
       that nothing was allocated. */
    return 1;
}
static QtvU32 QTVAPI memRelease(QtvU32 one, void *block) {
    (void)one;
    (void)block;
    return 0;
}
/* The first and fourth entries have the same procedure type, so one function fills both; the
   second entry stays null. */
static const QtvMemTable memTable = {memAllocate, NULL, memRelease, memAllocate};

/* QTVMEMINI */
static QtvU32 QTVAPI iniReadInteger(const char *section, const char *key, QtvU32 value) {
    (void)section;
    (void)key;
    /* Handing the third argument back makes it act as the default: a read with 5 yields 5 whatever
       the section and key. */
    return value;
}
/* The inner braces fill the array of three slots that comes before the procedure; without it the
   procedure would land in the wrong member. */
static const QtvMemIniTable iniTable = {{NULL, NULL, NULL}, iniReadInteger};

/* QTVSNC */
static QtvU16 QTVAPI sncCreate(QtvU32 one, void **handle) {
    (void)one;
    *handle = NULL;
    return 1;
}
static void QTVAPI sncDestroy(void *handle) { (void)handle; }
static void QTVAPI sncLock(void *handle, QtvU32 one) {
    (void)handle;
    (void)one;
}
/* The second and fourth entries both take just the handle, so sncDestroy can stand in both. */
static const QtvSncTable sncTable = {sncCreate, sncDestroy, sncLock, sncDestroy};

/* QTVEVT */
static QtvU16 QTVAPI evtCreate(QtvU32 one, QtvEventWorkerProc worker, QtvMmContext *argument,
                               void **handle) {
    (void)one;
    (void)worker;
    (void)argument;
    *handle = NULL;
    return 1;
}
/* Takes the address of the handle, unlike sncDestroy, and so can clear the caller's variable. */
static void QTVAPI evtDestroy(void **handle) { *handle = NULL; }
static const QtvEvtTable evtTable = {evtCreate, evtDestroy};

/* QTVSRCC */
static QtvU32 QTVAPI srccRegister(QtvHostEventHookProc hook, QtvInstanceRecord *instance,
                                  QtvU32 *registration) {
    (void)hook;
    (void)instance;
    *registration = 1;
    return 0;
}
/* Pairs with srccRegister, which hands out 1 each time: 1 gives 0 (success), any other number
   gives 1. */
static QtvU32 QTVAPI srccUnregister(QtvU32 registration) { return registration != 1; }
static const QtvSrccTable srccTable = {{NULL}, srccRegister, srccUnregister};

/* QTVMMA */
static QtvU32 QTVAPI mmaProperties(QtvItemValue *entries, QtvU32 count) {
    (void)entries;
    /* An empty list is refused; the entries themselves are never read. */
    return count ? QTVMM_S_OK : QTVMM_E_INVALIDARG;
}
static QtvU32 QTVAPI mmaChangeFormat(QtvMmStream *stream, QtvItemValue *items, QtvU8 itemCount,
                                     QtvU32 parameter, QtvU32 zero) {
    (void)stream;
    (void)items;
    (void)itemCount;
    (void)parameter;
    (void)zero;
    return QTVMM_E_FAIL;
}
static QtvU32 QTVAPI mmaStreamOperation(QtvU32 operation, QtvMmStream *stream,
                                        QtvStreamSetupRecord *record) {
    /* The driver's callbacks are reached through the stream's context, so the host needs no
       link-time reference to the driver. */
    const QtvEngineCallbacks *callbacks = stream->context->callbacks;
    if (operation == QTVMM_MMA_OPERATION_CREATE) {
        /* The setup record is released before the ring is allocated, so it is given back on both
           outcomes and must not be used after this line. */
        callbacks->releaseSetupRecord(record);
        return callbacks->allocateRing(stream) == QTVMM_ALLOCATE_RING_DONE ? QTVMM_S_OK
                                                                           : QTVMM_E_OUTOFMEMORY;
    }
    /* Every operation other than create ends up here. The read passes no buffer and zero sizes, so
       only its status matters: end of stream becomes success, anything else becomes no sample. */
    return callbacks->sampleRingRead(stream->ring, NULL, 0, 0, 0) == QTVMM_S_END_OF_STREAM
               ? QTVMM_S_OK
               : QTVMM_E_NO_SAMPLE;
}
static QtvU32 QTVAPI mmaShutdown(void) { return QTVMM_S_OK; }
static QtvU32 QTVAPI mmaNotifyStream(QtvMmStream *stream, QtvItemValue *entries, QtvU32 count) {
    (void)stream;
    (void)entries;
    (void)count;
    return QTVMM_S_OK;
}
static const QtvMmaTable mmaTable = {mmaProperties,   mmaProperties,      {NULL, NULL},
                                     mmaChangeFormat, mmaStreamOperation, mmaShutdown,
                                     mmaNotifyStream};

/* HostInterface */
static QtvU32 QTVAPI getServiceTable(const char *name, QtvU32 zero, QtvServiceTable *table) {
    (void)zero;
    *table = NULL;
    /* strcmp compares whole names, so QTVMEMINI does not also match QTVMEM, and at most one of
       these tests succeeds. An unknown name leaves the null set above, which the return turns into
       1. */
    if (strcmp(name, "QTVMEM") == 0) *table = QTVMM_TABLE(&memTable);
    if (strcmp(name, "QTVMEMINI") == 0) *table = QTVMM_TABLE(&iniTable);
    if (strcmp(name, "QTVSNC") == 0) *table = QTVMM_TABLE(&sncTable);
    if (strcmp(name, "QTVEVT") == 0) *table = QTVMM_TABLE(&evtTable);
    if (strcmp(name, "QTVSRCC") == 0) *table = QTVMM_TABLE(&srccTable);
    if (strcmp(name, "QTVMMA") == 0) *table = QTVMM_TABLE(&mmaTable);
    return *table ? 0 : 1;
}
static const QtvHostInterface hostInterface = {{NULL, NULL}, getServiceTable};

/* The transport */
static QtvU32 QTVAPI transportQuery(void *handle, QtvTransportInfoRecord *record, QtvU32 *size) {
    (void)handle;
    /* The buffer is written only for this class, where it has to point to a QtvChannelLookup;
       other classes leave it untouched. */
    if (record->infoClass == QTVMM_TRANSPORT_CLASS_CHANNEL_LOOKUP)
        HOST_BUFFER(QtvChannelLookup, record->buffer)->channelNumber = QTVMM_TRANSPORT_NO_CHANNEL;
    /* The size is checked against the whole record, not the buffer inside it. */
    return *size == sizeof *record ? 0 : 1;
}
static const QtvTransportTable transportTable = {
    {NULL, NULL, NULL, NULL, NULL, NULL}, transportQuery, transportQuery};

/* Loads the driver through |load| and opens one instance through the typed procedure table. */
QtvU32 hostOpen(QtvLoadProc load, QtvInstanceRecord *instance);
QtvU32 hostOpen(QtvLoadProc load, QtvInstanceRecord *instance) {
    QtvLoadRecord record;
    QtvTransportLink link;
    QtvOpenRecord open;
    QtvU16 recordSize = 0;
    const QtvDriverProcedures *driver;
    QtvU32 status;

    /* Must come before hostInterface is set, or it would wipe the pointer. */
    memset(&record, 0, sizeof record);
    record.hostInterface = QTVMM_TABLE(&hostInterface);
    status = load(&record);
    /* The count is checked before the table is viewed as a QtvDriverProcedures, whose members are
       reached by position. */
    if (status != QTVMM_STATUS_OK || record.procedureCount != QTVMM_DRIVER_PROCEDURE_COUNT)
        return QTVMM_STATUS_FAILED;
    driver = QTVMM_TYPED_TABLE(QtvDriverProcedures, record.procedures);

    memset(&link, 0, sizeof link);
    link.procedures = QTVMM_TYPED_TABLE(QtvTransportProcedure, &transportTable);
    memset(&open, 0, sizeof open);
    /* The open record points at a local link, which stays valid through both open and close
       because they run before this function returns. */
    open.transport = &link;
    memset(instance, 0, sizeof *instance);
    status = driver->open(instance, &open, &recordSize);
    /* Only these two results skip the close. After any other, the caller gets the result of close,
       not that of open. */
    if (status == QTVMM_STATUS_NO_MEMORY || status == QTVMM_STATUS_INVALID_PARAMETER) return status;
    return driver->close(instance, NULL, NULL);
}
