/* An application built against an installed libvexlo: asks for the
 * capability named by its first argument and prints the result, one field
 * per line, for the install test to compare. */
#include <stdio.h>
#include <string.h>
#include <vexlo.h>

static void print_text(const char* name, const char* text) {
    printf("%s=%s\n", name, text ? text : "(null)");
}

int main(int argc, char** argv) {
    vexlo_request request;
    vexlo_result result;

    if (argc != 3) {
        fprintf(stderr, "usage: %s TEXT_A TEXT_B\n", argv[0]);
        return 2;
    }
    request.text_a = argv[1];
    request.text_b = argv[2];
    request.value = 0;
    request.data = NULL;
    request.data_size = 0;

    result = vexlo_request_capabilities(request);
    printf("status=%d\n", (int)result.status);
    printf("value1=%llu\n", (unsigned long long)result.value1);
    printf("value2=%llu\n", (unsigned long long)result.value2);
    printf("value3=%llu\n", (unsigned long long)result.value3);
    print_text("text1", result.text1);
    print_text("text2", result.text2);
    print_text("help_url", result.help_url);
    /* The library's own messages end in a NUL; other bodies are shown by size. */
    if (result.body_size != 0 && memchr(result.body, '\0', result.body_size) != NULL)
        print_text("body", (const char*)result.body);
    else
        printf("body_size=%llu\n", (unsigned long long)result.body_size);
    printf("attachment_size=%llu\n", (unsigned long long)result.attachment_size);
    vexlo_cleanup(result);
    return 0;
}
