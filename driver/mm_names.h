// mm_names.h - the short names the driver, the reference host, the tools and the tests use for
// the public headers' prefixed ones (u32 for QtvU32, STATUS_OK for QTVMM_STATUS_OK, ItemValue
// for QtvItemValue, ...).
//
// Not installed and not part of the interface. The project's own targets are compiled with
// QTVMM_INTERNAL_NAMES, and host_services.h and media_engine.h include this file at their end
// when it is defined; each include adds the names of the headers read to their end so far (a
// section waits for a macro its header defines after everything the section names). A host
// that includes the public headers never sees these names.
//
// Types: a record or procedure type the public headers define whole gets its short name as a
// typedef (typedef QtvItemValue ItemValue). The four records the driver defines itself in its
// private headers (struct MmDriver in channel/mm_driver.h, struct SampleRing, struct
// FlowController, struct OutboundQueue) are opaque in the public headers, and the opaque
// declaration and the private definition must be the one struct: their short names are macros
// for the prefixed ones, so `struct SampleRing {...}` in the driver defines struct
// QtvSampleRing, which the public QtvSampleRing names, in C and in C++, and the 32-bit layout
// checks see one type. These four private headers include media_engine.h before their
// definitions, so the macros are in force there. Being macros, these four short names rename
// any other identifier spelled so too (a test suite, a namespace): keep them for the types.
#ifndef QTVMM_INTERNAL_NAMES
#error "mm_names.h is for the qtvmm sources, built with QTVMM_INTERNAL_NAMES"
#endif

// ---- host_services.h ----
#if defined(QTVMM_DRIVER_PROC_SET_INFORMATION) && !defined(QTVMM_MM_NAMES_HOST_SERVICES)
#define QTVMM_MM_NAMES_HOST_SERVICES

typedef QtvU8 u8;
typedef QtvU16 u16;
typedef QtvU32 u32;
typedef QtvI32 i32;
typedef QtvU64 u64;

// The system's headers give some of these names other values (winnt.h STATUS_NO_MEMORY,
// ntstatus.h STATUS_RETRY, ...); in the project's own sources the driver's values win.
#undef STATUS_OK
#undef STATUS_NO_DATA
#undef STATUS_RETRY
#undef STATUS_FAILED
#undef STATUS_NO_MEMORY
#undef STATUS_BUFFER_TOO_SMALL
#undef STATUS_NO_TRANSPORT
#undef STATUS_IO_ERROR
#undef STATUS_INVALID_PARAMETER
#define STATUS_OK                QTVMM_STATUS_OK
#define STATUS_NO_DATA           QTVMM_STATUS_NO_DATA
#define STATUS_RETRY             QTVMM_STATUS_RETRY
#define STATUS_FAILED            QTVMM_STATUS_FAILED
#define STATUS_NO_MEMORY         QTVMM_STATUS_NO_MEMORY
#define STATUS_BUFFER_TOO_SMALL  QTVMM_STATUS_BUFFER_TOO_SMALL
#define STATUS_NO_TRANSPORT      QTVMM_STATUS_NO_TRANSPORT
#define STATUS_IO_ERROR          QTVMM_STATUS_IO_ERROR
#define STATUS_INVALID_PARAMETER QTVMM_STATUS_INVALID_PARAMETER

#define HOST_INTERFACE_GET_SERVICE_TABLE QTVMM_HOST_INTERFACE_GET_SERVICE_TABLE
#define TRANSPORT_QUERY_INFORMATION      QTVMM_TRANSPORT_QUERY_INFORMATION
#define TRANSPORT_SET_INFORMATION        QTVMM_TRANSPORT_SET_INFORMATION
#define TRANSPORT_CLASS_CHANNEL_HOOK     QTVMM_TRANSPORT_CLASS_CHANNEL_HOOK
#define TRANSPORT_CLASS_CHANNEL_LOOKUP   QTVMM_TRANSPORT_CLASS_CHANNEL_LOOKUP
#define TRANSPORT_CLASS_EVENT_STATE      QTVMM_TRANSPORT_CLASS_EVENT_STATE
#define TRANSPORT_NO_CHANNEL             QTVMM_TRANSPORT_NO_CHANNEL
#define OUTPUT_HANDLE_FRAME_SIZE_OFFSET  QTVMM_OUTPUT_HANDLE_FRAME_SIZE_OFFSET
#define DRIVER_INFO_RECORD_SIZE          QTVMM_DRIVER_INFO_RECORD_SIZE
#define REPORTED_CODE_RECORD_SIZE        QTVMM_REPORTED_CODE_RECORD_SIZE
#define DRIVER_PROCEDURE_COUNT           QTVMM_DRIVER_PROCEDURE_COUNT
#define DRIVER_PROC_LOAD                 QTVMM_DRIVER_PROC_LOAD
#define DRIVER_PROC_UNLOAD               QTVMM_DRIVER_PROC_UNLOAD
#define DRIVER_PROC_OPEN                 QTVMM_DRIVER_PROC_OPEN
#define DRIVER_PROC_CLOSE                QTVMM_DRIVER_PROC_CLOSE
#define DRIVER_PROC_INFO                 QTVMM_DRIVER_PROC_INFO
#define DRIVER_PROC_POLL                 QTVMM_DRIVER_PROC_POLL
#define DRIVER_PROC_QUERY_INFORMATION    QTVMM_DRIVER_PROC_QUERY_INFORMATION
#define DRIVER_PROC_SET_INFORMATION      QTVMM_DRIVER_PROC_SET_INFORMATION

typedef QtvGetServiceTableProc GetServiceTableProc;
typedef QtvEventWorkerProc EventWorkerProc;
typedef QtvHostEventHookProc HostEventHookProc;
typedef QtvTransportProcedure TransportProcedure;
typedef QtvReserveOutputProc ReserveOutputProc;
typedef QtvBeginChannelFrameProc BeginChannelFrameProc;
typedef QtvAppendOutputProc AppendOutputProc;
typedef QtvCommitOutputProc CommitOutputProc;
typedef QtvLoadProc LoadProc;

// The records; MmDriver is the driver's own (see above).
#define MmDriver QtvMmDriver
typedef QtvMmContext MmContext;
typedef QtvLoadRecord LoadRecord;
typedef QtvTransportLink TransportLink;
typedef QtvInstanceRecord InstanceRecord;
typedef QtvOpenRecord OpenRecord;
typedef QtvTransportInfoRecord TransportInfoRecord;
typedef QtvChannelLookup ChannelLookup;
typedef QtvChannelHook ChannelHook;
typedef QtvTransportEventState TransportEventState;
typedef QtvInfoRequest InfoRequest;
typedef QtvDriverInfoRecord DriverInfoRecord;
typedef QtvInformationRequest InformationRequest;
typedef QtvReportedCodeRecord ReportedCodeRecord;

typedef QtvMmDataArrivalProc MmDataArrivalProc;
typedef QtvMmUnloadProc MmUnloadProc;
typedef QtvMmOpenProc MmOpenProc;
typedef QtvMmCloseProc MmCloseProc;
typedef QtvMmInfoProc MmInfoProc;
typedef QtvMmPollProc MmPollProc;
typedef QtvMmQueryInformationProc MmQueryInformationProc;
typedef QtvMmSetInformationProc MmSetInformationProc;

// The export's visibility: the driver's own, hosts need none.
#if defined(_WIN32)
#define QTV_EXPORT __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#define QTV_EXPORT __attribute__((visibility("default")))
#else
#define QTV_EXPORT
#endif
#endif

// ---- media_engine.h ----
#if defined(QTVMM_ALLOCATE_RING_REFUSED) && !defined(QTVMM_MM_NAMES_MEDIA_ENGINE)
#define QTVMM_MM_NAMES_MEDIA_ENGINE

// A source that includes <windows.h> first keeps the system's HRESULT macros (same values,
// typed HRESULT).
#ifndef S_OK
#define S_OK QTVMM_S_OK
#endif
#ifndef E_FAIL
#define E_FAIL QTVMM_E_FAIL
#endif
#ifndef E_ABORT
#define E_ABORT QTVMM_E_ABORT
#endif
#ifndef E_POINTER
#define E_POINTER QTVMM_E_POINTER
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG QTVMM_E_INVALIDARG
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY QTVMM_E_OUTOFMEMORY
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED QTVMM_E_UNEXPECTED
#endif
#define MM_S_END_OF_STREAM QTVMM_S_END_OF_STREAM
#define MM_E_NO_SAMPLE     QTVMM_E_NO_SAMPLE

#define MEDIA_TYPE_HEADER_SIZE QTVMM_MEDIA_TYPE_HEADER_SIZE
#define SAMPLE_DESCRIPTOR_SIZE QTVMM_SAMPLE_DESCRIPTOR_SIZE
#define MMA_OPERATION_CREATE   QTVMM_MMA_OPERATION_CREATE
#define MMA_OPERATION_STOP     QTVMM_MMA_OPERATION_STOP
#define ALLOCATE_RING_DONE     QTVMM_ALLOCATE_RING_DONE
#define ALLOCATE_RING_REFUSED  QTVMM_ALLOCATE_RING_REFUSED

typedef QtvSampleRingReadProc SampleRingReadProc;
typedef QtvReportGroupEndedProc ReportGroupEndedProc;
typedef QtvReleaseStreamProc ReleaseStreamProc;
typedef QtvReleaseSetupRecordProc ReleaseSetupRecordProc;
typedef QtvAllocateRingProc AllocateRingProc;
typedef QtvSendStreamAckProc SendStreamAckProc;
typedef QtvSendUpstreamDataProc SendUpstreamDataProc;
typedef QtvFlowControllerCreateProc FlowControllerCreateProc;

// The records; SampleRing, FlowController and OutboundQueue are the driver's own (see above).
#define SampleRing     QtvSampleRing
#define FlowController QtvFlowController
#define OutboundQueue  QtvOutboundQueue
typedef QtvItemValue ItemValue;
typedef QtvEngineCallbacks EngineCallbacks;
typedef QtvEventRecord EventRecord;
typedef QtvMmStream MmStream;
typedef QtvStreamSetupHeader StreamSetupHeader;
typedef QtvItemHeader ItemHeader;
typedef QtvStreamSetupRecord StreamSetupRecord;
typedef QtvMediaTypeHeader MediaTypeHeader;
typedef QtvSampleDescriptor SampleDescriptor;

typedef QtvMmaGetPropertiesProc MmaGetPropertiesProc;
typedef QtvMmaSetPropertiesProc MmaSetPropertiesProc;
typedef QtvMmaChangeFormatProc MmaChangeFormatProc;
typedef QtvMmaStreamOperationProc MmaStreamOperationProc;
typedef QtvMmaShutdownProc MmaShutdownProc;
typedef QtvMmaNotifyStreamProc MmaNotifyStreamProc;

// Item tags of the wire.
#define NOTICE_TAG_START            QTVMM_NOTICE_TAG_START
#define NOTICE_TAG_STATE            QTVMM_NOTICE_TAG_STATE
#define NOTICE_TAG_HOST_FLAG8_EVENT QTVMM_NOTICE_TAG_HOST_FLAG8_EVENT
#define NOTICE_TAG_HOST_FLAG4_EVENT QTVMM_NOTICE_TAG_HOST_FLAG4_EVENT
#define SETUP_TAG_VALUES            QTVMM_SETUP_TAG_VALUES
#define SETUP_TAG_MEDIA_TYPE        QTVMM_SETUP_TAG_MEDIA_TYPE
#define SETUP_TAG_VALUE             QTVMM_SETUP_TAG_VALUE
#define CONTROL_TAG_START           QTVMM_CONTROL_TAG_START
#define CONTROL_TAG_SIGNAL          QTVMM_CONTROL_TAG_SIGNAL
#define CONTROL_TAG_FLUSH           QTVMM_CONTROL_TAG_FLUSH
#define CONTROL_TAG_FLUSH_ALSO      QTVMM_CONTROL_TAG_FLUSH_ALSO
#define CONTROL_TAG_END_OF_STREAM   QTVMM_CONTROL_TAG_END_OF_STREAM
#endif
