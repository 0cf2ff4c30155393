/* libvexlo: capability grants for applications.
 *
 * Fill a vexlo_request, call vexlo_request_capabilities, read the
 * vexlo_result it returns and hand that result to vexlo_cleanup exactly
 * once. Every failure inside the library comes back as a result with
 * status 501, a message in body and a help link in help_url.
 */
#ifndef VEXLO_H
#define VEXLO_H

#include <stdint.h>

#if defined(VEXLO_BUILDING_LIBRARY) && defined(__GNUC__)
#define VEXLO_API __attribute__((visibility("default")))
#else
#define VEXLO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What the application asks. Everything it points to stays the
 * application's: the library only reads it during the call. */
typedef struct vexlo_request {
    const char* text_a; /* first request string; names cache entries and locks */
    const char* text_b; /* second request string */
    uint32_t value;     /* handed to the provider unchanged */
    const void* data;   /* request data; may be null when data_size is 0 */
    uint64_t data_size; /* number of bytes at data */
} vexlo_request;

/* The answer. Every non-null pointer is a heap block of its own that the
 * application owns until it passes the record to vexlo_cleanup. */
typedef struct vexlo_result {
    int32_t status;     /* 0 answered, 100 no answer, 501 library failure, other: provider's */
    uint64_t value1;    /* first numeric value */
    uint64_t value2;    /* second numeric value */
    uint64_t value3;    /* third numeric value */
    char* text1;        /* first string, or null */
    char* text2;        /* second string, or null */
    char* help_url;     /* help link, or null; set for status 501 */
    void* body;         /* main block; for 501 the message with its NUL */
    uint64_t body_size; /* bytes at body; 0 means body is not owned */
    uint64_t attachment_size; /* bytes at attachment; 0 means attachment is not owned */
    void* attachment;         /* second opaque block, or null */
} vexlo_result;

/* Answers a request. Never fails in any other way than through the
 * returned record. */
VEXLO_API vexlo_result vexlo_request_capabilities(vexlo_request request);

/* Releases the blocks of a result. The caller's copy keeps dangling
 * pointers afterwards: call it once per result. */
VEXLO_API void vexlo_cleanup(vexlo_result result);

#ifdef __cplusplus
}
#endif

#endif /* VEXLO_H */
