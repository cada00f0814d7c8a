// host_binding.cpp - the driver-wide service-table references and the one wrapper per host
// call. Each wrapper checks that the table and its entry exist before calling; a missing one
// answers the failure its declaration gives and calls nothing.
#include "driver/host_binding.h"

#include "platform/platform.h"

// Finds host procedures by index in tables of untyped pointers and calls them with the fixed
// arguments the host expects. Load stores gHostInterface, HostGetServiceTable uses it to fill the
// other table variables by name, and the wrappers look their entry up again at each call. A
// wrapper reached before its table is bound therefore takes its missing-entry path. No lock guards
// these variables here, so binding has to come before use.
QtvServiceTable gHostInterface;
// Null until bound. MmOpen binds the first seventeen; gQtvSnc, gQtvSrcc and gQtvEvt are not in its
// list.
QtvServiceTable gQtvMem, gQtvModule, gQtvClib, gQtvMouse, gQtvTmr, gQtvLog, gQtvMemIni, gQtvKbd,
    gQtvOs, gQtvWnd, gQtvEng, gVpLibSublst, gQtvFile, gQtvPath, gQtvGraph, gQtvSca, gQtvMma,
    gQtvSnc, gQtvSrcc, gQtvEvt;

// Entry |index| of |table| cast to |Proc|, or null when the table or the entry is missing.
template <typename Proc>
static Proc Entry(QtvServiceTable table, unsigned index) {
    if (!table || !table[index]) return nullptr;
    return (Proc)table[index];
}

// Result of a host call that could not be made.
static const u32 kNoEntry = STATUS_FAILED;
// Mutex and event creation answer in 16 bits, where nonzero means failure.
static const u16 kNoEntry16 = 1;

u32 HostGetServiceTable(const char *name, QtvServiceTable *table) {
    GetServiceTableProc get =
        Entry<GetServiceTableProc>(gHostInterface, HOST_INTERFACE_GET_SERVICE_TABLE);
    if (!get || !name || !table) return STATUS_FAILED;
    return get(name, 0, table);
}

// ---- QTVMEM ----

u32 HostMemAllocate(u32 size, void **block) {
    QtvMemAllocateProc allocate = Entry<QtvMemAllocateProc>(gQtvMem, QTVMEM_ALLOCATE);
    if (!block) return kNoEntry;
    *block = nullptr;
    if (!allocate) return kNoEntry;
    return allocate(1, size, block);
}

u32 HostMemAllocateZeroed(u32 size, void **block) {
    QtvMemAllocateZeroedProc allocate =
        Entry<QtvMemAllocateZeroedProc>(gQtvMem, QTVMEM_ALLOCATE_ZEROED);
    if (!block) return kNoEntry;
    *block = nullptr;
    if (!allocate) return kNoEntry;
    return allocate(1, size, block);
}

u32 HostMemRelease(void *block) {
    QtvMemReleaseProc release = Entry<QtvMemReleaseProc>(gQtvMem, QTVMEM_RELEASE);
    if (!release) return kNoEntry;
    return release(1, block);
}

// ---- QTVMEMINI ----

u32 HostReadInteger(const char *section, const char *key, u32 defaultValue) {
    QtvMemIniReadIntegerProc read =
        Entry<QtvMemIniReadIntegerProc>(gQtvMemIni, QTVMEMINI_READ_INTEGER);
    if (!read) return defaultValue;
    return read(section, key, defaultValue);
}

// ---- QTVSNC ----

u16 HostMutexCreate(void **handle) {
    QtvSncCreateMutexProc create = Entry<QtvSncCreateMutexProc>(gQtvSnc, QTVSNC_CREATE_MUTEX);
    if (!handle) return kNoEntry16;
    *handle = nullptr;
    if (!create) return kNoEntry16;
    u16 result = create(1, handle);
    if (result != 0) *handle = nullptr;
    return result;
}

void HostMutexDestroy(void *handle) {
    QtvSncDestroyMutexProc destroy = Entry<QtvSncDestroyMutexProc>(gQtvSnc, QTVSNC_DESTROY_MUTEX);
    if (destroy && handle) destroy(handle);
}

void HostMutexLock(void *handle) {
    QtvSncLockProc lock = Entry<QtvSncLockProc>(gQtvSnc, QTVSNC_LOCK);
    if (lock && handle) lock(handle, 1);
}

void HostMutexUnlock(void *handle) {
    QtvSncUnlockProc unlock = Entry<QtvSncUnlockProc>(gQtvSnc, QTVSNC_UNLOCK);
    if (unlock && handle) unlock(handle);
}

i32 HostMutexUserCount(void *handle) {
    if (!handle) return 0;
    // The host changes the count from its own threads.
    const i32 *count = (const i32 *)((u8 *)handle + QTVSNC_USER_COUNT_OFFSET);
    return (i32)AtomicLoad32((const u32 *)count);
}

// ---- QTVEVT ----

u16 HostEventCreate(EventWorkerProc worker, MmContext *context, void **handle) {
    QtvEvtCreateEventProc create = Entry<QtvEvtCreateEventProc>(gQtvEvt, QTVEVT_CREATE_EVENT);
    if (!create || !handle) return kNoEntry16;
    u16 result = create(1, worker, context, handle);
    if (result != 0) *handle = nullptr;  // nothing to destroy later
    return result;
}

void HostEventDestroy(void **handle) {
    QtvEvtDestroyEventProc destroy = Entry<QtvEvtDestroyEventProc>(gQtvEvt, QTVEVT_DESTROY_EVENT);
    if (destroy && handle) destroy(handle);
}

// ---- QTVSRCC ----

u32 HostHookRegister(HostEventHookProc hook, InstanceRecord *instance, u32 *registration) {
    QtvSrccRegisterHookProc reg = Entry<QtvSrccRegisterHookProc>(gQtvSrcc, QTVSRCC_REGISTER_HOOK);
    if (!reg || !registration) return kNoEntry;
    return reg(hook, instance, registration);
}

u32 HostHookUnregister(u32 registration) {
    QtvSrccUnregisterHookProc unreg =
        Entry<QtvSrccUnregisterHookProc>(gQtvSrcc, QTVSRCC_UNREGISTER_HOOK);
    if (!unreg) return kNoEntry;
    return unreg(registration);
}

// ---- QTVMMA ----

u32 MmaGetProperties(ItemValue *entries, u32 count) {
    MmaGetPropertiesProc call = Entry<MmaGetPropertiesProc>(gQtvMma, QTVMMA_GET_PROPERTIES);
    // Media engine results are HRESULTs, hence E_FAIL: STATUS_FAILED (1000) has the top bit clear
    // and would read as success.
    return call ? call(entries, count) : E_FAIL;
}

u32 MmaSetProperties(ItemValue *entries, u32 count) {
    MmaSetPropertiesProc call = Entry<MmaSetPropertiesProc>(gQtvMma, QTVMMA_SET_PROPERTIES);
    return call ? call(entries, count) : E_FAIL;
}

u32 MmaChangeFormat(MmStream *stream, ItemValue *items, u8 itemCount, u32 parameter) {
    MmaChangeFormatProc call = Entry<MmaChangeFormatProc>(gQtvMma, QTVMMA_CHANGE_FORMAT);
    // The entry's fifth argument is fixed at 0 and not offered to callers.
    return call ? call(stream, items, itemCount, parameter, 0) : E_FAIL;
}

u32 MmaStreamOperation(u32 operation, MmStream *stream, StreamSetupRecord *record) {
    MmaStreamOperationProc call = Entry<MmaStreamOperationProc>(gQtvMma, QTVMMA_STREAM_OPERATION);
    return call ? call(operation, stream, record) : E_FAIL;
}

u32 MmaShutdown() {
    MmaShutdownProc call = Entry<MmaShutdownProc>(gQtvMma, QTVMMA_SHUTDOWN);
    return call ? call() : E_FAIL;
}

// The engine may release the stream during this call, so callers hold a reference across it, as
// StateNoticePendingFrom does.
u32 MmaNotifyStream(MmStream *stream, ItemValue *entries, u32 count) {
    MmaNotifyStreamProc call = Entry<MmaNotifyStreamProc>(gQtvMma, QTVMMA_NOTIFY_STREAM);
    return call ? call(stream, entries, count) : E_FAIL;
}

// Results: the transport procedure's own result, unchanged; STATUS_NO_TRANSPORT when there is
// no link, no procedure table or no entry at |index| (nothing is called).
u32 CallTransportProcedure(InstanceRecord *instance, u16 index, TransportInfoRecord *record,
                           u32 *size) {
    if (!instance || !instance->transport) return STATUS_NO_TRANSPORT;
    const TransportLink *link = instance->transport;
    if (!link->procedures || !link->procedures[index]) return STATUS_NO_TRANSPORT;
    return link->procedures[index](link->transportHandle, record, size);
}
