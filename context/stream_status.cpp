// stream_status.cpp - StreamStatus messages (0x82) and the state notices (tag 8).
#include "context/stream_status.h"

#include "channel/message_catalogue.h"
#include "channel/outbound_queue.h"
#include "context/mm_context.h"
#include "driver/host_binding.h"
#include "driver/packet_buffer.h"
#include "driver/wire.h"
#include "platform/platform.h"

PacketBuffer *StreamStatusBuild(u32 groupId, u32 streamId, u32 status) {
    PacketBuffer *packet = PacketBufferCreate(STREAM_STATUS_LENGTH);
    if (!packet) return nullptr;
    u8 *p = packet->data;
    WirePutU16(p, (u16)STREAM_STATUS_LENGTH);
    p[2] = (u8)MSG_STREAM_STATUS;
    p[3] = 0;
    WirePutU32(p + 4, groupId);
    WirePutU32(p + 8, streamId);
    WirePutU32(p + 12, status);
    return packet;
}

void SendStreamStatus(u32 groupId, u32 streamId, u32 status) {
    MmContext *context = MmCurrentContext();
    if (context) {
        PacketBuffer *packet = StreamStatusBuild(groupId, streamId, status);
        if (packet) OutboundQueueAppend(context->outbound, packet);
    }
    if (status == E_ABORT) StreamMarkClosing(context, groupId, streamId);
}

static void StateNoticeVisitor(MmStream *stream, void *argument) {
    u32 value = *(const u32 *)argument;
    AtomicStore32(&stream->statePending, 0);
    ItemValue entry = {NOTICE_TAG_STATE, &value, 4};
    MmaNotifyStream(stream, &entry, 1);
}

u32 StateNoticeAll(u32 value) {
    MmContext *context = MmCurrentContext();
    if (!context) return E_INVALIDARG;
    StreamForEach(context, true, 0, StateNoticeVisitor, &value);
    return S_OK;
}

// Lock held. Drops one reference; true when a released record is now unreferenced.
static bool PutLocked(MmStreamState *state) {
    if (state->refs) state->refs--;
    return state->released && state->refs == 0;
}

// Runs on the sample path under a ring's lock: no allocation, and one short walk when no
// notice is owed. A stream the media engine releases during the notice is freed later (see
// RegistryDeferFreesEnter), never here under that ring's lock.
u32 StateNoticePending() {
    MmContext *context = MmCurrentContext();
    if (!context) return E_INVALIDARG;
    u32 last = 0;
    RegistryLock(context);
    MmStream *s = context->streams;
    for (;;) {
        while (s && (StreamState(s)->serial <= last || AtomicLoad32(&s->statePending) == 0)) {
            s = s->next;
        }
        if (!s) break;
        MmStreamState *state = StreamState(s);
        last = state->serial;
        if (__atomic_exchange_n(&s->statePending, 0u, __ATOMIC_ACQ_REL) == 0) {
            s = s->next;
            continue;
        }
        state->refs++;
        RegistryUnlock(context);

        u32 one = 1;
        ItemValue entry = {NOTICE_TAG_STATE, &one, 4};
        RegistryDeferFreesEnter();
        MmaNotifyStream(s, &entry, 1);
        RegistryDeferFreesLeave();

        RegistryLock(context);
        // Resume after |last|: from the record itself while it is still linked.
        MmStream *next = state->released ? context->streams : s->next;
        if (PutLocked(state)) {
            // Released during the notice and ours was the last reference: this may run
            // under the ring's own lock, so the record is freed later.
            MmContextState *registry = ContextState(context);
            s->next = registry->deferred;
            registry->deferred = s;
        }
        s = next;
    }
    RegistryUnlock(context);
    return S_OK;
}
