/* A plain C program on the card library alone.
 *
 *   bellwick_c_probe wait         shows one sticky card, prints "shown", then
 *                                 prints each action as "action <json>" and
 *                                 ends with 0 after the first dismiss (1 when
 *                                 none came within 20 s).
 *   bellwick_c_probe exit         asks for 300 cards and returns 7 from main
 *                                 while the library is measuring the first
 *                                 of them.
 *   bellwick_c_probe exit-thread  the same, but another thread calls exit(7)
 *                                 while main waits for it.
 *   bellwick_c_probe stack        prints "ready", then shows one more sticky
 *                                 card at each SIGUSR1 (and prints "shown")
 *                                 and ends with 0 at SIGTERM (1 when neither
 *                                 came within 180 s, longer than a test
 *                                 waits for anything).
 *
 * In the two exit modes the library's test seam tells the probe when the
 * first card is being measured (and holds it there until the probe goes
 * on) and when its UI thread has parked. The probe's own exit handler finds
 * out whether the UI thread had parked by the time it runs, and ends with 3
 * when not (4: the seam never reported the first card). In "exit" it is
 * registered last, after everything the library registered, so it runs
 * first of all handlers: only the exiting main thread's own end can have
 * parked the UI thread. In "exit-thread" it is registered first, before the
 * library drew anything, so it runs after every handler the drawing added.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bellwick/bellwick.h"

static atomic_int dismissed;
static int seam_notify[2], seam_resume[2];

static void on_action(void* user, const char* json) {
    FILE* out = (FILE*)user;
    fprintf(out, "action %s\n", json);
    fflush(out);
    if (strcmp(json, "{\"action\":\"dismiss\"}") == 0) atomic_store(&dismissed, 1);
}

static const char* const kCard =
    "{\"files\":[{\"id\":\"1\",\"fileName\":\"notes.pdf\",\"filePath\":\"/tmp/notes.pdf\",\"docType\":\"pdf\"}]}";

/* Reads one byte from the seam within `ms`; 0 when none came. */
static char seam_read(int ms) {
    struct pollfd p = {seam_notify[0], POLLIN, 0};
    char c = 0;
    int r;
    do r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    if (r > 0 && read(seam_notify[0], &c, 1) != 1) c = 0;
    return c;
}

static void check_parked(void) {
    for (char c = seam_read(0); c != 'p'; c = seam_read(0)) {
        if (c == 0) {
            fprintf(stderr, "probe: the UI thread was still drawing when the exit handlers ran\n");
            _exit(3);
        }
    }
}

/* Shows 300 cards and returns once the first is being measured; the seam
 * then lets the measuring go on. */
static void make_cards_until_measuring(void) {
    bwk_init_kit(360.0, 10.0, 3, 10.0);
    bwk_set_action_callback(on_action, stdout);
    for (int i = 0; i < 300; ++i) bwk_show_file_notification(kCard, false);
    if (seam_read(30000) != 'm') {
        fprintf(stderr, "probe: the library never measured a card\n");
        _exit(4);
    }
    if (write(seam_resume[1], "x", 1) != 1) _exit(4);
}

static void* exit_from_thread(void* unused) {
    (void)unused;
    make_cards_until_measuring();
    exit(7);
}

/* The signals are taken in turn by main: blocked before the library starts
 * its UI thread, which inherits the mask. */
static int show_on_signal(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, NULL) != 0) return 2;
    bwk_init_kit(360.0, 10.0, 3, 10.0);
    printf("ready\n");
    fflush(stdout);
    const struct timespec limit = {180, 0};
    for (;;) {
        const int sig = sigtimedwait(&set, NULL, &limit);
        if (sig == SIGTERM) return 0;
        if (sig != SIGUSR1) {
            if (sig < 0 && errno == EINTR) continue;
            return 1;
        }
        bwk_show_file_notification(kCard, true);
        printf("shown\n");
        fflush(stdout);
    }
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "wait";
    if (strcmp(mode, "stack") == 0) return show_on_signal();
    if (strncmp(mode, "exit", 4) == 0) {
        char seam[32];
        if (pipe(seam_notify) != 0 || pipe(seam_resume) != 0) return 2;
        snprintf(seam, sizeof seam, "%d,%d", seam_notify[1], seam_resume[0]);
        setenv("BELLWICK_TEST_EXIT_SEAM", seam, 1);
        if (strcmp(mode, "exit-thread") == 0) {
            pthread_t t;
            atexit(check_parked);
            if (pthread_create(&t, NULL, exit_from_thread, NULL) != 0) return 2;
            pthread_join(t, NULL);
            return 2;
        }
        make_cards_until_measuring();
        atexit(check_parked);
        return 7;
    }
    bwk_init_kit(360.0, 10.0, 3, 10.0);
    bwk_set_action_callback(on_action, stdout);
    bwk_show_file_notification(kCard, true);
    printf("shown\n");
    fflush(stdout);
    struct timespec tick = {0, 20 * 1000 * 1000};
    for (int i = 0; i < 1000 && !atomic_load(&dismissed); ++i) nanosleep(&tick, NULL);
    return atomic_load(&dismissed) ? 0 : 1;
}
