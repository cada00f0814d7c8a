// reference_host.cpp - the host engine itself: loading the driver, the HostInterface and its
// named service tables, and the driver's procedures called as a host engine calls them.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>  // first: its result-code macros win over the driver's fallbacks
// Two system status names collide with the driver's status codes.
#undef STATUS_NO_MEMORY
#undef STATUS_INVALID_PARAMETER
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/host_internal.h"

namespace qtvhost {
namespace {

// The one host that exists, claimed by the constructor and given up at the end of the destructor.
// Procedures the driver calls get no host argument, so GetServiceTable finds its host here.
std::atomic<ReferenceHost *> g_current{nullptr};
// Set through HostNoteContext when the media engine accepts a create. It is a borrowed pointer
// that Context() falls back on, so it is cleared when a close empties the instance record and at
// both ends of a host's life.
std::atomic<MmContext *> g_notedContext{nullptr};
std::atomic<QtvServiceTable> g_mediaTable{nullptr};  // another QTVMMA table, or null

// Guards g_violations, since breaches can be recorded from whichever thread calls into the host.
std::mutex g_violationLock;
std::vector<std::string> g_violations;

// These three belong to the process, not to a host. The constructor and the destructor both reset
// them, so one host's state does not reach the next.
HostMemory g_memory;
HostSettings g_settings;
HostTransport g_transport;

// Fills the seven slots a driver has no business calling. It answers 1, the same failure value
// GetServiceTable uses, and leaves the breach in the violation list for the test to find.
u32 QTVAPI HostInterfaceUnused() {
    HostRecordViolation("HostInterface: an entry other than 2 was called");
    return 1;
}

// Declared ahead of its body because the table below needs its address, while the body needs
// ReferenceHost::Impl, which is defined later.
u32 QTVAPI GetServiceTable(const char *name, u32 zero, QtvServiceTable *table);

QtvTableEntry g_hostInterface[8] = {
    (QtvTableEntry)&HostInterfaceUnused, (QtvTableEntry)&HostInterfaceUnused,
    (QtvTableEntry)&GetServiceTable,     (QtvTableEntry)&HostInterfaceUnused,
    (QtvTableEntry)&HostInterfaceUnused, (QtvTableEntry)&HostInterfaceUnused,
    (QtvTableEntry)&HostInterfaceUnused, (QtvTableEntry)&HostInterfaceUnused,
};

// Tables the driver binds and never calls: each entry records a violation.
const char *const kUnusedNames[] = {
    "QTVMODULE", "QTVCLIB", "QTVMOUSE",      "QTVTMR",  "QTVLOG",  "QTVKBD",   "QTVOS",
    "QTVWND",    "QTVENG",  "VP.LIB.SUBLST", "QTVFILE", "QTVPATH", "QTVGRAPH", "QTVSCA",
};
const size_t kUnusedCount = sizeof kUnusedNames / sizeof kUnusedNames[0];

u32 QTVAPI UnusedTableEntry() {
    HostRecordViolation("a service table the driver never calls was called");
    return 1;
}

// One table of 16 entries for each name in kUnusedNames, at the same index. The constructor fills
// every slot during static initialisation, so a stray call within a table ends in UnusedTableEntry
// and not in a null jump.
struct UnusedTables {
    QtvTableEntry entries[kUnusedCount][16];
    UnusedTables() {
        for (auto &table : entries)
            for (QtvTableEntry &entry : table) entry = (QtvTableEntry)&UnusedTableEntry;
    }
};
UnusedTables g_unusedTables;

// Names match exactly, case included. An unknown name gives null, which GetServiceTable turns into
// result 1.
QtvServiceTable FindTable(const std::string &name) {
    if (name == "QTVMEM") return HostMemoryTable();
    if (name == "QTVMEMINI") return HostSettingsTable();
    if (name == "QTVSNC") return HostSyncTable();
    if (name == "QTVEVT") return HostEventTable();
    if (name == "QTVSRCC") return HostSrccTable();
    if (name == "QTVMMA") {
        // The pointer is loaded once and that same value is tested and returned, so a concurrent
        // UseMediaEngineTable cannot slip a null in between.
        if (QtvServiceTable other = g_mediaTable.load()) return other;
        return (QtvServiceTable)HostMediaEngineTable();
    }
    for (size_t i = 0; i < kUnusedCount; i++)
        if (name == kUnusedNames[i]) return g_unusedTables.entries[i];
    return nullptr;
}

}  // namespace

// State of one host. Its records live on the heap with it, so their addresses stay fixed for as
// long as the driver may hold them.
struct ReferenceHost::Impl {
    HostConfig config;
    LoadRecord record{};
    // Doubles as the mark that a driver is loaded: LoadDriver and UseDriver refuse while it is
    // set, and UnloadDriver does nothing while it is null.
    QtvServiceTable procedures = nullptr;  // kept after MmUnload withdraws it from the record
    InstanceRecord instance{};
    OpenRecord open{};
    TransportLink link{};
    // Null when the driver came through UseDriver, which has no library to free at unload.
    void *library = nullptr;
    // Guards the two maps below; mutable so that the const ServiceTableLookups can take it.
    mutable std::mutex lookupLock;
    std::map<std::string, uint64_t> lookups;
    std::map<std::string, uint32_t> failures;
    HostMediaEngine engine{};

    // Gives procedure number index, or null while no driver is loaded, which callers answer with
    // STATUS_FAILED. The cast is unchecked: T must be the type that belongs to that index.
    template <typename T>
    T Proc(int index) const {
        return procedures ? reinterpret_cast<T>(procedures[index]) : nullptr;
    }
    // A channel counts as open while the instance record holds a driver pointer, so the answer
    // follows the record and not the status of the last open or close.
    bool Open() const { return procedures && instance.driver; }
};

namespace {

// Answers 0 and stores the table, or answers non-zero and leaves the caller's pointer untouched. A
// result set by FailServiceTable is returned before the name is looked up, so it works for known
// and unknown names alike.
u32 QTVAPI GetServiceTable(const char *name, u32 zero, QtvServiceTable *table) {
    ReferenceHost *host = g_current.load();
    if (!host) return 1;
    if (!name) {
        HostRecordViolation("GetServiceTable with a null name");
        return 1;
    }
    ReferenceHost::Impl *impl = host->impl();
    uint32_t failure = 0;
    {
        // The lookup is counted before the later checks, so refused and unknown names count too.
        // The lock ends with this block and is not held while violations are recorded or tables
        // searched.
        std::lock_guard<std::mutex> guard(impl->lookupLock);
        impl->lookups[name]++;
        auto it = impl->failures.find(name);
        if (it != impl->failures.end()) failure = it->second;
    }
    // A wrong second argument is only noted; the lookup still goes on and can succeed.
    if (zero != 0)
        HostRecordViolation(std::string("GetServiceTable(") + name + ") second argument not 0");
    if (!table) {
        HostRecordViolation(std::string("GetServiceTable(") + name + ") without a result pointer");
        return 1;
    }
    if (failure != 0) return failure;
    QtvServiceTable found = FindTable(name);
    if (!found) return 1;
    *table = found;
    return 0;
}

}  // namespace

// ---- Internal services ----

ReferenceHost *HostCurrent() { return g_current.load(); }
HostMemory &HostMemoryInstance() { return g_memory; }
HostSettings &HostSettingsInstance() { return g_settings; }
HostTransport &HostTransportInstance() { return g_transport; }
void HostNoteContext(MmContext *context) { g_notedContext.store(context); }

void HostRecordViolation(const std::string &what) {
    std::lock_guard<std::mutex> guard(g_violationLock);
    g_violations.push_back(what);
}

std::vector<std::string> HostViolations() {
    std::lock_guard<std::mutex> guard(g_violationLock);
    return g_violations;
}

void HostClearViolations() {
    std::lock_guard<std::mutex> guard(g_violationLock);
    g_violations.clear();
}

// ---- ReferenceHost ----

ReferenceHost::ReferenceHost(const HostConfig &config) : impl_(new Impl()) {
    ReferenceHost *expected = nullptr;
    // The exchange tests and claims the slot in one step, so two hosts built at once cannot both
    // pass. A second host has to stop here, because the resets below would wipe the shared state
    // of the first.
    if (!g_current.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "ReferenceHost: only one host may exist at a time\n");
        std::abort();
    }
    impl_->config = config;
    g_notedContext.store(nullptr);
    g_mediaTable.store(nullptr);
    HostClearViolations();
    HostMemoryReset();
    HostSettingsReset();
    HostSyncReset();
    HostTransportReset(config.transport);
    HostMediaEngineReset();
    // Has to follow HostMediaEngineReset, which puts the configuration back to its defaults.
    impl_->engine.Config() = config.engine;
    HostTransportFillLink(&impl_->link);
    impl_->open.transport = &impl_->link;
}

// Teardown runs from the driver outwards: channel, event threads, driver, then the host's
// services. The violation report comes after the unload, so breaches made while closing and
// unloading are listed too.
ReferenceHost::~ReferenceHost() {
    if (impl_->Open()) CloseChannel();
    HostStopEventThreads();
    if (impl_->procedures) UnloadDriver();
    // QTVMM_HOST_VIOLATIONS=1 lists every contract breach on stderr (for whole-suite checks).
    const char *report = std::getenv("QTVMM_HOST_VIOLATIONS");
    if (report && *report == '1')
        for (const std::string &what : HostViolations())
            std::fprintf(stderr, "host violation: %s\n", what.c_str());
    HostMediaEngineReset();
    HostSyncReset();
    HostTransportReset(TransportConfig());
    HostSettingsReset();
    HostMemoryReset();
    g_notedContext.store(nullptr);
    g_mediaTable.store(nullptr);
    // Cleared after the resets: HostMediaEngineReset joins player threads that reach the engine
    // object through this pointer, and once it is null another host may be built on the shared
    // state. It is also null before the Impl behind it is freed.
    g_current.store(nullptr);
    delete impl_;
}

ReferenceHost *ReferenceHost::Current() { return g_current.load(); }

// An environment path wins over the one set at build time, which wins over the bare platform name.
// An empty variable counts as unset.
std::string ReferenceHost::DefaultLibraryPath() {
    const char *env = std::getenv("QTVMM_LIBRARY");
    if (env && *env) return env;
#if defined(QTVMM_DEFAULT_LIBRARY)
    return QTVMM_DEFAULT_LIBRARY;
#elif defined(_WIN32)
    return "qtvmm.dll";
#else
    return "libqtvmm.so";
#endif
}

// Calls Load with a fresh record and accepts the driver only if the status, the procedure count
// and the table are all right. A result of 1 with no procedures and a null table reads "Load
// answered 1 with 0 procedures and no table".
static bool CallLoad(ReferenceHost::Impl *impl, LoadProc load, std::string *error) {
    impl->record = LoadRecord();
    impl->record.hostInterface = g_hostInterface;
    u32 result = load(&impl->record);
    if (result != STATUS_OK || impl->record.procedureCount != DRIVER_PROCEDURE_COUNT ||
        !impl->record.procedures) {
        if (error) {
            char text[120];
            std::snprintf(text, sizeof text, "Load answered %u with %u procedures%s",
                          (unsigned)result, (unsigned)impl->record.procedureCount,
                          impl->record.procedures ? "" : " and no table");
            *error = text;
        }
        return false;
    }
    // Set only on success, so a failed load leaves the host free to try another driver.
    impl->procedures = impl->record.procedures;
    return true;
}

// Loads the library, finds its Load export and runs it through CallLoad. On failure the library is
// released here, because UnloadDriver returns early when no procedures were kept. The error
// pointer may be null.
bool ReferenceHost::LoadDriver(const std::string &path, std::string *error) {
    if (impl_->procedures) {
        if (error) *error = "a driver is already loaded";
        return false;
    }
    std::string file = path.empty() ? DefaultLibraryPath() : path;
#if defined(_WIN32)
    HMODULE library = LoadLibraryA(file.c_str());
    if (!library) {
        if (error)
            *error = "LoadLibraryA(" + file + ") failed, error " +
                     std::to_string((unsigned long)GetLastError());
        return false;
    }
    FARPROC symbol = GetProcAddress(library, "Load");
    if (!symbol) {
        if (error) *error = file + " has no export Load";
        FreeLibrary(library);
        return false;
    }
    LoadProc load = reinterpret_cast<LoadProc>(reinterpret_cast<void *>(symbol));
    if (!CallLoad(impl_, load, error)) {
        FreeLibrary(library);
        return false;
    }
    impl_->library = library;
#else
    // RTLD_NOW resolves all symbols here, so a missing one fails the load instead of a later call.
    void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // Read once and kept, because dlerror forgets its message after handing it out.
        const char *why = dlerror();
        if (error) *error = "dlopen(" + file + ") failed: " + (why ? why : "?");
        return false;
    }
    void *symbol = dlsym(library, "Load");
    if (!symbol) {
        if (error) *error = file + " has no symbol Load";
        dlclose(library);
        return false;
    }
    if (!CallLoad(impl_, reinterpret_cast<LoadProc>(symbol), error)) {
        dlclose(library);
        return false;
    }
    impl_->library = library;
#endif
    return true;
}

bool ReferenceHost::UseDriver(LoadProc load) {
    if (impl_->procedures || !load) return false;
    return CallLoad(impl_, load, nullptr);
}

// Safe to repeat: without procedures it returns at once. The order matters, since closing,
// stopping workers and the unload procedure all need the library's code still mapped.
void ReferenceHost::UnloadDriver() {
    if (!impl_->procedures) return;
    if (impl_->Open()) CloseChannel();
    // No worker of the library may run once it is gone.
    HostStopEventThreads();
    MmUnloadProc unload = impl_->Proc<MmUnloadProc>(DRIVER_PROC_UNLOAD);
    // The driver gets back the same record that Load filled.
    if (unload) unload(nullptr, &impl_->record);
    impl_->procedures = nullptr;
    if (impl_->library) {
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(impl_->library));
#else
        dlclose(impl_->library);
#endif
        impl_->library = nullptr;
    }
}

// Sets the result that later lookups of this name fail with; 0 removes it. Tables the driver has
// already bound are not affected.
void ReferenceHost::FailServiceTable(const std::string &name, uint32_t result) {
    std::lock_guard<std::mutex> guard(impl_->lookupLock);
    if (result == 0)
        impl_->failures.erase(name);
    else
        impl_->failures[name] = result;
}

uint64_t ReferenceHost::ServiceTableLookups(const std::string &name) const {
    std::lock_guard<std::mutex> guard(impl_->lookupLock);
    // Uses find, as operator[] would add an entry for a name never looked up and cannot be used on
    // a const map.
    auto it = impl_->lookups.find(name);
    return it == impl_->lookups.end() ? 0 : it->second;
}

LoadRecord &ReferenceHost::Record() { return impl_->record; }
QtvServiceTable ReferenceHost::Procedures() const { return impl_->procedures; }
InstanceRecord &ReferenceHost::Instance() { return impl_->instance; }
OpenRecord &ReferenceHost::Open() { return impl_->open; }
TransportLink &ReferenceHost::Link() { return impl_->link; }

uint32_t ReferenceHost::OpenChannel(uint16_t *recordSize) {
    MmOpenProc open = impl_->Proc<MmOpenProc>(DRIVER_PROC_OPEN);
    if (!open) return STATUS_FAILED;
    // Starts at 0, so the caller sees 0 if the driver writes no size. Without a loaded driver
    // recordSize is left alone.
    u16 size = 0;
    u32 result = open(&impl_->instance, &impl_->open, &size);
    if (recordSize) *recordSize = size;
    return result;
}

uint32_t ReferenceHost::CloseChannel() {
    MmCloseProc close = impl_->Proc<MmCloseProc>(DRIVER_PROC_CLOSE);
    if (!close) return STATUS_FAILED;
    // The host runs no worker while it closes: the driver destroys the event object under
    // its event lock, which a running worker may be waiting for.
    HostWaitEventsIdle();
    u32 result = close(&impl_->instance, nullptr, nullptr);
    // The noted context is dropped only if the close emptied the instance record; otherwise the
    // channel still counts as open and Context() may need it.
    if (!impl_->instance.driver) g_notedContext.store(nullptr);
    return result;
}

uint32_t ReferenceHost::Info(InfoRequest *request, uint16_t *recordSize) {
    MmInfoProc info = impl_->Proc<MmInfoProc>(DRIVER_PROC_INFO);
    if (!info) return STATUS_FAILED;
    HostTransportSyncConfig();
    return info(&impl_->instance, request, recordSize);
}

uint32_t ReferenceHost::QueryInformation(InformationRequest *request, uint16_t *recordSize) {
    MmQueryInformationProc query =
        impl_->Proc<MmQueryInformationProc>(DRIVER_PROC_QUERY_INFORMATION);
    if (!query) return STATUS_FAILED;
    return query(&impl_->instance, request, recordSize);
}

uint32_t ReferenceHost::SetInformation(InformationRequest *request, uint16_t *recordSize) {
    MmSetInformationProc set = impl_->Proc<MmSetInformationProc>(DRIVER_PROC_SET_INFORMATION);
    if (!set) return STATUS_FAILED;
    return set(&impl_->instance, request, recordSize);
}

uint32_t ReferenceHost::Poll() {
    MmPollProc poll = impl_->Proc<MmPollProc>(DRIVER_PROC_POLL);
    if (!poll) return STATUS_FAILED;
    return poll(&impl_->instance, nullptr, nullptr);
}

// Polls until a status other than STATUS_NO_DATA, a poll that makes no transport call, or
// maxPolls. If the call count goes 5 to 7 and then stays at 7, the second poll is the last. With
// maxPolls 0 nothing is polled and STATUS_NO_DATA is returned.
uint32_t ReferenceHost::PollAll(uint32_t maxPolls) {
    uint32_t status = STATUS_NO_DATA;
    for (uint32_t i = 0; i < maxPolls; i++) {
        uint64_t before = HostTransportCallCount();
        status = Poll();
        if (status != STATUS_NO_DATA) return status;
        // Drained: the poll found nothing to write.
        if (HostTransportCallCount() == before) return status;
    }
    return status;
}

uint32_t ReferenceHost::Deliver(const std::vector<uint8_t> &packet) {
    MmDataArrivalProc hook = g_transport.Hook();
    InstanceRecord *instance = HostTransportHookInstance();
    if (!hook) return STATUS_NO_TRANSPORT;
    // The hook takes a 16-bit length: 65535 bytes pass, while 65536 would be cut to 0 by the cast
    // below.
    if (packet.size() > 0xFFFFu) return STATUS_INVALID_PARAMETER;
    // A mismatch is recorded but does not stop delivery; the hook still gets the instance it was
    // registered with.
    if (instance != &impl_->instance)
        HostRecordViolation("data-arrival hook registered with another instance record");
    // A block of exactly the packet's length, so that a read past it is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[packet.size()]);
    if (!packet.empty()) std::memcpy(copy.get(), packet.data(), packet.size());
    // The block is freed on return, so the driver must copy whatever it wants to keep.
    return hook(instance, nullptr, copy.get(), (u16)packet.size());
}

// True means that a packet was waiting and was handed to Deliver, not that the driver accepted it;
// that is told by status.
bool ReferenceHost::DeliverArrival(uint32_t *status) {
    std::vector<uint8_t> packet;
    if (!HostTransportTakeArrival(&packet)) return false;
    uint32_t result = Deliver(packet);
    if (status) *status = result;
    return true;
}

// A refused packet does not stop the rest, so statuses[i] always belongs to packets[i].
std::vector<uint32_t> ReferenceHost::DeliverAll(const std::vector<std::vector<uint8_t>> &packets) {
    std::vector<uint32_t> statuses;
    statuses.reserve(packets.size());
    for (const auto &packet : packets) statuses.push_back(Deliver(packet));
    return statuses;
}

void ReferenceHost::FireHostEvent(uint32_t flags) { HostFireHostEvent(flags); }
bool ReferenceHost::HookRegistered() const { return HostHookRegistered(); }

// Builds an event record in host memory, appends it to the context's list under the event lock and
// signals the event. Once linked, the record and its value belong to the list. A false result from
// the final signal therefore leaves the record queued, unlike the earlier failures, which queue
// nothing.
bool ReferenceHost::QueueEvent(uint32_t groupId, uint32_t streamId, uint32_t tag,
                               const std::vector<uint8_t> &value, bool runNow) {
    MmContext *context = Context();
    if (!context || !context->eventLock) return false;
    if (value.size() > 0xFFFFFFFFu) return false;
    void *block = nullptr;
    if (HostAllocate(sizeof(EventRecord), true, &block) != 0) return false;
    EventRecord *record = static_cast<EventRecord *>(block);
    if (!value.empty()) {
        void *copy = nullptr;
        if (HostAllocate((uint32_t)value.size(), false, &copy) != 0) {
            // Nothing links to the record yet, so it has to be released here.
            HostRelease(record);
            return false;
        }
        std::memcpy(copy, value.data(), value.size());
        record->value = copy;
        record->size = (u32)value.size();
    }
    record->groupId = groupId;
    record->streamId = streamId;
    record->tag = tag;
    record->next = nullptr;
    HostMutexLock(context->eventLock);
    // Walking the address of each link lets an empty list and a filled one be appended to alike,
    // and keeps events in the order they were queued.
    EventRecord **tail = &context->events;
    while (*tail) tail = &(*tail)->next;
    *tail = record;
    // Read under the lock but signalled after the unlock, so that a worker set off by the signal
    // can take the event lock itself.
    void *event = context->event;
    HostMutexUnlock(context->eventLock);
    return HostSignalEvent(event, runNow);
}

void ReferenceHost::WaitEventWorkerIdle() { HostWaitEventsIdle(); }

// Null brings back the reference engine's own table. Only lookups made afterwards see the change,
// so set it before the driver binds QTVMMA.
void ReferenceHost::UseMediaEngineTable(QtvServiceTable table) { g_mediaTable.store(table); }
QtvServiceTable ReferenceHost::MediaEngineTable() const { return g_mediaTable.load(); }

// Tries the event service's context, then the one noted at the last accepted create, then that of
// the newest live stream, as Streams() keeps creation order. Null if the channel is closed or none
// of them knows a context.
MmContext *ReferenceHost::Context() const {
    if (!impl_->Open()) return nullptr;
    if (MmContext *context = HostEventContext()) return context;
    if (MmContext *context = g_notedContext.load()) return context;
    std::vector<MmStream *> streams = impl_->engine.Streams();
    return streams.empty() ? nullptr : streams.back()->context;
}

HostMemory &ReferenceHost::Memory() { return g_memory; }
HostSettings &ReferenceHost::Settings() { return g_settings; }
HostTransport &ReferenceHost::Transport() { return g_transport; }
HostMediaEngine &ReferenceHost::Engine() { return impl_->engine; }

uint64_t ReferenceHost::LiveMutexes() const { return HostLiveMutexes(); }
void ReferenceHost::FailMutexCreate(uint32_t k) { HostFailMutexCreate(k); }
void ReferenceHost::FailEventCreate(uint32_t k) { HostFailEventCreate(k); }
void ReferenceHost::FailHookRegister(uint32_t k) { HostFailHookRegister(k); }
std::vector<std::string> ReferenceHost::Violations() const { return HostViolations(); }

}  // namespace qtvhost
