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
    const char* text_a; /* first request string, non-null, at most 1,468 bytes;
                           names the request's cache entries and lock file */
    const char* text_b; /* second request string, non-null; may be empty */
    uint32_t value;     /* handed to the provider unchanged */
    const void* data;   /* request data; non-null unless data_size is 0 */
    uint64_t data_size; /* number of bytes at data */
} vexlo_request;

/* The answer. Every non-null pointer is a heap block of its own that the
 * application owns until it passes the record to vexlo_cleanup. */
typedef struct vexlo_result {
    int32_t status;           /* 0 answered, 100 the provider has no answer, 501 failure
                                 inside the library, any other value set by a provider */
    uint64_t value1;          /* first numeric value of the answer */
    uint64_t value2;          /* second numeric value of the answer */
    uint64_t value3;          /* third numeric value of the answer */
    char* text1;              /* first string of the answer, or null */
    char* text2;              /* second string of the answer, or null */
    char* help_url;           /* help link, or null; for 501 "https://HOST/501" */
    void* body;               /* main block, or null; for 501 the message with its NUL */
    uint64_t body_size;       /* bytes at body; 0 exactly when body is null */
    uint64_t attachment_size; /* bytes at attachment; 0 exactly when attachment is null */
    void* attachment;         /* second opaque block of the answer, or null */
} vexlo_result;

/* Answers a request through vexlo-ipc (with the answer cache in front of
 * it) or the external library named in a vexlo.ext beside the library or
 * the executable. Every outcome, every failure included, is the returned
 * record; nothing is printed or thrown. Blocks while vexlo-ipc runs. */
VEXLO_API vexlo_result vexlo_request_capabilities(vexlo_request request);

/* Frees body when body_size is not 0, attachment when attachment_size is
 * not 0, then text1, help_url and text2. The caller's copy keeps dangling
 * pointers afterwards: call it exactly once per result. */
VEXLO_API void vexlo_cleanup(vexlo_result result);

#ifdef __cplusplus
}
#endif

#endif /* VEXLO_H */
