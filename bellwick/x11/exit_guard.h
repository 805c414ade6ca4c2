// The end of the host's process while the UI thread draws.
//
// A host may return from main while the UI thread is making or painting
// cards. The exit then frees the static data of the C++ run time and of the
// libraries the cards are drawn with (HarfBuzz frees its tables in exit
// handlers of its own) while this library's thread still uses them. So the
// UI thread does its work in units inside a gate, and the first thing the
// exit does is close the gate: it waits for the unit under way (one card's
// making or painting, never the queue behind it) and the UI thread then
// parks for good, touching nothing, until the process is gone.
//
// The exit is seen from two places. The exiting thread runs its own
// thread-local destructors before any exit handler, so a watch kept on the
// main thread (the one that loads the library and, normally, the one that
// returns from main) closes the gate first of all. An exit handler that the
// UI thread registers once it has drawn for the first time covers an exit
// from another thread: it runs before the handlers that drawing registered.
#pragma once

namespace bellwick::x11 {

class ExitGate {
public:
    // UI thread. `enter` takes the gate for a unit of work and parks for
    // good when the exit has begun; `leave` lets it go. `checkpoint`, between
    // units, parks when the exit has begun.
    static void enter();
    static void leave();
    static void checkpoint();
    // UI thread, once: this is the thread to park.
    static void adopt_ui_thread();
    // UI thread, after its first drawing: the exit handler for exits from
    // threads that no watch covers.
    static void register_exit_handler();

    // Any thread: the process is ending. Waits (boundedly) for the UI
    // thread to finish its unit of work; later calls return at once.
    static void exit_begins();

    // Lets go of the gate while `call` runs host code on the UI thread
    // (the action callback), so that an exit on another thread does not
    // wait for the host.
    template <typename Call>
    static void outside(Call&& call) {
        leave();
        struct Reenter {
            ~Reenter() { enter(); }
        } reenter;
        call();
    }
};

// Keeps a watch on this thread: if it is the process's main thread, its end
// (the exit) closes the gate. Cheap after the first call on a thread.
void watch_this_thread();

// Tests only: BELLWICK_TEST_EXIT_SEAM="<notify fd>,<resume fd>" makes the
// first card's measuring write 'm' to the first descriptor and wait for a
// byte on the second, and the exit write 'p' there once it has closed the
// gate.
void seam_card_measuring();

}  // namespace bellwick::x11
