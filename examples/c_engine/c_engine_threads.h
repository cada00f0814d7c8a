/*
 * c_engine_threads.h - the few platform calls the example media engine needs: one thread, a
 * mutex and a sleep, on POSIX threads or on Win32. Nothing else of the engine depends on the
 * platform.
 */
#ifndef C_ENGINE_THREADS_H
#define C_ENGINE_THREADS_H

#ifdef _WIN32
#include <windows.h>

typedef CRITICAL_SECTION CEngineMutex;
typedef HANDLE CEngineThread;
typedef void (*CEngineThreadMain)(void *argument);

static void CEngineMutexInit(CEngineMutex *mutex) { InitializeCriticalSection(mutex); }
static void CEngineMutexLock(CEngineMutex *mutex) { EnterCriticalSection(mutex); }
static void CEngineMutexUnlock(CEngineMutex *mutex) { LeaveCriticalSection(mutex); }
static void CEngineSleepMs(unsigned ms) { Sleep(ms); }

typedef struct CEngineThreadStart {
    CEngineThreadMain main;
    void *argument;
} CEngineThreadStart;
static CEngineThreadStart cEngineThreadStart;

static DWORD WINAPI CEngineThreadTrampoline(LPVOID start) {
    CEngineThreadStart *s = (CEngineThreadStart *)start;
    s->main(s->argument);
    return 0;
}
/* One engine thread at a time: the start record is static. 0 on success. */
static int CEngineThreadCreate(CEngineThread *thread, CEngineThreadMain main, void *argument) {
    cEngineThreadStart.main = main;
    cEngineThreadStart.argument = argument;
    *thread = CreateThread(NULL, 0, CEngineThreadTrampoline, &cEngineThreadStart, 0, NULL);
    return *thread ? 0 : -1;
}
static void CEngineThreadJoin(CEngineThread thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

#else
#include <pthread.h>
#include <time.h>

typedef pthread_mutex_t CEngineMutex;
typedef pthread_t CEngineThread;
typedef void (*CEngineThreadMain)(void *argument);

static void CEngineMutexInit(CEngineMutex *mutex) { pthread_mutex_init(mutex, NULL); }
static void CEngineMutexLock(CEngineMutex *mutex) { pthread_mutex_lock(mutex); }
static void CEngineMutexUnlock(CEngineMutex *mutex) { pthread_mutex_unlock(mutex); }
static void CEngineSleepMs(unsigned ms) {
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&pause, &pause) != 0) {}
}

typedef struct CEngineThreadStart {
    CEngineThreadMain main;
    void *argument;
} CEngineThreadStart;
static CEngineThreadStart cEngineThreadStart;

static void *CEngineThreadTrampoline(void *start) {
    CEngineThreadStart *s = (CEngineThreadStart *)start;
    s->main(s->argument);
    return NULL;
}
/* One engine thread at a time: the start record is static. 0 on success. */
static int CEngineThreadCreate(CEngineThread *thread, CEngineThreadMain main, void *argument) {
    cEngineThreadStart.main = main;
    cEngineThreadStart.argument = argument;
    return pthread_create(thread, NULL, CEngineThreadTrampoline, &cEngineThreadStart) == 0 ? 0 : -1;
}
static void CEngineThreadJoin(CEngineThread thread) { pthread_join(thread, NULL); }
#endif

#endif /* C_ENGINE_THREADS_H */
