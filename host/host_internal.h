// host_internal.h - declarations shared among the reference host's own files (not for tests).
//
// The host's service tables are process-wide procedure tables; their state lives in the file
// that implements each table and is reset whenever a ReferenceHost is constructed or destroyed.
//
// Media engine side (host/media_engine_ref.cpp): the ReferenceHost owns the HostMediaEngine
// object (value-initialized, one per host); the engine's procedures reach it, and the host's
// configuration, through ReferenceHost::Current()->Engine() / ->Memory() / ...
#ifndef QTVMM_HOST_INTERNAL_H
#define QTVMM_HOST_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "driver/host_services.h"
#include "driver/media_engine.h"
#include "host/reference_host.h"

namespace qtvhost {

// ---- Implemented by the media engine file ----

// The QTVMMA table (QTVMMA_TABLE_SIZE entries) handed out by GetServiceTable("QTVMMA").
const void *const *HostMediaEngineTable();
// Forgets every recorded call and stream and stops the playing threads. Called by the
// ReferenceHost constructor (before the engine configuration is applied) and destructor
// (after the channel is closed, before the host is uninstalled).
void HostMediaEngineReset();

// ---- Implemented by the host core ----

// The installed host (same as ReferenceHost::Current()); null when none.
ReferenceHost *HostCurrent();
// The host's memory, settings and transport objects (valid while a host is installed).
HostMemory &HostMemoryInstance();
HostSettings &HostSettingsInstance();
HostTransport &HostTransportInstance();
// The media engine may tell the host which context it saw last (on stream create); used by
// ReferenceHost::Context() when no event object has captured one.
void HostNoteContext(MmContext *context);

// Something the driver did that the host's contract forbids (bad handle, wrong record length,
// release of an unknown block...). Kept for ReferenceHost::Violations().
void HostRecordViolation(const std::string &what);
std::vector<std::string> HostViolations();
void HostClearViolations();

// QTVMEM (host_memory.cpp).
QtvServiceTable HostMemoryTable();
void HostMemoryReset();  // frees every block still tracked, clears figures and knobs
// The table's own allocation path (accounting and fault injection apply): 0 or nonzero.
uint32_t HostAllocate(uint32_t size, bool zeroed, void **block);
uint32_t HostRelease(void *block);

// QTVMEMINI (host_settings.cpp).
QtvServiceTable HostSettingsTable();
void HostSettingsReset();

// QTVSNC, QTVEVT, QTVSRCC (host_sync.cpp).
QtvServiceTable HostSyncTable();
QtvServiceTable HostEventTable();
QtvServiceTable HostSrccTable();
void HostSyncReset();  // stops event threads; forgets knobs and registrations
uint64_t HostLiveMutexes();
void HostFailMutexCreate(uint32_t k);
void HostFailEventCreate(uint32_t k);
void HostFailHookRegister(uint32_t k);
void HostFireHostEvent(uint32_t flags);
bool HostHookRegistered();
// Runs (runNow) or signals the worker of the event object |handle|; false for an unknown one.
bool HostSignalEvent(void *handle, bool runNow);
void HostWaitEventsIdle();
void HostStopEventThreads();
MmContext *HostEventContext();  // context captured by the live event object, or null
// The QTVSNC lock procedures, for the host's own use of a driver-created mutex.
void HostMutexLock(void *handle);
void HostMutexUnlock(void *handle);

// Transport (host_transport.cpp).
void HostTransportReset(const TransportConfig &config);
void HostTransportFillLink(TransportLink *link);
// Copies the configured output-handle size into the output handle (after a config change).
void HostTransportSyncConfig();
uint64_t HostTransportCallCount();  // every transport call ever made (not cleared)
InstanceRecord *HostTransportHookInstance();
// The oldest packet sent to the client over the link, if it has arrived: removed into
// |packet|, true; false when none has.
bool HostTransportTakeArrival(std::vector<uint8_t> *packet);

}  // namespace qtvhost

#endif  // QTVMM_HOST_INTERNAL_H
