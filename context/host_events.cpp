// host_events.cpp - the host event hook: the host's flags 2, 4 and 8 become notices to every
// stream (tag 8 state notices, tag 9 for flag 8, tag 10 for flag 4), at most one kind a call.
#include "context/host_events.h"

#include "channel/message_catalogue.h"
#include "channel/mm_driver.h"
#include "context/mm_context.h"
#include "context/stream_status.h"
#include "driver/host_binding.h"

// The host's event flags the hook follows: the on/off state (tag 8 notices), and the two flags
// announced with a notice of their own while present and once more at their end; the first
// takes precedence over the second.
#define HOST_FLAG_STATE         2u
#define HOST_FLAG_SECOND_NOTICE 4u  // announced with tag 10
#define HOST_FLAG_FIRST_NOTICE  8u  // announced with tag 9

static void FlagNoticeVisitor(MmStream *stream, void *argument) {
    ItemValue entry = {*(const u32 *)argument, nullptr, 0};
    MmaNotifyStream(stream, &entry, 1);
}

void QTVAPI HostEventHook(u32 flags, InstanceRecord *instance) {
    if (!instance || !instance->driver) return;
    MmContext *context = instance->driver->context;
    if (!context || !context->transportState) return;
    TransportEventState *state = context->transportState;

    if (state->stateSupported) {
        bool on = (flags & HOST_FLAG_STATE) != 0;
        if (on && state->stateOn == 0) {
            state->stateOn = 1;
            StateNoticeAll(context, 1);
            return;
        }
        if (!on && state->stateOn != 0) {
            state->stateOn = 0;
            StateNoticeAll(context, 0);
            return;
        }
    }

    u32 tag;
    u32 *endFlag = nullptr;  // the active flag this call announces the end of
    if (flags & HOST_FLAG_FIRST_NOTICE) {
        tag = NOTICE_TAG_HOST_FLAG8_EVENT;
        state->flag8Active = 1;
    } else if (flags != 0 && state->flag8Active == 1) {
        tag = NOTICE_TAG_HOST_FLAG8_EVENT;
        endFlag = &state->flag8Active;
    } else if (flags & HOST_FLAG_SECOND_NOTICE) {
        tag = NOTICE_TAG_HOST_FLAG4_EVENT;
        state->flag4Active = 1;
    } else if (flags != 0 && state->flag4Active == 1) {
        tag = NOTICE_TAG_HOST_FLAG4_EVENT;
        endFlag = &state->flag4Active;
    } else {
        return;
    }
    StreamForEach(context, true, 0, FlagNoticeVisitor, &tag);
    if (endFlag) *endFlag = 0;
}
