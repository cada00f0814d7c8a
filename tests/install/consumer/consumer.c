/*
 * consumer.c - a program outside the qtvmm tree, built against an installed package. It loads
 * the driver, takes the procedure table from Load and gives it back with MmUnload. Written in
 * the common subset of C99 and C++ so that the same file checks both languages.
 *
 *   consumer [PATH-TO-LIBRARY]   (default: the path the build was given, QTVMM_LIBRARY_PATH)
 *
 * Built with QTVMM_LINKED it is linked with the driver instead of loading it.
 */
#include <stdio.h>
#include <string.h>

#include <qtvmm/host_services.h>
#include <qtvmm/media_engine.h>

#if defined(QTVMM_LINKED)
#ifdef __cplusplus
extern "C"
#endif
    QtvU32 QTVAPI
    Load(QtvLoadRecord *record);
#elif defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

/* A host interface whose service tables are never found: Load must not need any. */
static QtvU32 QTVAPI getServiceTable(const char *name, QtvU32 zero, QtvServiceTable *table) {
    (void)name;
    (void)zero;
    *table = NULL;
    return 1;
}

static QtvLoadProc findLoad(const char *path) {
    QtvLoadProc load = NULL;
#if defined(QTVMM_LINKED)
    (void)path;
    load = Load;
#elif defined(_WIN32)
    HMODULE module = LoadLibraryA(path);
    if (module) load = (QtvLoadProc)(void (*)(void))GetProcAddress(module, "Load");
#else
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module) *(void **)(&load) = dlsym(module, "Load");
#endif
    if (!load) fprintf(stderr, "consumer: cannot load Load from %s\n", path ? path : "(null)");
    return load;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : NULL;
    void *hostInterface[3];
    QtvLoadRecord record;
    QtvLoadProc load;
    QtvMmUnloadProc unload;
    QtvU32 status;

#ifdef QTVMM_LIBRARY_PATH
    if (!path) path = QTVMM_LIBRARY_PATH;
#endif
    load = findLoad(path);
    if (!load) return 1;

    hostInterface[0] = NULL;
    hostInterface[1] = NULL;
    hostInterface[QTVMM_HOST_INTERFACE_GET_SERVICE_TABLE] = (void *)getServiceTable;
    memset(&record, 0, sizeof record);
    record.hostInterface = hostInterface;
    status = load(&record);
    if (status != QTVMM_STATUS_OK || record.procedureCount != QTVMM_DRIVER_PROCEDURE_COUNT ||
        !record.procedures || !record.dataBlock || !record.procedures[QTVMM_DRIVER_PROC_UNLOAD]) {
        fprintf(stderr, "consumer: Load answered %u with %u procedures\n", (unsigned)status,
                (unsigned)record.procedureCount);
        return 1;
    }
    unload = (QtvMmUnloadProc)record.procedures[QTVMM_DRIVER_PROC_UNLOAD];
    status = unload(NULL, &record);
    if (status != QTVMM_STATUS_OK || record.procedureCount != 0 || record.procedures) {
        fprintf(stderr, "consumer: MmUnload answered %u\n", (unsigned)status);
        return 1;
    }
    printf("consumer: loaded qtvmm %s: %u procedures\n",
#ifdef QTVMM_PACKAGE_VERSION
           QTVMM_PACKAGE_VERSION,
#else
           "(pkg-config)",
#endif
           (unsigned)QTVMM_DRIVER_PROCEDURE_COUNT);
    return 0;
}
