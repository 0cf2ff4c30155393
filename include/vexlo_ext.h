/* Writing an external library for libvexlo.
 *
 * An external library is a shared library named on the first line of a
 * vexlo.ext file installed beside libvexlo.so or beside the application.
 * It exports, with C linkage, the two functions declared below. For each
 * request that reaches it, libvexlo calls vexlo_ext_request_capabilities
 * once and then vexlo_ext_cleanup once, on the same thread, with the very
 * record the first call returned. The request's strings and data are
 * libvexlo's private copies: they stay valid until vexlo_ext_cleanup has
 * returned and must not be used afterwards. The library is loaded with
 * immediate binding and never unloaded; several threads may call it at
 * once, each with its own request and record.
 */
#ifndef VEXLO_EXT_H
#define VEXLO_EXT_H

#include <stdint.h>

#include "vexlo.h"

#if defined(__GNUC__)
#define VEXLO_EXT_API __attribute__((visibility("default")))
#else
#define VEXLO_EXT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The external library's answer. What payload and text1 point to stays the
 * external library's: libvexlo copies what it keeps, never writes or frees
 * it, and hands the record back to vexlo_ext_cleanup for disposal. */
typedef struct vexlo_ext_result {
    int32_t status;        /* becomes the result's status: 0 answered, 100 no answer here
                              (the partner provider may be asked), any other value handed on */
    void* payload;         /* answer block, or null; copied into body only when status is 0 */
    uint64_t payload_size; /* number of bytes at payload */
    uint64_t value2;       /* becomes the result's value2 */
    char* text1;           /* NUL-terminated string, or null; copied into the result's text1 */
    uint64_t opaque;       /* never read by libvexlo; returned to vexlo_ext_cleanup unchanged */
} vexlo_ext_result;

/* Answers one request. Null strings and null data (with data_size 0) are
 * possible. */
typedef vexlo_ext_result (*vexlo_ext_request_capabilities_fn)(vexlo_request request);

/* Disposes of what a vexlo_ext_result holds, once per request. */
typedef void (*vexlo_ext_cleanup_fn)(vexlo_ext_result result);

/* The two functions every external library exports, with the shapes above. */
VEXLO_EXT_API vexlo_ext_result vexlo_ext_request_capabilities(vexlo_request request);
VEXLO_EXT_API void vexlo_ext_cleanup(vexlo_ext_result result);

#ifdef __cplusplus
}
#endif

#endif /* VEXLO_EXT_H */
