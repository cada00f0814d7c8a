// wire.h - little-endian field access and the one bounds helper every decoder asks.
#ifndef QTVMM_WIRE_H
#define QTVMM_WIRE_H

#include "driver/host_services.h"

static inline u16 WireGetU16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }
static inline u32 WireGetU32(const u8 *p) {
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}
static inline void WirePutU16(u8 *p, u16 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
static inline void WirePutU32(u8 *p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}
static inline void WirePutU64(u8 *p, u64 v) {
    WirePutU32(p, (u32)v);
    WirePutU32(p + 4, (u32)(v >> 32));
}

// A decoder's view of one payload. |consumed| may pass |length| when a step moves on by a
// length field from the wire; nothing is read then.
struct WireCursor {
    const u8 *data;
    u32 length;
    u64 consumed;
};

static inline WireCursor WireCursorMake(const u8 *data, u32 length) {
    WireCursor c = {data, length, 0};
    return c;
}
// Bytes left to read (0 once consumed has reached or passed length).
static inline u32 WireLeft(const WireCursor *c) {
    return c->consumed >= c->length ? 0u : (u32)(c->length - c->consumed);
}
// True when |n| more bytes can be read at the current position.
static inline bool WireHas(const WireCursor *c, u32 n) { return WireLeft(c) >= n; }
// The current position (valid only while WireLeft is nonzero or for a zero-length read).
static inline const u8 *WireAt(const WireCursor *c) { return c->data + c->consumed; }
// Moves on by |n| bytes (may pass the end; see WireLeft).
static inline void WireSkip(WireCursor *c, u64 n) { c->consumed += n; }
static inline bool WireDone(const WireCursor *c) { return c->consumed >= c->length; }
// The |n| bytes at the current position, after which the cursor moves on by |n|; null (cursor
// unchanged) when fewer than |n| bytes are left.
static inline const u8 *WireTake(WireCursor *c, u32 n) {
    if (!WireHas(c, n)) return nullptr;
    const u8 *at = WireAt(c);
    WireSkip(c, n);
    return at;
}

#endif  // QTVMM_WIRE_H
