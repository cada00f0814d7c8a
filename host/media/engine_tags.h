// engine_tags.h - the item tags of the wire that our media engines read: the setup items of a
// create and the notice that starts a stream. Guarded one by one: where the public header
// already names a tag, its definition stands.
#ifndef QTVMM_HOST_MEDIA_ENGINE_TAGS_H
#define QTVMM_HOST_MEDIA_ENGINE_TAGS_H

#include "driver/media_engine.h"

#ifndef QTVMM_NOTICE_TAG_START
#define QTVMM_NOTICE_TAG_START 0u /* MmaNotifyStream entry: the stream starts */
#endif
#ifndef QTVMM_NOTICE_TAG_STATE
#define QTVMM_NOTICE_TAG_STATE 8u /* MmaNotifyStream entry: the stream's state */
#endif
#ifndef QTVMM_SETUP_TAG_MEDIA_TYPE
#define QTVMM_SETUP_TAG_MEDIA_TYPE 1u /* setup item: the media type */
#endif
#ifndef QTVMM_SETUP_TAG_VALUE
#define QTVMM_SETUP_TAG_VALUE 2u /* setup item: one u32 the driver passes on unread */
#endif

#endif  // QTVMM_HOST_MEDIA_ENGINE_TAGS_H
