/*
 * own_names.c - a host that has names of its own which the driver's headers must neither
 * clash with nor change: its own u8, u16, u32, STATUS_ codes, HRESULT names, table indices,
 * records (ItemValue, InstanceRecord, ...) and helper macros (CHECK, OFFSET, ...), defined
 * before the headers or (with HOST_NAMES_AFTER) after them.
 */
#ifndef HOST_NAMES_AFTER
#include "own_names.h"
#endif

#include <qtvmm/host_services.h>
#include <qtvmm/media_engine.h>

/* The headers' helper macros do not stay defined in the host's file. */
#if defined(QTV_STATIC_ASSERT) && !defined(HOST_NAMES_AFTER)
#error "QTV_STATIC_ASSERT stayed defined"
#endif
#if !defined(HOST_NAMES_AFTER) &&                                                                  \
    (defined(QTV_CHECK) || defined(QTV_OFFSET) || defined(QTV_SIZE) || defined(QTV_TABLE_ENTRY) || \
     defined(QTV_TABLE_SIZE) || defined(QTV_LAYOUT_32) || defined(QTV_EXPORT))
#error "a helper macro of the headers stayed defined"
#endif

#ifdef HOST_NAMES_AFTER
#include "own_names.h"
#endif

/* The host's macros keep their values... */
#if STATUS_OK != 7 || STATUS_NO_MEMORY != 0x1234 || STATUS_INVALID_PARAMETER != -5
#error "a STATUS_ macro of the host changed"
#endif
#if STATUS_BUFFER_TOO_SMALL != 8 || STATUS_RETRY != 9 || STATUS_NO_DATA != 10
#error "a STATUS_ macro of the host changed"
#endif
#if S_OK != 1 || E_FAIL != 2 || E_INVALIDARG != 3 || MM_E_NO_SAMPLE != 4
#error "an HRESULT macro of the host changed"
#endif
#if DRIVER_PROC_OPEN != 99 || TRANSPORT_NO_CHANNEL != 98
#error "an index macro of the host changed"
#endif
#if TABLE_ENTRY != 17 || TABLE_SIZE != 18
#error "a helper macro of the host changed"
#endif
#ifdef HOST_NAMES_AFTER
#if QTV_OFFSET != 19 || QTV_SIZE != 20 || QTV_TABLE_SIZE != 21 || QTV_LAYOUT_32 != 22
#error "a QTV_ macro of the host changed"
#endif
#endif

/* ... its helper macros work as its own... */
CHECK(host_u8, sizeof(u8) == sizeof(unsigned short));
CHECK(host_u16, sizeof(u16) == sizeof(int));
CHECK(host_item_value, OFFSET(ItemValue, weight) == 0 && SIZE(ItemValue) == sizeof(double) + 1);
STATIC_ASSERT(host_event_record, sizeof(EventRecord) == 3);
CHECK(host_sample_ring, sizeof(struct SampleRing) == 5);
CHECK(host_engine_callbacks, sizeof(EngineCallbacks) == 1);

/* ... and its types stay its own: these convert only to the host's types. */
u32 *hostU32(unsigned long *value);
u32 *hostU32(unsigned long *value) { return value; }
MmStream *hostStream(int *stream);
MmStream *hostStream(int *stream) { return stream; }
MmContext *hostContext(long *context);
MmContext *hostContext(long *context) { return context; }
EXPORT MmOpenProc hostOpen;
MmOpenProc hostOpen;
InstanceRecord *hostInstance(struct InstanceRecord *instance);
InstanceRecord *hostInstance(struct InstanceRecord *instance) {
    instance->slot = 1;
    return instance;
}
const LoadRecord *hostLoad(const struct LoadRecord *record);
const LoadRecord *hostLoad(const struct LoadRecord *record) { return record; }

/* The driver's names are there beside them, with the driver's values. */
CHECK(driver_status, QTVMM_STATUS_OK == 0u && QTVMM_STATUS_NO_MEMORY == 1001u);
CHECK(driver_invalid, QTVMM_STATUS_INVALID_PARAMETER == 1043u);
CHECK(driver_small, QTVMM_STATUS_BUFFER_TOO_SMALL == 1004u);
CHECK(driver_hresult, QTVMM_E_FAIL == 0x80004005u && QTVMM_S_OK == 0u);
CHECK(driver_indices, QTVMM_DRIVER_PROC_OPEN == 2 && QTVMM_TRANSPORT_NO_CHANNEL == 0xFFFFu);
CHECK(driver_integers, sizeof(QtvU32) == 4 && sizeof(QtvU8) == 1);
CHECK(driver_records, sizeof(QtvInstanceRecord) == 4 * sizeof(void *));
CHECK(driver_tags, QTVMM_NOTICE_TAG_START == 0u && QTVMM_NOTICE_TAG_STATE == 8u &&
                       QTVMM_NOTICE_TAG_HOST_FLAG8_EVENT == 9u &&
                       QTVMM_NOTICE_TAG_HOST_FLAG4_EVENT == 10u);
CHECK(driver_setup_tags, QTVMM_SETUP_TAG_VALUES == 0u && QTVMM_SETUP_TAG_MEDIA_TYPE == 1u &&
                             QTVMM_SETUP_TAG_VALUE == 2u);
CHECK(driver_control_tags, QTVMM_CONTROL_TAG_START == 0u && QTVMM_CONTROL_TAG_FLUSH == 2u &&
                               QTVMM_CONTROL_TAG_FLUSH_ALSO == 3u &&
                               QTVMM_CONTROL_TAG_END_OF_STREAM == 4u);

u32 hostValue(const QtvInstanceRecord *instance, ItemValue *item);
u32 hostValue(const QtvInstanceRecord *instance, ItemValue *item) {
    QtvItemValue driverItem;
    u32 value = instance->reportedCode;
    u32 own = STATUS_OK;
    driverItem.tag = QTVMM_SETUP_TAG_MEDIA_TYPE;
    driverItem.value = NULL;
    driverItem.size = 0;
    item->weight = 0.5;
    return value == QTVMM_STATUS_OK ? own : value + driverItem.tag;
}
