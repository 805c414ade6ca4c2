/* A plain C program on the card library alone.
 *
 *   bellwick_c_probe wait      shows one sticky card, prints "shown", then
 *                              prints each action as "action <json>" and
 *                              ends with 0 after the first dismiss (1 when
 *                              none came within 20 s).
 *   bellwick_c_probe exit      asks for 300 cards and ends 60 ms later,
 *                              while the library is busy making them and
 *                              sliding them in.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bellwick/bellwick.h"

static atomic_int dismissed;

static void on_action(void* user, const char* json) {
    FILE* out = (FILE*)user;
    fprintf(out, "action %s\n", json);
    fflush(out);
    if (strcmp(json, "{\"action\":\"dismiss\"}") == 0) atomic_store(&dismissed, 1);
}

static const char* const kCard =
    "{\"files\":[{\"id\":\"1\",\"fileName\":\"notes.pdf\",\"filePath\":\"/tmp/notes.pdf\",\"docType\":\"pdf\"}]}";

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "wait";
    bwk_init_kit(360.0, 10.0, 3, 10.0);
    bwk_set_action_callback(on_action, stdout);
    if (strcmp(mode, "exit") == 0) {
        struct timespec midway = {0, 60 * 1000 * 1000};
        for (int i = 0; i < 300; ++i) bwk_show_file_notification(kCard, false);
        nanosleep(&midway, NULL);
        return 0;
    }
    bwk_show_file_notification(kCard, true);
    printf("shown\n");
    fflush(stdout);
    struct timespec tick = {0, 20 * 1000 * 1000};
    for (int i = 0; i < 1000 && !atomic_load(&dismissed); ++i) nanosleep(&tick, NULL);
    return atomic_load(&dismissed) ? 0 : 1;
}
