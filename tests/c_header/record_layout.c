/* Compiled as C99: the public records keep the documented field order, and
 * on LP64 the documented offsets. */
#include <stddef.h>
#include <stdio.h>

#include "vexlo.h"

static int failures;

/* Counts a mismatch and goes on, so one run reports every field that moved. */
static void expect(size_t actual, size_t expected, const char* what) {
    if (actual != expected) {
        fprintf(stderr, "%s: %zu, expected %zu\n", what, actual, expected);
        ++failures;
    }
}

#define OFFSET(type, field, expected) expect(offsetof(type, field), expected, #type "." #field)

int main(void) {
    /* The functions' shapes, checked without linking the library. */
    vexlo_result (*request)(vexlo_request) = 0;
    void (*cleanup)(vexlo_result) = 0;
    /* sizeof leaves the comparison unevaluated, so neither function has to be linked; a wrong
       signature shows as a compiler diagnostic, not as a wrong size. */
    expect(sizeof(request == &vexlo_request_capabilities), sizeof(int), "request shape");
    expect(sizeof(cleanup == &vexlo_cleanup), sizeof(int), "cleanup shape");

    OFFSET(vexlo_request, text_a, 0);
    OFFSET(vexlo_request, text_b, 8);
    OFFSET(vexlo_request, value, 16);
    /* The 4-byte value at 16 ends at 20; data waits for the next multiple of 8. */
    OFFSET(vexlo_request, data, 24);
    OFFSET(vexlo_request, data_size, 32);
    expect(sizeof(vexlo_request), 40, "sizeof(vexlo_request)");

    OFFSET(vexlo_result, status, 0);
    OFFSET(vexlo_result, value1, 8);
    OFFSET(vexlo_result, value2, 16);
    OFFSET(vexlo_result, value3, 24);
    OFFSET(vexlo_result, text1, 32);
    OFFSET(vexlo_result, text2, 40);
    OFFSET(vexlo_result, help_url, 48);
    OFFSET(vexlo_result, body, 56);
    OFFSET(vexlo_result, body_size, 64);
    /* Here the size precedes its pointer, the reverse of body and body_size. */
    OFFSET(vexlo_result, attachment_size, 72);
    OFFSET(vexlo_result, attachment, 80);
    expect(sizeof(vexlo_result), 88, "sizeof(vexlo_result)");

    /* Offsets alone would miss a wider field: an 8-byte status would still leave value1 at 8. */
    expect(sizeof(((vexlo_result*)0)->status), 4, "status width");
    expect(sizeof(((vexlo_request*)0)->value), 4, "value width");
    if (failures == 0) printf("record layout as documented\n");
    /* Yields 1 for whatever count, since an exit status keeps only the low 8 bits and 256 would
       read as success. */
    return failures != 0;
}
