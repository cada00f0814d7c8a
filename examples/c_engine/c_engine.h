/*
 * c_engine.h - an example media engine in C99, written against the public headers alone.
 *
 * The host hands CEngineTable() to the driver as its service table "QTVMMA". The engine then
 * accepts every stream the server creates: it asks for the stream's ring and flow controller
 * and acknowledges it, on the driver's call. One thread of its own reads the samples of every
 * started stream, polling with a back-off (1 ms, doubling to 20 ms while no ring has a sample,
 * back to 1 ms once one had), and writes each stream's samples to a file of its own. It follows
 * the start signal, flushes and the end of stream, reports a group's end once every stream of
 * the group has read its end, and then releases the group's streams; a stopped stream is
 * released at once.
 *
 * Output: with CEngineSetOutputFolder(FOLDER) each stream (G, S) writes FOLDER/stream-G-S.bin,
 * every sample as the ring holds it: its 32-byte descriptor (eight little-endian u32, word 7
 * the data length n), then its n data bytes.
 *
 * Threads: the QTVMMA procedures may be called from any thread; the engine's own thread makes
 * every read and every release. MmaShutdown stops that thread and releases what is left.
 */
#ifndef C_ENGINE_H
#define C_ENGINE_H

#include <qtvmm/media_engine.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The wire tags an engine acts on (QTVMM_NOTICE_TAG_START, QTVMM_NOTICE_TAG_STATE,
 * QTVMM_SETUP_TAG_MEDIA_TYPE, QTVMM_CONTROL_TAG_FLUSH and QTVMM_CONTROL_TAG_FLUSH_ALSO) come with
 * media_engine.h. */

/* What the engine has done since the host last called CEngineSetOutputFolder. */
typedef struct CEngineFigures {
    unsigned streamsAccepted;   /* creates acknowledged with S_OK */
    unsigned streamsRefused;    /* creates acknowledged with a failure */
    unsigned streamsReleased;   /* ReleaseStream calls */
    unsigned groupsEnded;       /* ReportGroupEnded calls */
    unsigned flushes;           /* flush and reset items received */
    unsigned badSamples;        /* records dropped: shorter than a descriptor or than word 7 says */
    unsigned writeErrors;       /* samples that could not be written to their file */
    unsigned long long samples; /* samples read and written */
    unsigned long long bytes;   /* their bytes, descriptors included */
} CEngineFigures;

/* The table to offer as "QTVMMA" (QTVMM_TABLE(CEngineTable())). */
const QtvMmaTable *CEngineTable(void);

/* Where the streams' files go (copied; null or "": no files). Also clears the figures. Call
 * before the channel is opened. 0, or -1 for a folder name that is too long. */
int CEngineSetOutputFolder(const char *folder);

/* A copy of the figures. */
void CEngineGetFigures(CEngineFigures *figures);

/* 1 when no started stream still has samples or an end to read, else 0. */
int CEngineIdle(void);

/* How many reads of stream (|groupId|, |streamId|) have found its ring empty, in |count|: a
 * host that waits for the count to grow knows the engine has drained the ring meanwhile.
 * 1, or 0 when the engine is not reading such a stream (unknown, ended or being released). */
int CEngineEmptyReads(QtvU32 groupId, QtvU32 streamId, unsigned long *count);

#ifdef __cplusplus
}
#endif

#endif /* C_ENGINE_H */
