// mm_context_life.cpp - creation and teardown of the MmContext: the registry lock, the callback
// table (filled by EngineCallbacksFill, where the callbacks live), the outbound queue, and at
// the end the streams, the event state and the event queue. It sits above the registry and
// every piece the context owns; only channel open and close call it.
#include "channel/outbound_queue.h"
#include "channel/transport_state.h"
#include "context/engine_callbacks.h"
#include "context/event_queue.h"
#include "context/mm_context.h"
#include "driver/host_binding.h"
#include "driver/mm_memory.h"

MmContext *MmContextCreate() {
    MmContextState *state = (MmContextState *)MmAllocZeroed(sizeof(MmContextState));
    if (!state) return nullptr;
    MmContext *context = &state->base;
    state->nextSerial = 1;

    context->callbacks = (EngineCallbacks *)MmAllocZeroed(sizeof(EngineCallbacks));
    context->outbound = OutboundQueueCreate();
    void *lock = nullptr;
    bool haveLock = false;
    if (context->callbacks && context->outbound) {
        haveLock = HostMutexCreate(&lock) == 0 && lock;
    }
    if (!haveLock) {
        if (context->callbacks) MmFree(context->callbacks);
        if (context->outbound) OutboundQueueDestroy(context->outbound);
        MmFree(state);
        return nullptr;
    }
    state->registryLock = lock;
    EngineCallbacksFill(context->callbacks);
    return context;
}

static void CloseVisitor(MmStream *stream, void *argument) {
    MmContext *context = (MmContext *)argument;
    StreamMarkClosing(context, stream->groupId, stream->streamId);
}

void MmContextDestroy(MmContext *context) {
    if (!context) return;
    MmContextState *state = ContextState(context);

    StreamForEach(context, true, 0, CloseVisitor, context);
    MmaShutdown();

    // Whatever the media engine left registered goes now, as ReleaseStream would take it
    // (group blocks included): nobody may call back once the engine is shut down.
    for (;;) {
        RegistryLock(context);
        MmStream *head = context->streams;
        RegistryUnlock(context);
        if (!head) break;
        StreamRelease(context, head);
    }

    if (context->transportState) {
        ReleaseTransportEventState(&context->transportState);
        context->transportState = nullptr;
    }
    EventQueueDestroy(context);
    if (context->callbacks) MmFree(context->callbacks);
    context->callbacks = nullptr;
    OutboundQueueDestroy(context->outbound);
    context->outbound = nullptr;
    StreamSlotsFree(context);
    HostMutexDestroy(state->registryLock);
    MmFree(state);
}
