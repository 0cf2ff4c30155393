/* An external library that grants the capabilities listed in a text file.
 *
 * The file is named by the environment variable GRANT_LIST_FILE. Each line
 * holds a capability name, optionally followed by blanks and the grant's
 * lifetime in seconds. A request whose text_a is a listed name is answered
 * with status 0, text1 the name, value2 the lifetime and the line itself as
 * payload. Every other request gets status 100 ("no answer here"), so that
 * under EXT_THEN_INT or INT_THEN_EXT the internal provider decides it.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vexlo_ext.h"

enum { line_size = 4096, no_answer = 100 };

static vexlo_ext_result not_granted(void) {
    vexlo_ext_result result;
    memset(&result, 0, sizeof result);
    result.status = no_answer;
    return result;
}

/* One block holds both strings handed out; opaque carries it to cleanup. */
static vexlo_ext_result granted(const char* name, const char* line, uint64_t seconds) {
    size_t name_size = strlen(name) + 1;
    size_t line_length = strlen(line);
    char* block = malloc(name_size + line_length + 1);
    vexlo_ext_result result = not_granted();
    if (!block) return result;
    memcpy(block, name, name_size);
    memcpy(block + name_size, line, line_length + 1);
    result.status = 0;
    result.text1 = block;
    result.payload = block + name_size;
    result.payload_size = line_length;
    result.value2 = seconds;
    result.opaque = (uint64_t)(uintptr_t)block;
    return result;
}

VEXLO_EXT_API vexlo_ext_result vexlo_ext_request_capabilities(vexlo_request request) {
    const char* list_path = getenv("GRANT_LIST_FILE");
    char line[line_size];
    vexlo_ext_result result = not_granted();
    FILE* list;
    if (!request.text_a || !list_path || !(list = fopen(list_path, "r"))) return result;
    while (fgets(line, sizeof line, list)) {
        char* name = line + strspn(line, " \t");
        size_t name_length = strcspn(name, " \t\r\n");
        char* rest = name + name_length;
        line[strcspn(line, "\r\n")] = '\0';
        if (name_length == 0 || strlen(request.text_a) != name_length ||
            memcmp(name, request.text_a, name_length) != 0)
            continue;
        result = granted(request.text_a, line, strtoull(rest, NULL, 10));
        break;
    }
    fclose(list);
    return result;
}

VEXLO_EXT_API void vexlo_ext_cleanup(vexlo_ext_result result) {
    free((void*)(uintptr_t)result.opaque);
}
